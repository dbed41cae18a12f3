"""create_venv_and_run: a fresh virtual environment per call, its interpreter
handed to the decorated function ahead of the caller's arguments."""
import inspect
import os
import subprocess

import pytest

from velloquin.cli.utils.venvs import create_venv_and_run


def test_each_call_gets_a_new_environment(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "tests").mkdir()

    @create_venv_and_run
    def probe(python_executable, label, *, flag=False):
        """Runs the environment's interpreter."""
        prefix = subprocess.run([python_executable, "-c", "import sys; print(sys.prefix)"],
                                capture_output=True, text=True, check=True).stdout.strip()
        return python_executable, label, flag, prefix

    assert probe.__name__ == "probe" and probe.__doc__ == "Runs the environment's interpreter."
    assert list(inspect.signature(probe).parameters) == ["python_executable", "label", "flag"]
    first = probe("one", flag=True)
    second = probe("two")
    assert first[1:3] == ("one", True) and second[1:3] == ("two", False)
    for python, *_, prefix in (first, second):
        parts = python.split(os.sep)
        assert parts[:1] == ["tests"] and parts[1].startswith("my_venv_") and parts[2:] == ["bin", "python"]
        assert os.path.realpath(prefix) == os.path.realpath(tmp_path / "tests" / parts[1])
        assert (tmp_path / "tests" / parts[1] / "bin" / "pip").exists()
    assert first[0] != second[0]
    assert len(list((tmp_path / "tests").iterdir())) == 2


def test_error_of_the_function_passes_and_the_environment_stays(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "tests").mkdir()

    @create_venv_and_run
    def fails(python_executable):
        raise LookupError(python_executable)

    with pytest.raises(LookupError) as info:
        fails()
    assert os.path.exists(str(info.value.args[0]))
