"""`python ci_without_waits.py ARGS` runs the velloquin command line as
cli_without_install.py does (arguments in sys.argv, dbt installer replaced),
and takes the waits out of a CI run: the placeholder checks' fixed waits and
the bot's waits for GitHub are reported on standard error instead of slept,
and PyGithub does not space its requests apart.

CI_TEST_REAL_WAIT="<step module>:<file>" keeps that placeholder check's wait
(breaking_changes or cost_optimization): the file is made when the wait
starts, so that a test can stop the run while the check is running."""
import os
import pathlib
import sys
import time
import types

import github.Requester

import velloquin.cli.ci.github_bot as github_bot
import velloquin.cli.ci.steps.breaking_changes as breaking_changes
import velloquin.cli.ci.steps.cost_optimization as cost_optimization
import velloquin.cli.main as main
from cli_without_install import setup_dbt


def sleep(seconds):
    print(f"(a wait of {seconds} s)", file=sys.stderr)


def github_sleep(seconds):
    print(f"(a wait of {seconds} s for GitHub)", file=sys.stderr)


def real_sleep(marker):
    def sleep(seconds):
        pathlib.Path(marker).touch()
        time.sleep(seconds)

    return sleep


if __name__ == "__main__":
    main.setup_dbt = setup_dbt
    real_module, _, marker = os.environ.get("CI_TEST_REAL_WAIT", "").partition(":")
    for module in (breaking_changes, cost_optimization):
        waits = real_sleep(marker) if module.__name__.endswith("." + real_module) else sleep
        module.time = types.SimpleNamespace(sleep=waits)
    github_bot.time = types.SimpleNamespace(sleep=github_sleep)
    github.Requester.Requester._Requester__deferRequest = lambda self, verb: None
    sys.exit(main.app(prog_name="velloquin"))
