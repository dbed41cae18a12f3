"""`python ci_without_waits.py ARGS` runs the velloquin command line as
cli_without_install.py does (arguments in sys.argv, dbt installer replaced),
and takes the waits out of a CI run: the placeholder checks' fixed waits are
reported on standard error instead of slept, and PyGithub does not space its
requests apart."""
import sys
import types

import github.Requester

import velloquin.cli.ci.steps.breaking_changes as breaking_changes
import velloquin.cli.ci.steps.cost_optimization as cost_optimization
import velloquin.cli.main as main
from cli_without_install import setup_dbt


def sleep(seconds):
    print(f"(a wait of {seconds} s)", file=sys.stderr)


if __name__ == "__main__":
    main.setup_dbt = setup_dbt
    for module in (breaking_changes, cost_optimization):
        module.time = types.SimpleNamespace(sleep=sleep)
    github.Requester.Requester._Requester__deferRequest = lambda self, verb: None
    sys.exit(main.app(prog_name="velloquin"))
