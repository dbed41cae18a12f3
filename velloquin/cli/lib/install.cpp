// Puts dbt-core and the adapter of one dialect, at one dbt minor version, into
// the environment of the running interpreter. All of it is done by that
// interpreter's own pip in child processes, so the check and the installation
// look at the same environment.
#include "extension/idioms.hpp"

#include <string>

namespace vq::cli_lib_install {
namespace py = pybind11;

std::string value_of(py::handle member) {
  return py::str(py::getattr(member, "value", py::reinterpret_borrow<py::object>(member)));
}

// `python -m pip ARGS`, waited for. With `capture` its output is kept as text;
// without, only standard output is kept, as bytes.
py::object pip(py::list args, bool capture = true) {
  py::list command;
  command.append(import_module("sys").attr("executable"));
  command.append("-m");
  command.append("pip");
  for (py::handle a : args) command.append(a);
  py::module_ subprocess = import_module("subprocess");
  if (capture) return subprocess.attr("run")(command, py::arg("capture_output") = true, py::arg("text") = true);
  return subprocess.attr("run")(command, py::arg("stdout") = subprocess.attr("PIPE"));
}

bool failed(py::handle proc) { return proc.attr("returncode").cast<long>() != 0; }

py::list words(std::initializer_list<py::object> items) {
  py::list out;
  for (const auto& i : items) out.append(i);
  return out;
}

// The lines of `pip freeze` that name a dbt package (dbt-core==1.7.4, ...).
py::list dbt_freeze_lines() {
  py::list selected;
  py::object out = pip(words({py::str("freeze")})).attr("stdout");
  for (py::handle line : out.attr("splitlines")())
    if (vq::truthy(line.attr("startswith")("dbt-"))) selected.append(line);
  return selected;
}

bool is_dbt_installed(py::object dialect, py::object version) {
  py::object proc = pip(words({py::str("list")}), false);
  if (failed(proc)) return false;
  py::object text = proc.attr("stdout").attr("decode")("utf-8");
  py::str package("dbt-" + value_of(dialect));
  py::list wanted = py::str(value_of(version)).attr("split")(".");
  for (py::handle line : text.attr("splitlines")()) {
    if (!line.contains(package)) continue;
    py::list parts = line.attr("split")()[py::int_(-1)].attr("split")(".");
    py::slice first_two(py::none(), py::int_(2), py::none());
    return parts[first_two].equal(wanted[first_two]);
  }
  return false;
}

py::tuple setup_dbt(py::object dialect, py::object version) {
  std::string label = "dbt-" + value_of(dialect) + " " + value_of(version);
  if (is_dbt_installed(dialect, version)) return py::make_tuple("", label + " is already installed");

  py::str adapter("dbt-" + value_of(dialect) + "~=" + value_of(version) + ".0");
  py::str core("dbt-core~=" + value_of(version) + ".0");
  py::list previous = dbt_freeze_lines();

  // Everything the new versions need is fetched before anything is removed: a
  // version that cannot be had (no network, no such release) leaves the dbt
  // that is installed in place.
  py::object tempdir = import_module("tempfile").attr("TemporaryDirectory")();
  py::object wheelhouse = tempdir.attr("name");
  py::object install = vq::with_cleanup(
      [&]() -> py::object {
        py::object fetched = pip(words({py::str("download"), py::str("--dest"), wheelhouse, adapter, core}));
        if (failed(fetched)) return fetched;
        if (py::len(previous) > 0) {
          py::list uninstall = words({py::str("uninstall"), py::str("-y")});
          uninstall.attr("extend")(previous);
          pip(uninstall);
        }
        return pip(words({py::str("install"), py::str("--force-reinstall"), py::str("--find-links"), wheelhouse,
                          adapter, core}));
      },
      [&] { tempdir.attr("cleanup")(); });

  if (is_dbt_installed(dialect, version)) return py::make_tuple("", label + " has been successfully installed");

  py::object error = install.attr("stderr");
  if (!vq::truthy(error.attr("strip")())) error = py::str(label + " could not be installed\n");
  // Put back the dbt packages that were there before, when the failed install
  // got as far as removing them.
  py::list now = dbt_freeze_lines();
  if (py::len(previous) > 0 && !now.equal(previous)) {
    if (py::len(now) > 0) {
      py::list uninstall = words({py::str("uninstall"), py::str("-y")});
      uninstall.attr("extend")(now);
      pip(uninstall);
    }
    py::list reinstall = words({py::str("install")});
    reinstall.attr("extend")(previous);
    py::object restored = pip(reinstall);
    py::str listing = py::str(", ").attr("join")(previous);
    if (!failed(restored))
      error = error + py::str("The dbt packages installed before have been reinstalled: ") + listing + py::str("\n");
    else
      error = error + py::str("The dbt packages installed before could not be reinstalled (") + listing +
              py::str("):\n") + restored.attr("stderr");
  }
  return py::make_tuple(error, install.attr("stdout"));
}

}  // namespace vq::cli_lib_install

VQ_MODULE("velloquin.cli.lib.install") {
  namespace py = pybind11;
  namespace ns = vq::cli_lib_install;
  m.def("is_dbt_installed", &ns::is_dbt_installed, py::arg("dialect"), py::arg("version"),
        "Whether the adapter of `dialect` is installed at the minor version `version`.");
  m.def("setup_dbt", &ns::setup_dbt, py::arg("dialect"), py::arg("version"),
        "Install dbt-core and the adapter of `dialect` at `version`; returns (error text, message).");
}
