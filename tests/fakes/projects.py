"""Projects that record which process ran which dbt command, for tests of what
worker processes do to a project they share. They pickle like DBTProject, so
spawned workers load this module to rebuild them."""
import os

from velloquin.cli.project import DBTProject


class RecordingProject(DBTProject):
    """Appends "<pid> <dbt command>" to .dbt_commands.log in the project root
    for every dbt run, in whichever process runs it."""

    def _record(self, word):
        with open(os.path.join(self.dbt_root_path, ".dbt_commands.log"), "a", encoding="utf-8") as f:
            f.write(f"{os.getpid()} {word}\n")

    def dbt_parse(self):
        self._record("parse")
        return super().dbt_parse()

    def run_dbt_command(self, command, *args, **kwargs):
        self._record(next(word for word in command if not word.startswith("-")))
        return super().run_dbt_command(command, *args, **kwargs)

    def recorded(self):
        path = os.path.join(self.dbt_root_path, ".dbt_commands.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [(int(pid), word) for pid, word in (line.split() for line in f)]
