"""install-dbt in a throwaway environment whose only package source is a folder
of tiny wheels built here: no network, and the test's own environment is never
touched."""
import json
import os
import site
import subprocess
import sys
import venv
from pathlib import Path

import pytest

import velloquin
from support import build_dbt_wheel

# Top-level entries of the test's own environment that the throwaway one must
# not see: packaging tools (it has its own pip) and dbt itself.
HIDDEN = ("pip", "setuptools", "_distutils_hack", "pkg_resources", "wheel", "dbt")


def importable_without_metadata(dest: Path):
    """Links to the packages the tool imports, without their *.dist-info, so that
    the tool runs in the throwaway environment while pip there sees only what
    that environment installed itself."""
    dest.mkdir()
    (dest / "velloquin").symlink_to(Path(velloquin.__file__).resolve().parent)
    for sp in site.getsitepackages():
        for entry in sorted(Path(sp).iterdir()):
            name = entry.name
            if (name.endswith((".dist-info", ".egg-info", ".pth")) or name.startswith(HIDDEN) or name == "velloquin"
                    or name.startswith("__") or (dest / name).exists()):
                continue
            (dest / name).symlink_to(entry)


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    root = tmp_path_factory.mktemp("install")
    wheels = root / "wheels"
    wheels.mkdir()
    for name, version in [("dbt-core", "1.9.0"), ("dbt-core", "1.9.3"), ("dbt-postgres", "1.9.0"),
                          ("dbt-postgres", "1.9.1"), ("dbt-duckdb", "1.8.2"), ("dbt-postgres", "1.4.0")]:
        build_dbt_wheel(wheels, name, version)
    build_dbt_wheel(wheels, "dbt-core", "1.4.0", starts=False)  # installs, but cannot start here
    venv.EnvBuilder(with_pip=True).create(root / "venv")
    deps = root / "deps"
    importable_without_metadata(deps)
    bindir = root / "venv" / "bin"
    environ = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "VIRTUAL_ENV", "PYTHON"))}
    environ.update({
        "PATH": f"{bindir}{os.pathsep}{os.environ.get('PATH', '')}",
        "PYTHONPATH": str(deps),
        "PIP_NO_INDEX": "1",
        "PIP_FIND_LINKS": str(wheels),
        "PIP_DISABLE_PIP_VERSION_CHECK": "1",
        "PIP_NO_CACHE_DIR": "1",
        "DO_NOT_TRACK": "1",
    })
    return {"python": str(bindir / "python"), "env": environ}


def run(env, *args, extra_env=None):
    return subprocess.run([env["python"], *args], capture_output=True, text=True,
                          env={**env["env"], **(extra_env or {})}, timeout=600, stdin=subprocess.DEVNULL)


def installed(env):
    out = run(env, "-m", "pip", "list", "--format", "json")
    assert out.returncode == 0, out.stderr
    return {p["name"]: p["version"] for p in json.loads(out.stdout) if p["name"].startswith("dbt-")}


def install_dbt(env, dialect, version, extra_env=None):
    proc = run(env, "-m", "velloquin", "install-dbt", "--dialect", dialect, "--version", version,
               extra_env=extra_env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("\n") == 1 and proc.stdout.isascii()
    return proc.stdout


def test_install_reports_the_installers_real_outcome(env):
    # Another adapter at another version is in the way.
    pre = run(env, "-m", "pip", "install", "dbt-duckdb==1.8.2")
    assert pre.returncode == 0, pre.stderr
    assert installed(env) == {"dbt-duckdb": "1.8.2"}

    # No wheel of 1.8 exists: the installer fails, and the line says so.
    line = install_dbt(env, "postgres", "1.8")
    result = json.loads(line)
    assert list(result) == ["success", "stderr", "stdout"]
    assert result["success"] is False
    assert "dbt-postgres~=1.8.0" in result["stderr"]
    assert isinstance(result["stdout"], str)
    assert installed(env) == {"dbt-duckdb": "1.8.2"}

    # Installable: the newest patch releases of 1.9 come in.
    line = install_dbt(env, "postgres", "1.9")
    assert line == '{"success": true, "stderr": "", "stdout": "dbt-postgres 1.9 has been successfully installed"}\n'
    assert installed(env) == {"dbt-core": "1.9.3", "dbt-postgres": "1.9.1"}

    # Already there: nothing runs but the check.
    line = install_dbt(env, "postgres", "1.9")
    assert line == '{"success": true, "stderr": "", "stdout": "dbt-postgres 1.9 is already installed"}\n'
    assert installed(env) == {"dbt-core": "1.9.3", "dbt-postgres": "1.9.1"}

    # Installs, but dbt does not start: a failure, and what was there comes back.
    result = json.loads(install_dbt(env, "postgres", "1.4"))
    assert result["success"] is False
    assert "dbt-postgres 1.4 was installed but does not start in this interpreter" in result["stderr"]
    assert "No module named 'distutils'" in result["stderr"]
    assert installed(env) == {"dbt-core": "1.9.3", "dbt-postgres": "1.9.1"}


def test_installer_error_becomes_the_error_form(env, tmp_path):
    # Under a plain ASCII locale pip's report of a non-ASCII package folder cannot
    # be decoded: the installer raises instead of returning its pair.
    ascii_locale = {"LC_ALL": "C", "LANG": "C", "PYTHONCOERCECLOCALE": "0", "PYTHONUTF8": "0",
                    "PIP_FIND_LINKS": str(tmp_path / "r\u00e4der")}
    line = install_dbt(env, "snowflake", "1.9", extra_env=ascii_locale)
    result = json.loads(line)
    assert list(result) == ["success", "stdout", "stderr"]
    assert result["success"] is False and result["stdout"] == ""
    assert "can't decode byte" in result["stderr"]
    assert not result["stderr"].startswith("UnicodeDecodeError")
