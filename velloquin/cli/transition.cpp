// DBTTransition: the two states of one dbt project that a pull-request CI run
// compares, the main branch's (`before`) and the working tree's (`after`).
#include "extension/idioms.hpp"

namespace vq::cli_transition {
namespace py = pybind11;

// Module globals through which create_for_ci finds the DBTProject class imported below.
const Globals globals{"velloquin.cli.transition"};

// Holds no C++ state: before, after and defer live as Python attributes, which the dynamic_attr
// class allows init to set.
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
  // Dependencies are installed for the working tree whenever deps is set, whether or not deferral
  // is on.
  if (deps) after.attr("run_dbt_command")(deps_command);
  if (truthy(a["defer"])) {
    bool has_manifest = truthy(vq::os_path().attr("exists")(before.attr("manifest_path")));
    // The main-branch project gets its own deps run only when its manifest is missing and deps is
    // set; an existing manifest is used as it is.
    if (!has_manifest && deps) before.attr("run_dbt_command")(deps_command);
    before.attr("mount_manifest")();
    // The working tree defers to the main branch's target directory, so the manifest mounted just
    // above is the one it refers to.
    after.attr("deferral_target_path") = before.attr("target_path");
  }
  // A directory without run results (a first run, a fresh checkout) means no
  // earlier run: nothing to carry over.
  py::object prior = a["prior_run_results_dir"];
  // Both checks are needed: a None directory or one without run_results.json leaves the working
  // tree without earlier results.
  if (truthy(prior) && truthy(vq::os_path().attr("isfile")(vq::path_join(prior, "run_results.json"))))
    after.attr("dump_run_results_from_dir")(prior);
}

py::object create_for_ci(py::dict a) {
  py::object project_cls = globals("DBTProject");
  py::object artifacts_dir_main = a["artifacts_dir_main"];
  // The main branch's project root is the parent of its artifacts directory: for "/ci/main/target"
  // the root is "/ci/main" and the target is "/ci/main/target".
  py::object before = project_cls(
      py::arg("dbt_root_path") = vq::os_path().attr("dirname")(artifacts_dir_main),
      py::arg("target_path") = artifacts_dir_main, py::arg("dialect") = a["dialect"],
      py::arg("version") = a["version"]);
  py::object after = project_cls(py::arg("dbt_root_path") = a["project_dir"], py::arg("target_path") = a["target_dir"],
                                 py::arg("dialect") = a["dialect"], py::arg("version") = a["version"]);
  // The class the classmethod was called on builds the instance, so a subclass gets its own type;
  // artifacts_dir_last_run becomes prior_run_results_dir.
  return a["cls"](py::arg("before_project") = before, py::arg("after_project") = after,
                  py::arg("defer") = a["defer"], py::arg("deps") = a["deps"],
                  py::arg("prior_run_results_dir") = a["artifacts_dir_last_run"]);
}

}  // namespace vq::cli_transition

VQ_MODULE("velloquin.cli.transition") {
  namespace ns = vq::cli_transition;
  namespace py = pybind11;
  using vq::ann;
  using vq::arg;
  // Imports, in load order.
  m.attr("os") = vq::import_module("os");
  vq::import_names(m, "typing", {"Optional"});
  vq::import_names(m, "velloquin.cli.dbt.dialect", {"DBTDialect", "DBTVersion"});
  vq::import_names(m, "velloquin.cli.project", {"DBTProject"});

  const vq::Typing& t = vq::typing();
  py::object project = m.attr("DBTProject");
  py::object cls = py::class_<ns::Transition>(m, "DBTTransition", py::dynamic_attr()).def(py::init<>());
  py::dict annotations;
  annotations["before"] = project;
  annotations["after"] = project;
  annotations["defer"] = t.bool_;
  cls.attr("__annotations__") = annotations;

  py::object none = py::none();
  py::object opt_str = t.Optional[t.str];
  // Deps default to off when constructing directly, but create_for_ci below defaults deps to on.
  vq::def_python_init(
      cls, m,
      {arg("self"), ann("before_project", project), ann("after_project", project), arg("defer", py::bool_(true)),
       arg("deps", py::bool_(false)), ann("prior_run_results_dir", opt_str, none)},
      &ns::init);

  vq::def_classmethod(cls, "create_for_ci", &ns::create_for_ci,
                      {ann("project_dir", t.str), ann("target_dir", t.str), ann("artifacts_dir_main", t.str),
                       ann("dialect", m.attr("DBTDialect")), ann("version", m.attr("DBTVersion")),
                       ann("deps", t.bool_, py::bool_(true)), ann("defer", t.bool_, py::bool_(true)),
                       ann("artifacts_dir_last_run", opt_str, none)});
}
