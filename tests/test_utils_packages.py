"""Rewriting and restoring the source files of importable modules, against
throwaway modules in a temporary directory."""
import importlib
import os
import sys
import types

import pytest

from velloquin.cli.utils import packages
from velloquin.cli.utils.packages import PREVENT_SKIPPING_ON_ERROR, fix_imports, reverse_fix_imports

RUNNER_BLOCK = (
    "class Runnable:\n"
    "    def submit(self, runner):\n"
    "        for _ in range(1):\n"
    "            node = runner.node\n"
    "            if runner.node.unique_id in self._skipped_children:\n"
    "                cause = self._skipped_children.pop(runner.node.unique_id)\n"
    "                runner.do_skip(cause=cause)\n"
    "            args = [runner]\n"
    "        return 'caf\u00e9'\n"
)
# The same block one level less indented, as newer dbt releases have it.
RUNNER_BLOCK_SHALLOW = (
    "class Runnable:\n"
    "    def submit(self, runner):\n"
    "        node = runner.node\n"
    "        if runner.node.unique_id in self._skipped_children:\n"
    "            cause = self._skipped_children.pop(runner.node.unique_id)\n"
    "            runner.do_skip(cause=cause)\n"
    "        return 'caf\u00e9'\n"
)


@pytest.fixture
def modules(tmp_path, monkeypatch):
    """Writes throwaway modules under unique names and makes them importable."""
    monkeypatch.syspath_prepend(str(tmp_path))
    created = []
    prefix = f"vq_throwaway_{os.getpid()}_{id(tmp_path)}"

    def make(suffix, text):
        name = f"{prefix}_{suffix}"
        path = tmp_path / f"{name}.py"
        path.write_text(text, encoding="utf-8")
        created.append(name)
        return name, path

    importlib.invalidate_caches()
    yield make
    for name in created:
        sys.modules.pop(name, None)


def test_two_pairs_apply_in_order_and_restore(modules):
    name, path = modules("a", "x = 'one'\ny = 'caf\u00e9'\n")
    restore = fix_imports({name: [("one", "two"), ("two", "three")]})
    assert restore == {name: (str(path), "x = 'one'\ny = 'caf\u00e9'\n")}
    assert path.read_text(encoding="utf-8") == "x = 'three'\ny = 'caf\u00e9'\n"
    assert sys.modules[name].x == "one"        # the running interpreter keeps what it loaded
    assert reverse_fix_imports(restore) is None
    assert path.read_text(encoding="utf-8") == "x = 'one'\ny = 'caf\u00e9'\n"


def test_unmatched_and_empty_pairs_still_rewrite(modules):
    a, pa = modules("b", "v = 1\n")
    b, pb = modules("c", "w = 2\n")
    os.utime(pa, ns=(1, 1))
    restore = fix_imports({a: [("absent", "x")], b: []})
    assert list(restore) == [a, b]
    assert restore[a][1] == "v = 1\n" and pa.read_text(encoding="utf-8") == "v = 1\n"
    assert pa.stat().st_mtime_ns != 1          # written all the same


def test_module_without_origin_is_skipped(modules, monkeypatch):
    name, path = modules("d", "z = 'a'\n")
    other, other_path = modules("e", "z = 'a'\n")
    importlib.import_module(name).__spec__.origin = None
    restore = fix_imports({name: [("a", "b")], other: [("a", "b")]})
    assert list(restore) == [other]
    assert path.read_text(encoding="utf-8") == "z = 'a'\n"
    assert other_path.read_text(encoding="utf-8") == "z = 'b'\n"
    reverse_fix_imports(restore)


def test_empty_table():
    assert fix_imports({}) == {}


def test_import_failure_writes_nothing(modules):
    name, path = modules("f", "q = 1\n")
    with pytest.raises(ModuleNotFoundError):
        fix_imports({name: [("1", "2")], "vq_no_such_module_anywhere": []})
    assert path.read_text(encoding="utf-8") == "q = 1\n"


def test_later_failure_puts_back_earlier_rewrites(modules):
    name, path = modules("g", "q = 1\n")
    # A module without source: its source cannot be read after the first was rewritten.
    sourceless = types.ModuleType("vq_sourceless_mod")
    sys.modules["vq_sourceless_mod"] = sourceless
    try:
        with pytest.raises((OSError, TypeError)):
            fix_imports({name: [("1", "2")], "vq_sourceless_mod": []})
    finally:
        del sys.modules["vq_sourceless_mod"]
    assert path.read_text(encoding="utf-8") == "q = 1\n"


def test_reverse_skips_removed_files(tmp_path):
    kept = tmp_path / "kept.py"
    kept.write_text("new", encoding="utf-8")
    gone = tmp_path / "gone.py"
    reverse_fix_imports({"kept": (str(kept), "old \u00e9"), "gone": (str(gone), "old")})
    assert kept.read_text(encoding="utf-8") == "old \u00e9"
    assert not gone.exists()


def test_prevent_skipping_texts():
    src = packages.prevent_skipping_on_error_from
    dst = packages.prevent_skpping_on_error_to
    assert PREVENT_SKIPPING_ON_ERROR == {"dbt.task.runnable": [(src, dst)]}
    assert src == ("\n" + " " * 12 + "if runner.node.unique_id in self._skipped_children:\n"
                   + " " * 16 + "cause = self._skipped_children.pop(runner.node.unique_id)\n"
                   + " " * 16 + "runner.do_skip(cause=cause)\n")
    assert dst == ("\n" + " " * 12 + "# if runner.node.unique_id in self._skipped_children:\n"
                   + " " * 12 + "#     cause = self._skipped_children.pop(runner.node.unique_id)\n"
                   + " " * 12 + "#     runner.do_skip(cause=cause)\n")


@pytest.mark.parametrize("text, patched", [(RUNNER_BLOCK, True), (RUNNER_BLOCK_SHALLOW, False)],
                         ids=["deep", "shallow"])
def test_prevent_skipping_applied_to_a_runner_module(modules, text, patched):
    name, path = modules(f"runnable{int(patched)}", text)
    (pairs,) = PREVENT_SKIPPING_ON_ERROR.values()
    restore = fix_imports({name: pairs})
    new = path.read_text(encoding="utf-8")
    try:
        assert new.count("\n") == text.count("\n")
        assert ("# if runner.node.unique_id" in new) is patched
        if not patched:
            assert new == text
        compile(new, str(path), "exec")
    finally:
        reverse_fix_imports(restore)
    assert path.read_text(encoding="utf-8") == text
