// What the batches of preview, validation and describe say about a node they
// cannot work on for a reason outside the node's own SQL: an id the project
// does not have, a disabled node, or a project that dbt could not parse.
#pragma once

#include "extension/idioms.hpp"

namespace vq::preview_batch {
namespace py = pybind11;

// Whether the project's manifest (loaded when it is not yet) has `node_id`: a
// node, a source or a disabled node.
inline bool in_project(py::handle proj, py::handle node_id) {
  proj.attr("mount_manifest")();
  py::object manifest = proj.attr("manifest");
  for (const char* section : {"nodes", "sources", "disabled"}) {
    py::object entries = manifest.attr("get")(section);
    if (py::isinstance<py::dict>(entries) && entries.contains(node_id)) return true;
  }
  return false;
}

inline py::str not_in_project(py::handle node_id) {
  return py::str("Node ") + py::str(node_id) + py::str(" is not in the project");
}

// Whether the project has `node_id` only as a disabled node, which dbt neither
// compiles nor builds.
inline bool is_disabled(py::handle proj, py::handle node_id) {
  proj.attr("mount_manifest")();
  py::object manifest = proj.attr("manifest");
  py::object nodes = manifest.attr("get")("nodes"), disabled = manifest.attr("get")("disabled");
  if (py::isinstance<py::dict>(nodes) && nodes.contains(node_id)) return false;
  return py::isinstance<py::dict>(disabled) && disabled.contains(node_id);
}

// Whether `node` (an entry of a manifest's "nodes") is a seed, which dbt loads
// from its CSV file and which has no SQL of its own.
inline bool is_seed(py::handle node) {
  return py::isinstance<py::dict>(node) && py::object(node.attr("get")("resource_type")).equal(py::str("seed"));
}

// The kind of node `node_id` is when it is one that has no SQL of its own: "a
// source" (a table that dbt reads), "a seed" (loaded from its CSV file); else None.
inline py::object kind_without_sql(py::handle proj, py::handle node_id) {
  py::object manifest = proj.attr("manifest");
  py::object sources = manifest.attr("get")("sources");
  if (py::isinstance<py::dict>(sources) && sources.contains(node_id)) return py::str("a source, a table that dbt reads");
  py::object nodes = manifest.attr("get")("nodes");
  if (!py::isinstance<py::dict>(nodes) || !nodes.contains(node_id)) return py::none();
  if (is_seed(nodes[node_id])) return py::str("a seed, which dbt loads from its CSV file");
  return py::none();
}

// Why a node has no compiled SQL or relation when the reason is the node
// itself: an id the project does not have, a disabled node, or a node that has
// no SQL of its own. None otherwise.
inline py::object node_without_sql(py::handle proj, py::handle node_id) {
  if (!in_project(proj, node_id)) return not_in_project(node_id);
  if (is_disabled(proj, node_id))
    return py::str("Node ") + py::str(node_id) +
           py::str(" is disabled (enabled: false in its config): dbt neither compiles nor builds it");
  py::object kind = kind_without_sql(proj, node_id);
  if (!kind.is_none()) return py::str("Node {} is {}, with no SQL of its own").format(node_id, kind);
  return py::none();
}

// The ids that may go to dbt's node selection: an id with a slash would be
// taken for a path there (and an absolute one fails with dbt's traceback),
// and no node of a project has one in its name.
inline py::list selectable_node_ids(py::handle node_ids) {
  py::list ids;
  for (py::handle node_id : node_ids) {
    py::str text(node_id);
    if (!truthy(text.attr("__contains__")("/")) && !truthy(text.attr("__contains__")("\\")))
      ids.append(node_id);
  }
  return ids;
}

// The message for a dbt run that stopped while it parsed the project (a model
// or properties file that dbt cannot read, anywhere in the project): the run
// never reached the node's own statement. None for any other output.
inline py::object project_parse_error(py::handle out) {
  if (!py::isinstance<py::str>(out)) return py::none();
  py::str text = py::reinterpret_borrow<py::str>(out);
  py::object marker = py::str("Encountered an error:\n");
  py::ssize_t at = text.attr("find")(marker).cast<py::ssize_t>();
  if (at < 0) return py::none();
  py::object error = text[py::slice(at + py::len(marker), py::len(text), 1)].attr("strip")();
  if (!truthy(error.attr("startswith")(py::make_tuple("Compilation Error", "Parsing Error")))) return py::none();
  return py::str("The dbt project failed to parse: ") + error;
}

}  // namespace vq::preview_batch
