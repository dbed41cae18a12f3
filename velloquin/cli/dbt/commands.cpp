// How dbt sub-commands are treated when a dbt argument list is built.
#include "extension/idioms.hpp"

VQ_MODULE("velloquin.cli.dbt.commands") {
  namespace py = pybind11;
  // Sub-commands that may defer to another target directory's state.
  py::list defer;
  for (const char* c : {"run", "test", "build", "compile", "snapshot"}) defer.append(c);
  m.attr("DEFER_ELIGIBLE") = defer;
  // Sub-commands that are run without "--target-path".
  py::list not_target;
  for (const char* c : {"debug", "deps", "init"}) not_target.append(c);
  m.attr("NOT_TARGET_ELIGIBLE") = not_target;
}
