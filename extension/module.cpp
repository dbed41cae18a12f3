// The extension's entry point: the package module `velloquin` itself.
#include <dlfcn.h>

#include <string>

#include "extension/finder.hpp"
#include "extension/idioms.hpp"
#include "extension/registry.hpp"

namespace vq::entry {

std::string own_file() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_file), &info) == 0 || info.dli_fname == nullptr)
    vq::raise(PyExc_ImportError, "velloquin: cannot locate the extension file");
  return info.dli_fname;
}

}  // namespace vq::entry

PYBIND11_MODULE(velloquin, m) {
  namespace py = pybind11;
  // A module declared twice is a build fault: refuse to load rather than serve
  // one of the two at random.
  try {
    vq::registry::entries();
  } catch (const std::exception& e) {
    vq::raise(PyExc_ImportError, e.what());
  }
  std::string so_path = vq::entry::own_file();
  std::string pkg_dir = so_path.substr(0, so_path.rfind('/'));
  py::list path;
  path.append(pkg_dir);
  m.attr("__path__") = path;
  py::module_::import("sys").attr("modules")["velloquin"] = m;
  vq::finder::install(m, so_path);
}
