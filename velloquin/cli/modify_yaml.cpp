// Writes model and column descriptions from an editor's payload into a dbt
// schema YAML file, keeping everything else of the file (comments, key order,
// untouched keys) through a ruamel.yaml round trip.
#include "extension/idioms.hpp"
#include "velloquin/cli/utils/files_and_directories.hpp"

namespace vq::cli_modify_yaml {
namespace py = pybind11;
namespace files = vq::cli_utils_files_and_directories;

// The first entry of `models` whose "name" equals `name` (there is one: a
// missing model was appended before any lookup).
py::object first_named(py::handle models, py::handle name) {
  for (py::handle entry : models)
    if (py::object(entry[py::str("name")]).equal(name)) return py::reinterpret_borrow<py::object>(entry);
  raise(PyExc_StopIteration, "");
}

py::dict entry(py::handle name) {
  py::dict d;
  d["name"] = name;
  return d;
}

py::object modify_yaml(py::dict a) {
  py::object data = a["modifications_data"];
  if (!truthy(data)) return py::none();
  py::object path = a["yaml_file_path"];

  py::object modifications_json = import_module("base64").attr("b64decode")(data).attr("decode")("utf-8");
  py::object yaml = import_module("ruamel.yaml").attr("YAML")();
  py::object modifications = import_module("json").attr("loads")(modifications_json);
  // Schema files are UTF-8 whatever the locale says.
  py::object f = files::open_text(path, "r");
  py::object loaded_yaml = with_context(f, [&] { return py::object(yaml.attr("load")(f)); });

  py::object model_name = modifications[py::str("modelName")];
  py::object models = loaded_yaml[py::str("models")];
  py::list names;
  for (py::handle model : models) names.append(model[py::str("name")]);
  if (!names.contains(model_name)) models.attr("append")(entry(model_name));

  if (modifications.attr("keys")().contains("description"))
    first_named(models, model_name)[py::str("description")] = modifications[py::str("description")];

  py::object model = first_named(models, model_name);
  py::object changes = modifications[py::str("changes")];
  for (py::handle item : changes.attr("items")()) {
    py::object key = item[py::int_(0)], value = item[py::int_(1)];
    if (!model.attr("keys")().contains("columns")) model[py::str("columns")] = py::list();
    py::list columns;
    for (py::handle column : model[py::str("columns")])
      if (py::object(column.attr("get")("name", py::none())).equal(key)) columns.append(column);
    if (!columns.empty()) {
      columns[0][py::str("description")] = value;
    } else {
      py::dict column = entry(key);
      column["description"] = value;
      model[py::str("columns")].attr("append")(column);
    }
  }

  // Written beside the file and moved over it, so that a failure while dumping
  // leaves the user's file as it was.
  files::replace_file_atomically(path, "w", [&](py::object f) {
    yaml.attr("indent")(py::arg("mapping") = 2, py::arg("sequence") = 4, py::arg("offset") = 2);
    yaml.attr("dump")(loaded_yaml, f);
  });
  return py::none();
}

}  // namespace vq::cli_modify_yaml

VQ_MODULE("velloquin.cli.modify_yaml") {
  const vq::Typing& t = vq::typing();
  vq::make_bound_function(m, "modify_yaml", &vq::cli_modify_yaml::modify_yaml,
                          {vq::ann("yaml_file_path", t.str), vq::ann("modifications_data", t.Optional[t.str])});
}
