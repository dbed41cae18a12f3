// DBTTransition: the two states of one dbt project that a pull-request CI run
// compares, the main branch's (`before`) and the working tree's (`after`).
#include "extension/idioms.hpp"

namespace vq::cli_transition {
namespace py = pybind11;

struct Transition {};

void init(py::dict a) {
  py::object self = a["self"];
  py::object before = a["before_project"];
  py::object after = a["after_project"];
  bool deps = truthy(a["deps"]);
  self.attr("before") = before;
  self.attr("after") = after;
  self.attr("defer") = a["defer"];

  py::list deps_command;
  deps_command.append(py::str("deps"));
  if (deps) after.attr("run_dbt_command")(deps_command);
  if (truthy(a["defer"])) {
    bool has_manifest = truthy(vq::os_path().attr("exists")(before.attr("manifest_path")));
    if (!has_manifest && deps) before.attr("run_dbt_command")(deps_command);
    before.attr("mount_manifest")();
    after.attr("deferral_target_path") = before.attr("target_path");
  }
  if (truthy(a["prior_run_results_dir"])) after.attr("dump_run_results_from_dir")(a["prior_run_results_dir"]);
}

py::object create_for_ci(py::dict a) {
  py::object project_cls = late("velloquin.cli.project", "DBTProject");
  py::object artifacts_dir_main = a["artifacts_dir_main"];
  py::object before = project_cls(
      py::arg("dbt_root_path") = vq::os_path().attr("dirname")(artifacts_dir_main),
      py::arg("target_path") = artifacts_dir_main, py::arg("dialect") = a["dialect"],
      py::arg("version") = a["version"]);
  py::object after = project_cls(py::arg("dbt_root_path") = a["project_dir"], py::arg("target_path") = a["target_dir"],
                                 py::arg("dialect") = a["dialect"], py::arg("version") = a["version"]);
  return a["cls"](py::arg("before_project") = before, py::arg("after_project") = after,
                  py::arg("defer") = a["defer"], py::arg("deps") = a["deps"],
                  py::arg("prior_run_results_dir") = a["artifacts_dir_last_run"]);
}

}  // namespace vq::cli_transition

VQ_MODULE("velloquin.cli.transition") {
  namespace tr = vq::cli_transition;
  namespace py = pybind11;
  using vq::ann;
  using vq::arg;
  py::object os = py::module_::import("os");
  py::object typing = py::module_::import("typing");
  py::object builtins = py::module_::import("builtins");
  py::object optional = typing.attr("Optional");
  py::object dialect_mod = py::module_::import("velloquin.cli.dbt.dialect");
  py::object dialect = dialect_mod.attr("DBTDialect");
  py::object version = dialect_mod.attr("DBTVersion");
  py::object project = py::module_::import("velloquin.cli.project").attr("DBTProject");
  m.attr("os") = os;
  m.attr("Optional") = optional;
  m.attr("DBTDialect") = dialect;
  m.attr("DBTVersion") = version;
  m.attr("DBTProject") = project;

  py::object cls = py::class_<tr::Transition>(m, "DBTTransition", py::dynamic_attr()).def(py::init<>());
  py::dict annotations;
  annotations["before"] = project;
  annotations["after"] = project;
  annotations["defer"] = builtins.attr("bool");
  cls.attr("__annotations__") = annotations;

  py::object none = py::none();
  py::object opt_str = optional[builtins.attr("str")];
  vq::def_python_init(
      cls, m,
      {arg("self"), ann("before_project", project), ann("after_project", project), arg("defer", py::bool_(true)),
       arg("deps", py::bool_(false)), ann("prior_run_results_dir", opt_str, none)},
      &tr::init);

  py::object str_t = builtins.attr("str");
  py::object bool_t = builtins.attr("bool");
  py::object create = vq::make_bound_function(
      m, "create_for_ci", &tr::create_for_ci,
      {arg("cls"), ann("project_dir", str_t), ann("target_dir", str_t), ann("artifacts_dir_main", str_t),
       ann("dialect", dialect), ann("version", version), ann("deps", bool_t, py::bool_(true)),
       ann("defer", bool_t, py::bool_(true)), ann("artifacts_dir_last_run", opt_str, none)},
      "DBTTransition.create_for_ci", none, false);
  cls.attr("create_for_ci") = builtins.attr("classmethod")(create);
}
