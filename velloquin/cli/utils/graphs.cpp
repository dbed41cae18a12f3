// Helpers over networkx graphs whose nodes are text ids.
#include "extension/idioms.hpp"

namespace vq::cli_utils_graphs {
namespace py = pybind11;

bool is_excluded(py::handle node) {
  return vq::truthy(node.attr("startswith")(py::make_tuple("source.", "seed.")));
}

// The distinct ids of `ids`, first occurrence first.
py::list distinct(py::handle ids, bool exclude_sources) {
  py::list out;
  for (py::handle id : vq::builtin("dict").attr("fromkeys")(ids))
    if (!exclude_sources || !is_excluded(id)) out.append(id);
  return out;
}

// Widens each selection i by a depth-limited walk from every node of
// `node_list` along the out-edges of `dag`.
py::object add_parents(py::object dag, py::object cur_outs, py::object node_list, py::object depth_increases,
                       py::object exclude_sources) {
  py::object dfs_tree = vq::import_module("networkx").attr("dfs_tree");
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(cur_outs)); ++i) {
    py::object selection = cur_outs[py::int_(i)];
    for (py::handle node : node_list) {
      selection.attr("append")(node);
      // Read per node: a selection without nodes needs no depth.
      py::object depth = depth_increases[py::int_(i)];
      if (depth.equal(py::int_(0))) continue;
      py::object tree = dfs_tree(dag, py::arg("source") = node, py::arg("depth_limit") = depth);
      selection.attr("extend")(tree.attr("nodes"));
    }
    cur_outs[py::int_(i)] = distinct(selection, vq::truthy(exclude_sources[py::int_(i)]));
  }
  return cur_outs;
}

py::list list_union(py::object l1, py::object l2) {
  // A new list: a kind list belongs to one edge, and the edges that share a
  // bypassed node must not see each other's kinds.
  py::list both;
  both.attr("extend")(l1);
  both.attr("extend")(l2);
  return distinct(both, false);
}

// Takes `node` out of `g`, joining each of its predecessors to each of its
// successors so that every path through it survives.
py::object remove_node_and_reconnect(py::object g, py::object node, bool preserve_ntype) {
  py::list sources, targets;
  if (vq::truthy(g.attr("is_directed")())) {
    for (py::handle e : g.attr("in_edges")(node)) sources.append(e[py::int_(0)]);
    for (py::handle e : g.attr("out_edges")(node)) targets.append(e[py::int_(1)]);
  } else {
    for (py::handle n : g.attr("neighbors")(node)) {
      sources.append(n);
      targets.append(n);
    }
  }
  py::list pairs;
  for (py::handle s : sources)
    for (py::handle t : targets)
      if (!py::reinterpret_borrow<py::object>(s).equal(py::reinterpret_borrow<py::object>(t)))
        pairs.append(py::make_tuple(s, t));
  if (!preserve_ntype) {
    g.attr("add_edges_from")(pairs);
  } else {
    py::object edges = g.attr("edges");
    for (py::handle pair : pairs) {
      py::object s = pair[py::int_(0)], t = pair[py::int_(1)];
      py::object kinds = list_union(edges[py::make_tuple(s, node)]["ntype"], edges[py::make_tuple(node, t)]["ntype"]);
      if (vq::truthy(g.attr("has_edge")(s, t)))
        kinds = list_union(edges[py::make_tuple(s, t)]["ntype"], kinds);
      else
        g.attr("add_edge")(s, t);
      edges[py::make_tuple(s, t)]["ntype"] = kinds;
    }
  }
  g.attr("remove_node")(node);
  return g;
}

py::object sort_graph_alphabetically(py::object G) {
  return G.attr("subgraph")(vq::builtin("sorted")(G.attr("nodes")));
}

// A copy of `g_orig` cut down to `nodes` and their descendants, in which each
// labelled edge passes its label down its depth-first tree, and each node takes
// the label of its labelled in-edges.
py::object filter_and_apply_label_to_descendants(py::object g_orig, py::object nodes, py::object label) {
  py::object g = vq::import_module("copy").attr("deepcopy")(g_orig);
  py::set keep;
  for (py::handle node : nodes) {
    keep.add(node);
    for (py::handle d : vq::import_module("networkx").attr("descendants")(g, node)) keep.add(d);
  }
  py::list drop;
  for (py::handle n : g.attr("nodes")) if (!keep.contains(n)) drop.append(n);
  g.attr("remove_nodes_from")(drop);

  py::set visited;
  py::object edges = g.attr("edges");
  for (py::handle node : vq::import_module("networkx").attr("topological_sort")(g)) {
    for (py::handle edge : g.attr("out_edges")(node)) {
      if (visited.contains(edge)) continue;
      py::object value = edges[edge].attr("get")(label);
      if (value.is_none()) continue;
      for (py::handle below : vq::import_module("networkx").attr("dfs_edges")(g, edge[py::int_(1)])) {
        visited.add(below);
        edges[below][label] = value;
      }
    }
  }
  for (py::handle edge : g.attr("edges")(py::arg("data") = true)) {
    py::object data = edge[py::int_(2)];
    if (data.contains(label)) g.attr("nodes")[edge[py::int_(1)]][label] = data[label];
  }
  return g;
}

}  // namespace vq::cli_utils_graphs

VQ_MODULE("velloquin.cli.utils.graphs") {
  namespace py = pybind11;
  namespace ns = vq::cli_utils_graphs;
  m.def("add_parents", &ns::add_parents, py::arg("dag"), py::arg("cur_outs"), py::arg("node_list"),
        py::arg("depth_increases"), py::arg("exclude_sources"));
  m.def("remove_node_and_reconnect", &ns::remove_node_and_reconnect, py::arg("g"), py::arg("node"),
        py::arg("preserve_ntype") = false);
  m.def("list_union", &ns::list_union, py::arg("l1"), py::arg("l2"));
  m.def("sort_graph_alphabetically", &ns::sort_graph_alphabetically, py::arg("G"));
  m.def("filter_and_apply_label_to_descendants", &ns::filter_and_apply_label_to_descendants, py::arg("g_orig"),
        py::arg("nodes"), py::arg("label"));
}
