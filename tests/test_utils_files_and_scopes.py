"""JSON files, paths, the working-directory and stdout scopes, and the
decorators that put a directory or a file back as it was."""
import builtins
import contextlib
import io
import os
import shutil
import subprocess
import sys

import orjson
import pytest

from velloquin.cli.utils.files_and_directories import (adjust_path, cd, escape_path_for_os, load_orjson,
                                                       preserve_directory_state, preserve_file_state,
                                                       save_orjson)
from velloquin.cli.utils.functions import capture_output, suppress_stdout

from support import leave_free_pages


ASCII_LOCALE = {"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0", "PYTHONIOENCODING": "utf-8"}


def run_python(code, tmp_path, env_extra):
    return run_python_as([], code, tmp_path, env_extra=env_extra)


def run_python_as(prefix, code, tmp_path, *args, env_extra=None):
    """`code` run by `python -c` with `args`, each word of `prefix` before it."""
    import velloquin

    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(os.path.abspath(velloquin.__file__)))
    env.update(env_extra or {})
    return subprocess.run([*prefix, sys.executable, "-c", code, *args], cwd=tmp_path, env=env, capture_output=True,
                          text=True, encoding="utf-8")


# --------------------------------------------------------------------------- JSON


@pytest.mark.parametrize("value", [[], {"b": 1, "a": [1, 2.5, None, True]}, {"name": "Zürich ✓", "n": {"x": "日本"}}])
def test_json_round_trip(tmp_path, value):
    path = tmp_path / "manifest.json"
    save_orjson(str(path), value)
    raw = path.read_bytes()
    assert raw == orjson.dumps(value)          # compact, UTF-8, no line feed at the end
    loaded = load_orjson(str(path))
    assert loaded == value
    assert list(loaded) == list(value)         # key order kept


def test_files_are_utf8_whatever_the_locale(tmp_path):
    """Under an ASCII locale, non-ASCII text still goes to and from disk as UTF-8."""
    code = """
import locale
from velloquin.cli.utils.files_and_directories import load_orjson, save_orjson, preserve_file_state
assert locale.getencoding().lower() in ("ansi_x3.4-1968", "ascii"), locale.getencoding()
save_orjson("a.json", {"city": "Z\\u00fcrich"})
assert load_orjson("a.json") == {"city": "Z\\u00fcrich"}
with open("p.yml", "w", encoding="utf-8") as f:
    f.write("name: Z\\u00fcrich\\n")
preserve_file_state("p.yml")(lambda: open("p.yml", "w", encoding="utf-8").write("other"))()
print("ok")
"""
    proc = run_python(code, tmp_path, ASCII_LOCALE)
    assert proc.stdout == "ok\n", proc.stderr
    assert (tmp_path / "a.json").read_bytes() == '{"city":"Zürich"}'.encode("utf-8")
    assert (tmp_path / "p.yml").read_text(encoding="utf-8") == "name: Zürich\n"


def test_load_orjson_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_orjson(str(tmp_path / "missing.json"))
    bad = tmp_path / "bad.json"
    bad.write_text("{not json", encoding="utf-8")
    with pytest.raises(orjson.JSONDecodeError):
        load_orjson(bad)


def test_save_orjson_replaces_whole_file_and_keeps_it_on_unserialisable_value(tmp_path):
    path = tmp_path / "catalog.json"
    path.write_text('{"old": "a much longer text than the new one"}', encoding="utf-8")
    save_orjson(path, {"n": 1})
    assert path.read_text(encoding="utf-8") == '{"n":1}'
    with pytest.raises(TypeError):
        save_orjson(path, {"x": object()})
    assert path.read_text(encoding="utf-8") == '{"n":1}'


# Root without the capabilities that let it write any file and give files
# away: it may write another user's file only through the file's permissions,
# and cannot give a new file that user as owner.
AS_PLAIN_ROOT = ["setpriv", "--bounding-set=-dac_override,-chown,-fowner", "--inh-caps=-dac_override,-chown,-fowner"]

