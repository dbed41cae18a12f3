"""Graph helpers on real networkx graphs."""
import networkx as nx
import pytest

from velloquin.cli.utils.graphs import (add_parents, filter_and_apply_label_to_descendants, list_union,
                                        remove_node_and_reconnect, sort_graph_alphabetically)


@pytest.fixture
def model_graph():
    # Edges run from a node to the nodes it depends on.
    return nx.DiGraph([
        ("model.p.mart", "model.p.stg_a"), ("model.p.mart", "model.p.stg_b"),
        ("model.p.stg_a", "seed.p.raw_a"), ("model.p.stg_b", "source.p.raw.b"),
        ("model.p.stg_b", "model.p.base"), ("model.p.base", "source.p.raw.c"),
    ])


@pytest.mark.parametrize("start, nodes, depth, exclude, expected", [
    ([], ["model.p.mart"], 0, False, {"model.p.mart"}),
    (["model.p.x", "model.p.mart"], ["model.p.mart"], 0, True, {"model.p.x", "model.p.mart"}),
    ([], ["model.p.mart"], 1, False, {"model.p.mart", "model.p.stg_a", "model.p.stg_b"}),
    ([], ["model.p.mart"], 2, True, {"model.p.mart", "model.p.stg_a", "model.p.stg_b", "model.p.base"}),
    ([], ["model.p.mart"], 2, False,
     {"model.p.mart", "model.p.stg_a", "model.p.stg_b", "model.p.base", "seed.p.raw_a", "source.p.raw.b"}),
    ([], ["model.p.mart"], None, False, None),  # unlimited: everything
    ([], ["seed.p.raw_a"], 0, True, set()),     # an excluded requested node is dropped itself
    (["seed.p.raw_a", "model.p.y", "model.p.y"], [], 3, True, {"model.p.y"}),
])
def test_add_parents_one_selection(model_graph, start, nodes, depth, exclude, expected):
    cur_outs = [list(start)]
    result = add_parents(model_graph, cur_outs=cur_outs, node_list=nodes, depth_increases=[depth],
                         exclude_sources=[exclude])
    assert result is cur_outs
    assert len(result[0]) == len(set(result[0]))
    assert set(result[0]) == (set(model_graph.nodes) if expected is None else expected)


def test_add_parents_two_selections_and_reverse_walk(model_graph):
    ancestors = add_parents(model_graph, [[]], ["model.p.stg_b"], [1], [True])[0]
    both = add_parents(model_graph.reverse(), [ancestors], ["model.p.stg_b"], [None], [True])[0]
    assert set(both) == {"model.p.stg_b", "model.p.base", "model.p.mart"}
    narrow, wide = add_parents(model_graph, [[], []], ["model.p.mart"], [1, 2], [True, False])
    assert set(narrow) == {"model.p.mart", "model.p.stg_a", "model.p.stg_b"}
    assert "seed.p.raw_a" in wide


@pytest.mark.parametrize("edges, depth, expected", [
    # The limit follows the depth-first tree, not shortest paths.
    ([("a", "x"), ("x", "y"), ("a", "y"), ("y", "z")], 2, {"a", "x", "y"}),
    ([("a", "p"), ("p", "q"), ("q", "w"), ("a", "w"), ("w", "z")], 2, {"a", "p", "q", "w", "z"}),
    ([("a", "p"), ("p", "q"), ("q", "w"), ("a", "w"), ("w", "z")], 3, {"a", "p", "q", "w"}),
    ([("a", "b"), ("b", "c")], -1, {"a", "b"}),
])
def test_add_parents_depth_semantics(edges, depth, expected):
    assert set(add_parents(nx.DiGraph(edges), [[]], ["a"], [depth], [False])[0]) == expected


def test_add_parents_errors():
    g = nx.DiGraph([("a", "b")])
    with pytest.raises(IndexError):
        add_parents(g, [[], []], [], [0, 0], [False])          # every flag is read, even without nodes
    with pytest.raises(IndexError):
        add_parents(g, [[], []], ["a"], [0], [False, False])
    assert add_parents(g, [["b", "b"], []], [], [0], [False, False]) == [["b"], []]   # no node: no depth read
    assert add_parents(g, [], ["a"], [], []) == []
    assert add_parents(g, [[]], ["missing"], [0], [False]) == [["missing"]]
    with pytest.raises(nx.NetworkXError):
        add_parents(g, [[]], ["missing"], [1], [False])


def test_remove_node_and_reconnect_plain():
    g = nx.DiGraph([("A", "B"), ("B", "C"), ("B", "A"), ("X", "B")])
    g.add_edge("X", "C", weight=5)
    assert remove_node_and_reconnect(g, "B") is g
    assert sorted(g.edges) == [("A", "C"), ("X", "A"), ("X", "C")]      # no self-loop on A
    assert g.edges["X", "C"] == {"weight": 5} and g.edges["A", "C"] == {}


