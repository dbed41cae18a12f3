"""dbt installation, run by the interpreter of a throwaway virtual environment
against a --find-links folder of tiny wheels built here. No network, and the
project's own environment is never touched."""
import json
import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

import velloquin
from support import build_dbt_wheel

PY_TAG = "python3.12"


@pytest.fixture(scope="module")
def wheelhouse(tmp_path_factory):
    folder = tmp_path_factory.mktemp("wheels")
    for name, version in [("dbt-core", "1.8.0"), ("dbt-core", "1.9.0"), ("dbt-duckdb", "1.8.0"),
                          ("dbt-duckdb", "1.9.0"), ("dbt-postgres", "1.8.0"), ("dbt-duckdb", "1.6.0b1"),
                          ("other-tool", "2.0.0")]:
        build_dbt_wheel(folder, name, version)
    return folder


@pytest.fixture(scope="module")
def broken_wheelhouse(tmp_path_factory):
    """Like the wheelhouse, but dbt-duckdb 1.9.0 cannot be installed: it writes
    a file where the test environment holds a directory."""
    folder = tmp_path_factory.mktemp("broken-wheels")
    for name, version in [("dbt-core", "1.8.0"), ("dbt-core", "1.9.0"), ("dbt-duckdb", "1.8.0")]:
        build_dbt_wheel(folder, name, version)
    build_dbt_wheel(folder, "dbt-duckdb", "1.9.0", files={"vq_blocker/__init__.py": "x = 1\n"})
    return folder


@pytest.fixture(scope="module")
def package_path(tmp_path_factory):
    """A folder holding only the built extension, so that the throwaway
    environment sees none of the project's installed packages."""
    folder = tmp_path_factory.mktemp("pkg")
    source = Path(velloquin.__file__).resolve()
    (folder / "velloquin").mkdir()
    shutil.copy2(source, folder / "velloquin" / source.name)
    return folder


@pytest.fixture(scope="module")
def base_venv(tmp_path_factory):
    root = tmp_path_factory.mktemp("venv-base") / "env"
    subprocess.run([sys.executable, "-m", "venv", str(root)], check=True, capture_output=True)
    return root


@pytest.fixture
def venv(base_venv, tmp_path):
    """A fresh copy of the throwaway environment for one test."""
    env = tmp_path / "env"
    shutil.copytree(base_venv, env, symlinks=True)
    return env