# save_orjson as that caller, of a text of two pages.
SAVE_AS_PLAIN_ROOT = """\
import sys
from velloquin.cli.utils.files_and_directories import save_orjson
save_orjson(sys.argv[1], {"new": "text " * 1000})
"""


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"), reason="needs root and setpriv")
@pytest.mark.parametrize("mode, group, how", [(0o664, 0, "ok"), (0o666, 65534, "ok"), (0o664, 0, "fail")],
                         ids=["group may write", "everyone may write", "disk full on the way"])
def test_file_of_another_user_the_caller_may_write_is_written_whole(request, tmp_path, mode, group, how):
    """No new file can be given the owner of another user's file: it is
    written in place, keeping owner, group and mode, and whole, old or new.
    With "fail", the new text fits beside the file on a small disk, and the
    disk fills up when the file itself grows."""
    where = request.getfixturevalue("small_disk") if how == "fail" else tmp_path
    path = where / "catalog.json"
    old = '{"old": "text"}'
    path.write_text(old, encoding="utf-8")
    os.chown(path, 65534, group)
    os.chmod(path, mode)
    before = path.stat()
    if how == "fail":
        leave_free_pages(where, 2)
    proc = run_python_as(AS_PLAIN_ROOT, SAVE_AS_PLAIN_ROOT, tmp_path, str(path))
    if how == "fail":
        assert "OSError: [Errno 28] No space left on device" in proc.stderr, proc.stderr[-2000:]
        assert path.read_text(encoding="utf-8") == old
    else:
        assert proc.returncode == 0, proc.stderr[-2000:]
        assert orjson.loads(path.read_bytes()) == {"new": "text " * 1000}
    after = path.stat()
    assert (after.st_ino, after.st_uid, after.st_gid, after.st_mode) == (
        before.st_ino, before.st_uid, before.st_gid, before.st_mode)
    assert sorted(os.listdir(where)) == (["catalog.json", "filler"] if how == "fail" else ["catalog.json"])


# --------------------------------------------------------------------------- paths


def test_adjust_path(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)
    cases = {
        "~/proj": str(tmp_path / "home" / "proj"),
        "a/b/../c": str(tmp_path / "a" / "c"),
        "a//b/./": str(tmp_path / "a" / "b"),
        "/abs/dir/": "/abs/dir",
        "": str(tmp_path),
    }
    for given, expected in cases.items():
        assert adjust_path(given) == expected, given


@pytest.mark.parametrize("path", ["/a b/c\\d", "C:\\x y", ""])
def test_escape_path_for_os_is_identity(path):
    assert escape_path_for_os(path) == path


# --------------------------------------------------------------------------- cd


def test_cd_changes_and_restores(tmp_path):
    start = os.getcwd()
    (tmp_path / "sub").mkdir()
    with cd(str(tmp_path / "sub")) as entered:
        assert entered is None
        assert os.getcwd() == str(tmp_path / "sub")
    assert os.getcwd() == start
    with pytest.raises(ZeroDivisionError):
        with cd(tmp_path):
            1 / 0
    assert os.getcwd() == start


def test_cd_to_missing_directory_raises_before_block(tmp_path):
    start = os.getcwd()
    ran = []
    with pytest.raises(FileNotFoundError):
        with cd(str(tmp_path / "missing")):
            ran.append(1)
    assert not ran and os.getcwd() == start


def test_cd_passes_interrupts_and_nests(tmp_path):
    start = os.getcwd()
    (tmp_path / "a" / "b").mkdir(parents=True)
    with pytest.raises(KeyboardInterrupt):
        with cd(tmp_path / "a"):
            with cd("b"):
                assert os.getcwd() == str(tmp_path / "a" / "b")
                raise KeyboardInterrupt
    assert os.getcwd() == start


