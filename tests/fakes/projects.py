"""Projects that record which process ran which dbt command, for tests of what
worker processes do to a project they share. They pickle like DBTProject, so
spawned workers load this module to rebuild them."""
import os

from velloquin.cli.project import DBTProject


class RecordingProject(DBTProject):
    """Appends "<pid> <dbt command> <start>" to .dbt_commands.log in the project
    root for every dbt run, in whichever process runs it: <start> is "manifest"
    for an in-process run that starts from the project's parsed manifest object
    (dbt does not parse the project then), "parse" for any other run."""

    def _record(self, command, from_manifest):
        word = next(word for word in command if not word.startswith("-"))
        with open(os.path.join(self.dbt_root_path, ".dbt_commands.log"), "a", encoding="utf-8") as f:
            f.write(f"{os.getpid()} {word} {'manifest' if from_manifest else 'parse'}\n")

    def dbt_runner(self, command, use_manifest_obj=False):
        self._record(command, use_manifest_obj and hasattr(self, "manifest_obj"))
        return super().dbt_runner(command, use_manifest_obj=use_manifest_obj)

    def dbt_cli(self, command):
        self._record(command, False)
        return super().dbt_cli(command)

    def recorded_runs(self):
        """(pid, dbt command, start) of every run so far, in order."""
        path = os.path.join(self.dbt_root_path, ".dbt_commands.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [(int(pid), word, start) for pid, word, start in (line.split() for line in f)]

    def recorded(self):
        """(pid, dbt command) of every run so far, in order."""
        return [(pid, word) for pid, word, _ in self.recorded_runs()]