def test_remove_node_and_reconnect_undirected_and_self_loop():
    u = nx.Graph([("a", "m"), ("b", "m"), ("c", "m")])
    remove_node_and_reconnect(u, "m")
    assert sorted(tuple(sorted(e)) for e in u.edges) == [("a", "b"), ("a", "c"), ("b", "c")]
    d = nx.DiGraph([("a", "m"), ("m", "m"), ("m", "b")])
    remove_node_and_reconnect(d, "m")
    assert list(d.edges) == [("a", "b")]


@pytest.mark.parametrize("existing, expected", [
    (None, {"as_is", "transform"}),
    (["filter", "as_is"], {"as_is", "transform", "filter"}),
])
def test_remove_node_and_reconnect_preserves_ntype(existing, expected):
    g = nx.DiGraph()
    g.add_edge("A", "B", ntype=["as_is"])
    g.add_edge("B", "C", ntype=["transform", "as_is"])
    if existing is not None:
        g.add_edge("A", "C", ntype=existing)
    remove_node_and_reconnect(g, "B", preserve_ntype=True)
    kinds = g.edges["A", "C"]["ntype"]
    assert set(kinds) == expected and len(kinds) == len(expected)


def test_remove_node_and_reconnect_keeps_each_links_own_kinds():
    # One bypassed node with several predecessors and successors: each new edge
    # holds the kinds of its own two edges (and of an edge already there), never
    # those of a sibling link.
    g = nx.DiGraph()
    g.add_edge("out1", "mid", ntype=["as_is"])
    g.add_edge("out2", "mid", ntype=["group_by"])
    g.add_edge("mid", "in1", ntype=["transform"])
    g.add_edge("mid", "in2", ntype=["as_is"])
    g.add_edge("mid", "in3", ntype=["join_key"])
    g.add_edge("out2", "in3", ntype=["filter"])
    before = {e: list(d["ntype"]) for e, d in g.edges.items()}
    remove_node_and_reconnect(g, "mid", preserve_ntype=True)
    assert {e: sorted(d["ntype"]) for e, d in g.edges.items()} == {
        ("out1", "in1"): ["as_is", "transform"], ("out1", "in2"): ["as_is"], ("out1", "in3"): ["as_is", "join_key"],
        ("out2", "in1"): ["group_by", "transform"], ("out2", "in2"): ["as_is", "group_by"],
        ("out2", "in3"): ["filter", "group_by", "join_key"]}
    assert before[("out2", "in3")] == ["filter"]


def test_list_union_leaves_its_arguments_alone():
    l1, l2 = ["a", "b"], ["b", "c"]
    result = list_union(l1, l2)
    assert sorted(result) == ["a", "b", "c"]
    assert (l1, l2) == (["a", "b"], ["b", "c"])
    assert result is not l1 and result is not l2


def test_remove_node_and_reconnect_errors():
    g = nx.DiGraph([("A", "B"), ("B", "C")])
    with pytest.raises(KeyError, match="ntype"):
        remove_node_and_reconnect(g, "B", preserve_ntype=True)
    with pytest.raises(nx.NetworkXError):
        remove_node_and_reconnect(nx.DiGraph([("A", "B")]), "Z")


def test_list_union():
    assert list_union(["a", "a"], []) == ["a"]
    assert sorted(list_union(["b", "a"], ["a", "c", "c"])) == ["a", "b", "c"]


def test_sort_graph_alphabetically_is_a_view():
    g = nx.DiGraph([("b", "a"), ("c", "b")])
    view = sort_graph_alphabetically(g)
    assert set(view.nodes) == {"a", "b", "c"} and set(view.edges) == set(g.edges)
    with pytest.raises(nx.NetworkXError):
        view.add_node("d")
    g.add_edge("a", "c")
    assert ("a", "c") in view.edges


def test_filter_and_apply_label_to_descendants():
    g = nx.DiGraph([("r", "a"), ("a", "b"), ("b", "c"), ("x", "y"), ("a", "d")])
    g.edges["a", "b"]["kind"] = "L1"
    g.edges["b", "c"]["kind"] = "own"
    out = filter_and_apply_label_to_descendants(g, ["a"], "kind")
    assert set(out.nodes) == {"a", "b", "c", "d"}                 # r, x, y are not descendants of a
    assert out.edges["a", "b"]["kind"] == "L1"
    assert out.edges["b", "c"]["kind"] == "L1"                    # overwritten by the propagation
    assert "kind" not in out.edges["a", "d"]
    assert out.nodes["b"]["kind"] == "L1" and out.nodes["c"]["kind"] == "L1"
    assert "kind" not in out.nodes["d"]
    assert g.edges["b", "c"]["kind"] == "own" and "kind" not in g.nodes["b"]   # original untouched


def test_filter_and_apply_label_errors():
    with pytest.raises(nx.NetworkXError):
        filter_and_apply_label_to_descendants(nx.DiGraph([("a", "b")]), ["z"], "k")
    with pytest.raises(nx.NetworkXUnfeasible):
        filter_and_apply_label_to_descendants(nx.DiGraph([("a", "b"), ("b", "a")]), ["a"], "k")