@pytest.mark.parametrize("fail", [False, True], ids=["block ends", "block raises"])
def test_cd_from_a_removed_working_directory_goes_back_to_it(tmp_path, monkeypatch, fail):
    """A working directory removed under the process has no path to return
    to: the scope goes back to it all the same, and a relative path is named
    as one that cannot be resolved there."""
    (tmp_path / "project").mkdir()
    (tmp_path / "gone").mkdir()
    monkeypatch.chdir(tmp_path / "gone")
    os.rmdir(tmp_path / "gone")
    with pytest.raises(FileNotFoundError, match=r"The working directory no longer exists: 'project'"):
        adjust_path("project")
    assert adjust_path(str(tmp_path / "project" / "..")) == str(tmp_path)
    descriptors = len(os.listdir("/proc/self/fd"))
    with pytest.raises(ZeroDivisionError) if fail else contextlib.nullcontext():
        with cd(tmp_path / "project"):
            assert os.getcwd() == str(tmp_path / "project")
            if fail:
                1 / 0
    assert os.stat(".").st_nlink == 0  # back in the removed directory, and no descriptor left open
    assert len(os.listdir("/proc/self/fd")) == descriptors
    with pytest.raises(FileNotFoundError):
        os.getcwd()


# --------------------------------------------------------------------------- suppress_stdout


def test_suppress_stdout(capsys):
    before = sys.stdout
    with suppress_stdout() as entered:
        assert entered is None
        inner = sys.stdout
        print("hidden")
        print("still on stderr", file=sys.stderr)
    assert sys.stdout is before and inner.closed
    with pytest.raises(RuntimeError):
        with suppress_stdout():
            print("hidden too")
            raise RuntimeError
    assert sys.stdout is before
    out, err = capsys.readouterr()
    assert out == "" and err == "still on stderr\n"
    assert suppress_stdout.__doc__ == "A context manager that suppresses stdout."


def test_suppress_stdout_closes_only_its_own_stream(monkeypatch):
    outer = io.StringIO()
    monkeypatch.setattr(sys, "stdout", outer)
    other = io.StringIO()
    with suppress_stdout():
        sys.stdout = other            # the block leaves another stream in place
    assert sys.stdout is outer
    assert not other.closed and not outer.closed


