"""Deep dictionary merge and the iterator helpers."""
import pytest

from velloquin.cli.utils.dictionaries import merge_dicts
from velloquin.cli.utils.iterators import get_values_after, has_multiple_elements


def test_merge_dicts_none_and_one():
    assert merge_dicts() == {} and merge_dicts() is not merge_dicts()
    only = {"a": 1}
    assert merge_dicts(only) is only


def test_merge_two_maps_into_the_first():
    first = {"a": 1, "n": {"x": 1, "l": [1]}, "s": {1}}
    second = {"a": 2, "n": {"y": 2, "l": [2]}, "s": {2}, "new": "v"}
    out = merge_dicts(first, second)
    assert out is first
    assert first == {"a": 2, "n": {"x": 1, "l": [1, 2], "y": 2}, "s": {1, 2}, "new": "v"}
    assert second == {"a": 2, "n": {"y": 2, "l": [2]}, "s": {2}, "new": "v"}


def test_merge_three_maps_runs_from_the_right():
    a, b, c = {"l": ["a"], "v": 1, "t": 1}, {"l": ["b"], "v": 2}, {"l": ["c"], "v": 3, "t": "text"}
    out = merge_dicts(a, b, c)
    assert out is a
    assert a == {"l": ["a", "b", "c"], "v": 3, "t": "text"}
    assert b == {"l": ["b", "c"], "v": 3, "t": "text"}        # changed too
    assert c == {"l": ["c"], "v": 3, "t": "text"}


@pytest.mark.parametrize("lst, text, expected", [
    (["select", "from a", "where x"], "from", ["where x"]),
    (["a", "xbx", "c", "b"], "b", ["c", "b"]),            # containment, not equality
    (["a", "b"], "b", []),
    (["a", "b"], "z", []),
    ([], "a", []),
    ([["k", "v"], {"m": 1}, "tail"], "m", ["tail"]),       # list membership, map key
    (["hit", 5], "hit", [5]),                              # never tests what follows the hit
    ([iter(["x", "hit"]), "after"], "hit", ["after"]),     # Python's `in` falls back to iteration
])
def test_get_values_after(lst, text, expected):
    before = list(lst)
    got = get_values_after(lst, text)
    assert got == expected and lst == before
    assert got is not lst


def test_get_values_after_element_without_containment():
    with pytest.raises(TypeError):
        get_values_after([5, "hit"], "hit")


@pytest.mark.parametrize("items, expected", [
    ([], False), ([7], False), ([1, 0], False), ([1, ""], False), ([0, 0, 5], True), ([0, None, "x"], True),
])
def test_has_multiple_elements(items, expected):
    assert has_multiple_elements(items) is expected
    assert has_multiple_elements(tuple(items)) is expected


def test_has_multiple_elements_consumes_an_iterator_up_to_the_hit():
    it = iter([0, 0, 5, 7])
    assert has_multiple_elements(it) is True
    assert list(it) == [7]
    kept = [1, 2]
    assert has_multiple_elements(kept) and kept == [1, 2]
    with pytest.raises(TypeError):
        has_multiple_elements(5)
