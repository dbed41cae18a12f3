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

// Every line of `pip freeze --all`, comments left out: each one a requirement
// that installs what is there now (name==1.2.3, name @ url, -e path).
py::list freeze_lines() {
  py::list lines;
  py::object out = pip(words({py::str("freeze"), py::str("--all")})).attr("stdout");
  for (py::handle line : out.attr("splitlines")())
    if (truthy(line) && !truthy(line.attr("startswith")("#"))) lines.append(line);
  return lines;
}

// The lines of a freeze that name a dbt package (dbt-core==1.7.4, ...).
py::list dbt_lines(py::handle freeze) {
  py::list selected;
  for (py::handle line : freeze)
    if (truthy(line.attr("startswith")("dbt-"))) selected.append(line);
  return selected;
}

// The distribution a freeze line installs.
py::object distribution_name(py::handle line) {
  if (truthy(line.attr("startswith")("-e "))) {
    py::object egg = line.attr("partition")("#egg=")[py::int_(2)];
    return truthy(egg) ? egg : py::reinterpret_borrow<py::object>(line);
  }
  py::object requirement = line.attr("split")(" @ ")[py::int_(0)];
  return requirement.attr("split")("==")[py::int_(0)].attr("strip")();
}

// The arguments of `pip install` that put a freeze line back.
void add_install_arguments(py::list& args, py::handle line) {
  if (truthy(line.attr("startswith")("-e "))) {
    args.append("-e");
    args.append(line.attr("__getitem__")(py::slice(3, PY_SSIZE_T_MAX, 1)).attr("strip")());
  } else {
    args.append(line);
  }
}

// Why the installed dbt does not start in this interpreter, or None when it
// does: the `dbt` program's code (its console entry point) and the adapter's
// module must both import.
const char* kStartCheck =
    "import importlib, sys\n"
    "from importlib.metadata import entry_points\n"
    "programs = list(entry_points(group='console_scripts', name='dbt'))\n"
    "if not programs:\n"
    "    sys.exit('no dbt program is installed')\n"
    "programs[0].load()\n"
    "importlib.import_module('dbt.adapters.' + sys.argv[1])\n";

py::object start_failure(const std::string& dialect) {
  py::list command;
  command.append(import_module("sys").attr("executable"));
  command.append("-c");
  command.append(kStartCheck);
  command.append(dialect);
  py::object proc = import_module("subprocess").attr("run")(command, py::arg("capture_output") = true,
                                                            py::arg("text") = true);
  if (!failed(proc)) return py::none();
  py::list lines = proc.attr("stderr").attr("strip")().attr("splitlines")();
  if (py::len(lines) == 0) return py::str("it exits with status ") + py::str(proc.attr("returncode"));
  return lines[py::int_(-1)];
}

// Put the environment back as `before` (a freeze) describes it: what was
// added or changed since goes, what was removed or changed comes back at its
// old version. Returns the sentence that reports it ("" when nothing changed).
py::object put_back(py::list before) {
  py::list after = freeze_lines();
  py::set before_set(before), after_set(after);
  py::list added, removed;
  for (py::handle line : after)
    if (!before_set.contains(line)) added.append(distribution_name(line));
  for (py::handle line : before)
    if (!after_set.contains(line)) removed.append(line);
  if (py::len(added) == 0 && py::len(removed) == 0) return py::str("");
  py::object stderr_text = py::str("");
  if (py::len(added) > 0) {
    py::list uninstall = words({py::str("uninstall"), py::str("-y")});
    uninstall.attr("extend")(added);
    stderr_text = stderr_text + pip(uninstall).attr("stderr");
  }
  if (py::len(removed) > 0) {
    py::list install = words({py::str("install"), py::str("--no-deps")});
    for (py::handle line : removed) add_install_arguments(install, line);
    stderr_text = stderr_text + pip(install).attr("stderr");
  }
  py::str listing = py::str(", ").attr("join")(py::len(removed) > 0 ? removed : added);
  if (py::set(freeze_lines()).equal(before_set))
    return py::str("The packages installed before have been put back: ") + listing + py::str("\n");
  return py::str("The packages installed before could not all be put back (") + listing + py::str("):\n") +
         stderr_text;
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
  py::list before = freeze_lines();
  py::list previous = dbt_lines(before);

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

  // Installed is not enough: the dbt that is there must also start in this
  // interpreter (a dbt too old for it installs, and fails on its first import).
  py::object error;
  if (is_dbt_installed(dialect, version)) {
    py::object reason = start_failure(value_of(dialect));
    if (reason.is_none()) return py::make_tuple("", label + " has been successfully installed");
    error = py::str(label + " was installed but does not start in this interpreter (") +
            py::str(import_module("sys").attr("executable")) + py::str("): ") + reason + py::str("\n");
  } else {
    error = install.attr("stderr");
    if (!vq::truthy(error.attr("strip")())) error = py::str(label + " could not be installed\n");
  }
  // Whatever the attempt changed is undone, so that a failure leaves the dbt
  // that was there before.
  return py::make_tuple(error + put_back(before), install.attr("stdout"));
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