def test_suppress_stdout_when_null_device_cannot_be_opened(monkeypatch):
    outer = io.StringIO()
    monkeypatch.setattr(sys, "stdout", outer)
    real_open = builtins.open

    def refusing_open(file, *args, **kwargs):
        if file == os.devnull:
            raise PermissionError("no null device")
        return real_open(file, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", refusing_open)
    with pytest.raises(PermissionError):
        with suppress_stdout():
            pass
    assert sys.stdout is outer and not outer.closed


@pytest.mark.parametrize("fail", [False, True])
def test_scopes_also_decorate(tmp_path, capsys, fail):
    start, before = os.getcwd(), sys.stdout
    seen = []

    @cd(str(tmp_path))
    @suppress_stdout()
    def work(x, *, y):
        """Works quietly elsewhere."""
        print("hidden")
        seen.append((os.getcwd(), sys.stdout is before))
        if fail:
            raise ValueError("boom")
        return x + y

    assert work.__name__ == "work" and work.__doc__ == "Works quietly elsewhere."
    for _ in range(2):           # a fresh scope for every call
        if fail:
            with pytest.raises(ValueError, match="boom"):
                work(1, y=2)
        else:
            assert work(1, y=2) == 3
        assert os.getcwd() == start and sys.stdout is before
    assert seen == [(str(tmp_path), False)] * 2
    assert capsys.readouterr().out == ""


# --------------------------------------------------------------------------- capture_output


def _talks(result):
    def talk(*args, **kwargs):
        print("said", args, kwargs)
        return result
    return talk


@pytest.mark.parametrize("result, expected_tail", [
    ((1, 2), (1, 2)),
    (7, (7,)),
    (None, (None,)),
    ("ab", ("a", "b")),
    ({"k": 1, "j": 2}, ("k", "j")),
])
def test_capture_output(monkeypatch, result, expected_tail):
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    wrapped = capture_output(_talks(result))
    assert wrapped.__name__ == "wrapper"
    out = wrapped(1, x=2)
    assert out == ("said (1,) {'x': 2}\n",) + expected_tail
    assert sys.stdout is sys.__stdout__


def test_capture_output_error_propagates(monkeypatch):
    monkeypatch.setattr(sys, "stdout", io.StringIO())

    def fails():
        raise LookupError("x")

    with pytest.raises(LookupError):
        capture_output(fails)()


# --------------------------------------------------------------------------- preserve_directory_state


@pytest.fixture
def models(tmp_path):
    d = tmp_path / "models"
    (d / "sub").mkdir(parents=True)
    (d / "a.sql").write_text("select 1", encoding="utf-8")
    (d / "sub" / "b.sql").write_text("select 2", encoding="utf-8")
    return d


def _snapshot(d):
    return {str(p.relative_to(d)): (p.read_text(encoding="utf-8") if p.is_file() else None)
            for p in sorted(d.rglob("*"))}


def _mess_up(d):
    (d / "a.sql").write_text("changed", encoding="utf-8")
    (d / "sub" / "b.sql").unlink()
    (d / "new.sql").write_text("new", encoding="utf-8")


@pytest.mark.parametrize("given", [str, lambda p: str(p) + os.sep, lambda p: p],
                         ids=["plain", "trailing-separator", "path-object"])
@pytest.mark.parametrize("fail", [False, True])
def test_preserve_directory_state(models, given, fail):
    before = _snapshot(models)

    @preserve_directory_state(given(models))
    def work(x, *, y):
        """Changes the models."""
        _mess_up(models)
        if fail:
            raise ValueError("boom")
        return x + y

    assert work.__name__ == "work" and work.__doc__ == "Changes the models."
    if fail:
        with pytest.raises(ValueError, match="boom"):
            work(1, y=2)
    else:
        assert work(1, y=2) == 3
    assert _snapshot(models) == before
    assert sorted(p.name for p in models.parent.iterdir()) == ["models"]   # no backup left


def test_preserve_directory_state_missing_source(tmp_path):
    called = []
    with pytest.raises(FileNotFoundError):
        preserve_directory_state(str(tmp_path / "nope"))(lambda: called.append(1))()
    assert not called


# --------------------------------------------------------------------------- preserve_file_state


def test_preserve_file_state_restores_changed_text(tmp_path):
    path = tmp_path / "profiles.yml"
    path.write_bytes("name: Zürich\r\nkey: 1\r\n".encode("utf-8"))

    @preserve_file_state(str(path))
    def edit(text):
        path.write_text(text, encoding="utf-8")
        return "done"

    assert edit("other") == "done"
    # Written back as read: line feeds, UTF-8.
    assert path.read_bytes() == "name: Zürich\nkey: 1\n".encode("utf-8")


def test_preserve_file_state_leaves_unchanged_file_untouched(tmp_path):
    path = tmp_path / "f.txt"
    path.write_text("same", encoding="utf-8")
    os.utime(path, ns=(1_000_000_000, 1_000_000_000))
    preserve_file_state(str(path))(lambda: path.write_text("same", encoding="utf-8") and None)()
    os.utime(path, ns=(1_000_000_000, 1_000_000_000))
    preserve_file_state(str(path))(lambda: None)()
    assert path.stat().st_mtime_ns == 1_000_000_000


def test_preserve_file_state_deleted_and_created_files(tmp_path):
    deleted = tmp_path / "gone.txt"
    deleted.write_text("x", encoding="utf-8")
    preserve_file_state(str(deleted))(deleted.unlink)()
    assert not deleted.exists()
    # A file the call created is kept as the call wrote it, not emptied.
    created = tmp_path / "new.txt"
    preserve_file_state(str(created))(lambda: created.write_text("made by the call", encoding="utf-8"))()
    assert created.read_text(encoding="utf-8") == "made by the call"


def test_preserve_file_state_error_passes_without_restore(tmp_path):
    path = tmp_path / "f.txt"
    path.write_text("before", encoding="utf-8")

    def fails():
        path.write_text("during", encoding="utf-8")
        raise OSError("disk")

    with pytest.raises(OSError, match="disk"):
        preserve_file_state(str(path))(fails)()
    assert path.read_text(encoding="utf-8") == "during"
    with pytest.raises(IsADirectoryError):
        preserve_file_state(str(tmp_path))(lambda: None)()
