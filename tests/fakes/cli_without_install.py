"""`python cli_without_install.py ARGS` runs the velloquin command line exactly as
`python -m velloquin ARGS` does (the arguments stay in sys.argv), with the dbt
installer replaced: the CI commands install dbt when they run, and a test must
never change the shared environment. The replacement reports dbt as installed,
in the installer's own words, and installs nothing."""
import sys

import velloquin.cli.main as main


def setup_dbt(dialect, version):
    return "", f"dbt-{dialect.value} {version.value} is already installed"


if __name__ == "__main__":
    main.setup_dbt = setup_dbt
    sys.exit(main.app(prog_name="velloquin"))
