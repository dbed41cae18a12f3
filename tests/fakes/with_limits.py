"""`python with_limits.py RUNNER ARGS` runs the runner script RUNNER (one of
the other scripts here) with ARGS, after setting the cloud client's time limits
from the environment variable VELLOQUIN_TEST_LIMITS, a JSON object of module
settings, e.g. {"WORKFLOW_RUN_TIMEOUT": [2, 0.5], "STALL_TIMEOUT": 1}: a test
of a slow service then waits seconds, not minutes. A setting the module does
not have is set all the same (and has no effect), so that a build without it
shows what it does with the slow service."""
import json
import os
import runpy
import sys

import velloquin.cloud.api as api

if __name__ == "__main__":
    for name, value in json.loads(os.environ.get("VELLOQUIN_TEST_LIMITS", "{}")).items():
        setattr(api, name, tuple(value) if isinstance(value, list) else value)
    runner = sys.argv[1]
    sys.argv = sys.argv[1:]
    sys.path.insert(0, os.path.dirname(os.path.abspath(runner)))
    runpy.run_path(runner, run_name="__main__")
