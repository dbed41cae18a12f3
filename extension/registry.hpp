// The modules of the package that the extension serves. Each module declares
// itself once, in its own source file, with VQ_MODULE (see idioms.hpp); the
// packages that hold them follow from the dotted names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pybind11 {
class module_;
}

namespace vq::registry {

using InitFunction = void (*)(pybind11::module_& m);

struct Entry {
  std::string name;   // dotted module name
  InitFunction init;  // fills the module; null for a package without content of its own
  bool is_package;
};

constexpr bool is_identifier_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

// "velloquin" followed by one or more ".identifier" parts. Checked when the
// declaring file compiles, so that a misspelt name fails the build.
consteval bool is_valid_module_name(std::string_view name) {
  constexpr std::string_view root = "velloquin.";
  if (name.substr(0, root.size()) != root) return false;
  std::string_view rest = name.substr(root.size());
  bool at_start = true;
  for (char c : rest) {
    if (c == '.') {
      if (at_start) return false;
      at_start = true;
    } else if (at_start) {
      if (!is_identifier_start(c)) return false;
      at_start = false;
    } else if (!is_identifier_char(c)) {
      return false;
    }
  }
  return !at_start;
}

// Made by VQ_MODULE at static-initialisation time: adds one module.
struct Declaration {
  Declaration(const char* name, InitFunction init);
};

// Every declared module and every package that holds one, sorted by name.
// Throws std::runtime_error naming the module when a name was declared twice;
// the extension turns that into an ImportError when it loads.
const std::vector<Entry>& entries();

// The entry for a dotted name, or null.
const Entry* find(std::string_view name);

}  // namespace vq::registry
