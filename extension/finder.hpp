#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vq::finder {

// Register the finder classes on the package module, insert the finder into
// sys.meta_path at index 2 and append its path hook to sys.path_hooks.
void install(pybind11::module_& pkg, const std::string& so_path);

}  // namespace vq::finder