def pip_env(wheels, path_dir=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON", "VIRTUAL_ENV"))}
    env.update({"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(wheels), "PIP_DISABLE_PIP_VERSION_CHECK": "1",
                "PIP_CONFIG_FILE": os.devnull, "PIP_NO_INPUT": "1"})
    if path_dir is not None:
        env["PATH"] = f"{path_dir}{os.pathsep}{env.get('PATH', '')}"
    return env


def pip(venv, wheels, *args):
    return subprocess.run([str(venv / "bin" / "python"), "-m", "pip", *args], env=pip_env(wheels),
                          capture_output=True, text=True, check=True)


def installed(venv, wheels):
    out = pip(venv, wheels, "list", "--format=json").stdout
    return {p["name"]: p["version"] for p in json.loads(out) if p["name"].startswith("dbt-")}


CALL = """
import json, sys
from velloquin.cli.dbt.dialect import DBTDialect, DBTVersion
from velloquin.cli.lib.install import is_dbt_installed, setup_dbt
what, dialect, version = sys.argv[1], DBTDialect(sys.argv[2]), DBTVersion(sys.argv[3])
if what == "setup":
    result = setup_dbt(dialect=dialect, version=version)
else:
    result = is_dbt_installed(dialect, version)
print(json.dumps(result))
"""


def call(venv, wheels, package_path, what, dialect, version, path_dir=None):
    env = pip_env(wheels, path_dir)
    env["PYTHONPATH"] = str(package_path)
    proc = subprocess.run([str(venv / "bin" / "python"), "-c", CALL, what, dialect, version], env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == 1, proc.stdout          # no pip output reaches standard output
    return json.loads(lines[0])


def test_fresh_install_then_already_installed(venv, wheelhouse, package_path):
    assert call(venv, wheelhouse, package_path, "check", "duckdb", "1.9") is False
    error, message = call(venv, wheelhouse, package_path, "setup", "duckdb", "1.9")
    assert (error, message) == ("", "dbt-duckdb 1.9 has been successfully installed")
    assert installed(venv, wheelhouse) == {"dbt-core": "1.9.0", "dbt-duckdb": "1.9.0"}
    assert call(venv, wheelhouse, package_path, "setup", "duckdb", "1.9") == [
        "", "dbt-duckdb 1.9 is already installed"]


def test_switching_versions_removes_every_dbt_package(venv, wheelhouse, package_path):
    pip(venv, wheelhouse, "install", "dbt-core==1.8.0", "dbt-duckdb==1.8.0", "dbt-postgres==1.8.0", "other-tool")
    assert call(venv, wheelhouse, package_path, "check", "duckdb", "1.8") is True
    assert call(venv, wheelhouse, package_path, "check", "duckdb", "1.9") is False
    error, message = call(venv, wheelhouse, package_path, "setup", "duckdb", "1.9")
    assert (error, message) == ("", "dbt-duckdb 1.9 has been successfully installed")
    assert installed(venv, wheelhouse) == {"dbt-core": "1.9.0", "dbt-duckdb": "1.9.0"}
    assert "other-tool" in pip(venv, wheelhouse, "freeze").stdout     # not a dbt package: kept


def test_unavailable_version_leaves_installed_dbt_alone(venv, wheelhouse, package_path):
    pip(venv, wheelhouse, "install", "dbt-core==1.8.0", "dbt-duckdb==1.8.0")
    error, message = call(venv, wheelhouse, package_path, "setup", "duckdb", "1.7")
    assert "dbt-duckdb~=1.7.0" in error
    assert installed(venv, wheelhouse) == {"dbt-core": "1.8.0", "dbt-duckdb": "1.8.0"}


def test_failed_install_puts_previous_dbt_back(venv, broken_wheelhouse, package_path):
    pip(venv, broken_wheelhouse, "install", "dbt-core==1.8.0", "dbt-duckdb==1.8.0")
    site = venv / "lib" / PY_TAG / "site-packages"
    (site / "vq_blocker" / "__init__.py").mkdir(parents=True)
    error, message = call(venv, broken_wheelhouse, package_path, "setup", "duckdb", "1.9")
    assert error.strip(), "the failure must be reported"
    assert "The packages installed before have been put back: dbt-core==1.8.0, dbt-duckdb==1.8.0" in error
    assert installed(venv, broken_wheelhouse) == {"dbt-core": "1.8.0", "dbt-duckdb": "1.8.0"}
    assert call(venv, broken_wheelhouse, package_path, "check", "duckdb", "1.8") is True


@pytest.fixture(scope="module")
def unstartable_wheelhouse(tmp_path_factory):
    """dbt-core 1.4.0 installs, but its import fails on this interpreter, and it
    brings another version of a package that was there before."""
    folder = tmp_path_factory.mktemp("unstartable-wheels")
    for name, version in [("dbt-core", "1.8.0"), ("dbt-duckdb", "1.8.0"), ("dbt-postgres", "1.8.0"),
                          ("dbt-duckdb", "1.4.0"), ("other-tool", "1.0.0"), ("other-tool", "2.0.0")]:
        build_dbt_wheel(folder, name, version)
    build_dbt_wheel(folder, "dbt-core", "1.4.0", starts=False, requires=["other-tool==2.0.0"])
    return folder


def test_installed_dbt_that_does_not_start_is_taken_back(venv, unstartable_wheelhouse, package_path):
    wheels = unstartable_wheelhouse
    pip(venv, wheels, "install", "dbt-core==1.8.0", "dbt-duckdb==1.8.0", "dbt-postgres==1.8.0", "other-tool==1.0.0")
    before = pip(venv, wheels, "freeze", "--all").stdout
    error, message = call(venv, wheels, package_path, "setup", "duckdb", "1.4")
    assert "dbt-duckdb 1.4 was installed but does not start in this interpreter" in error
    assert "ModuleNotFoundError: No module named 'distutils'" in error
    assert "The packages installed before have been put back: " in error
    assert pip(venv, wheels, "freeze", "--all").stdout == before   # exactly what was there, unrelated adapter too
    assert call(venv, wheels, package_path, "check", "duckdb", "1.8") is True


def test_check_uses_the_running_interpreters_pip(venv, wheelhouse, package_path, tmp_path):
    """A `pip` on PATH that belongs elsewhere (here: one that lies) is not asked."""
    bin_dir = tmp_path / "other-bin"
    bin_dir.mkdir()
    liar = bin_dir / "pip"
    liar.write_text("#!/bin/sh\necho 'Package    Version'\necho 'dbt-duckdb 1.9.0'\n", encoding="utf-8")
    liar.chmod(liar.stat().st_mode | stat.S_IXUSR)
    assert call(venv, wheelhouse, package_path, "check", "duckdb", "1.9", path_dir=bin_dir) is False
    error, message = call(venv, wheelhouse, package_path, "setup", "duckdb", "1.9", path_dir=bin_dir)
    assert error == "" and message.endswith("has been successfully installed")


@pytest.mark.parametrize("present, dialect, version, expected", [
    (["dbt-duckdb==1.6.0b1"], "duckdb", "1.6", True),      # a pre-release counts by major.minor
    (["dbt-duckdb==1.8.0"], "duckdb", "1.9", False),
    (["dbt-postgres==1.8.0"], "duckdb", "1.8", False),      # only the dialect's adapter counts
    (["dbt-core==1.9.0"], "postgres", "1.9", False),
])
def test_is_dbt_installed_cases(venv, wheelhouse, package_path, present, dialect, version, expected):
    pip(venv, wheelhouse, "install", *present)
    assert call(venv, wheelhouse, package_path, "check", dialect, version) is expected


FAKE_PIP_MAIN = """
import os, sys
if sys.argv[1:] != ["list"]:
    sys.exit(2)
sys.stdout.write(os.environ["VQ_FAKE_PIP_LIST"])
sys.exit(int(os.environ["VQ_FAKE_PIP_STATUS"]))
"""


@pytest.fixture(scope="module")
def fake_pip(tmp_path_factory):
    """A `pip` module that answers `python -m pip list` with a listing the test
    chooses, found ahead of the real one through PYTHONPATH."""
    folder = tmp_path_factory.mktemp("fake-pip")
    (folder / "pip").mkdir()
    (folder / "pip" / "__init__.py").write_text("", encoding="utf-8")
    (folder / "pip" / "__main__.py").write_text(FAKE_PIP_MAIN, encoding="utf-8")
    return folder


@pytest.mark.parametrize("listing, status, version, expected", [
    ("Package    Version\n---------- -------\ndbt-core   1.7.2\ndbt-duckdb 1.7.4\n", 0, "1.7", True),
    ("dbt-duckdb 1.8.0b1\n", 0, "1.8", True),                       # only major.minor count
    ("dbt-duckdb 1.07.0\n", 0, "1.7", False),                       # compared as texts: 07 is not 7
    ("dbt-duckdb 1.6.0\ndbt-duckdb 1.7.0\n", 0, "1.7", False),     # the first matching line decides
    ("dbt-duckdb 1.7.0 /src/dbt-duckdb\n", 0, "1.7", False),       # a column after the version
    ("my-dbt-duckdb-fork 1.7.0\n", 0, "1.7", True),                 # a substring of the line
    ("dbt-core 1.7.0\ndbt-postgres 1.7.0\n", 0, "1.7", False),     # only the dialect's adapter
    ("dbt-duckdb 1\n", 0, "1.7", False),
    ("dbt-duckdb 1.7.0\r\n", 0, "1.7", True),
    ("dbt-duckdb 1.7.0\n", 1, "1.7", False),                        # a failing listing answers false
])
def test_is_dbt_installed_reads_the_listing(fake_pip, package_path, listing, status, version, expected):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON"))}
    env.update({"PYTHONPATH": os.pathsep.join([str(fake_pip), str(package_path)]),
                "VQ_FAKE_PIP_LIST": listing, "VQ_FAKE_PIP_STATUS": str(status)})
    proc = subprocess.run([sys.executable, "-c", CALL, "check", "duckdb", version], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) is expected
