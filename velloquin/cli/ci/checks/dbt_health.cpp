// Puts a dbt project through dbt debug, deps, parse and docs generate in turn,
// printing each step's outcome with dbt's output, and stops at the first step
// that fails.
#include "extension/idioms.hpp"

namespace vq::cli_ci_checks_dbt_health {
namespace py = pybind11;

struct Step {
  const char* label;      // "dbt debug", ...
  const char* operation;  // the project's method
  const char* word;       // the dbt command handed to run_dbt_command, or null
};

const Step kSteps[] = {{"dbt debug", "run_dbt_command", "debug"},
                       {"dbt deps", "run_dbt_command", "deps"},
                       {"dbt parse", "dbt_parse", nullptr},
                       {"dbt docs generate", "dbt_docs_generate", nullptr}};

py::object run_dbt_health_check(py::dict a) {
  py::object project = a["dbt_project"];
  for (const Step& step : kSteps) {
    std::string label = step.label;
    print(py::str("Running " + label + "..."));
    py::object operation = project.attr(step.operation);
    py::object result;
    if (step.word != nullptr) {
      py::list command;
      command.append(step.word);
      result = operation(command);
    } else {
      result = operation();
    }
    auto [out, err, success] = unpack<3>(result);
    if (truthy(success)) {
      print(py::str("\xE2\x9C\x85 " + label + " successful"));
      print(out);
      continue;
    }
    print(py::str("\xE2\x9D\x8C " + label + " failed"));
    print(out);
    print(err);
    raise(PyExc_Exception, label + " failed");
  }
  return py::none();
}

}  // namespace vq::cli_ci_checks_dbt_health

VQ_MODULE("velloquin.cli.ci.checks.dbt_health") {
  vq::import_names(m, "velloquin.cli.project", {"DBTProject"});
  vq::make_bound_function(m, "run_dbt_health_check", &vq::cli_ci_checks_dbt_health::run_dbt_health_check,
                          {vq::ann("dbt_project", m.attr("DBTProject"))});
}
