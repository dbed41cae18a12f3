#include "velloquin/cli/project.hpp"

namespace vq::project {

void add_connection_methods(pybind11::object /*cls*/) {}

}  // namespace vq::project
