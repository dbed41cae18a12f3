// The table of every module of the package that the extension serves.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace vq::registry {

struct Entry {
  const char* name;                      // dotted module name
  void (*init)(pybind11::module_& m);    // fills the module; null for a package without content
  bool is_package;
};

// All entries, and how many there are.
const Entry* entries();
std::size_t size();

// The entry for a dotted name, or null.
const Entry* find(const char* name);

}  // namespace vq::registry
