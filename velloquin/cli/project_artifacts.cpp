// How dbt's in-process runs write the project's files, and how they open a
// DuckDB database that another process holds.
//
// An editor runs several commands at once on one project, and each of them has
// dbt rewrite the same target directory. dbt writes its artifacts in place
// (open, truncate, write), so a command that reads one meanwhile finds it half
// written, two writers leave one file followed by the tail of the other, and a
// kill leaves a part. In this process every file that dbt writes through its
// file helpers or with the built-in open in the modules that write the graph
// and partial-parse files replaces the old file in one rename instead: a
// reader finds the old file or the new one. A catalog from a docs generation
// that failed does not replace the catalog already there.
#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "velloquin/cli/project.hpp"
#include "velloquin/cli/utils/files_and_directories.hpp"

namespace vq::project_artifacts {
namespace py = pybind11;
namespace files = vq::cli_utils_files_and_directories;

// How long a connection waits for a DuckDB database that another process
// holds (DuckDB lets one process write a database file at a time): editor
// calls hold it for one dbt run, about a second each.
constexpr double kDuckdbLockWaitSeconds = 20.0;
constexpr double kDuckdbLockFirstDelay = 0.05;
constexpr double kDuckdbLockLongestDelay = 0.5;

// The run-results files (real paths) that runs under keep_run_results must not
// replace.
std::multiset<std::string>& kept_run_results() {
  static std::multiset<std::string> kept;
  return kept;
}

std::string real_path(py::handle path) { return py::str(os_path().attr("realpath")(path)); }

// dbt's own path conversion and directory creation, where its helper module has them.
py::object converted(py::handle system, py::object path) {
  if (py::hasattr(system, "convert_path")) return system.attr("convert_path")(path);
  return path;
}

void make_parent(py::handle system, py::handle path) {
  py::object parent = os_path().attr("dirname")(path);
  if (!truthy(parent)) return;
  if (py::hasattr(system, "make_directory"))
    system.attr("make_directory")(parent);
  else
    os().attr("makedirs")(parent, py::arg("exist_ok") = true);
}

// The artifact of a docs generation that reported errors: dbt writes it with
// the relations it could read, none at all when the warehouse could not be
// reached.
bool is_failed_catalog(py::handle data) {
  if (!py::isinstance<py::dict>(data)) return false;
  py::object metadata = data.attr("get")("metadata");
  if (!py::isinstance<py::dict>(metadata)) return false;
  py::object version = metadata.attr("get")("dbt_schema_version");
  if (!py::isinstance<py::str>(version) || !truthy(version.attr("__contains__")("/catalog/"))) return false;
  return truthy(data.attr("get")("errors"));
}

py::object json_encoder() {
  for (const char* name : {"dbt_common.utils.encoding", "dbt.utils"}) {
    try {
      return import_module(name).attr("JSONEncoder");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }
  }
  return import_module("json").attr("JSONEncoder");
}

py::cpp_function make_write_json(py::object system) {
  py::object encoder = json_encoder();
  return py::cpp_function(
      [system, encoder](py::object path, py::object data) -> py::object {
        path = converted(system, path);
        if (kept_run_results().count(real_path(path))) return py::bool_(true);
        // A failed generation keeps the catalog that is there: the run reports
        // its failure, and the relations the earlier catalog describes stay.
        if (is_failed_catalog(data) && truthy(os_path().attr("exists")(path))) return py::bool_(true);
        make_parent(system, path);
        py::object dump = import_module("json").attr("dump");
        files::replace_file_atomically(path, "w", [&](py::object f) { dump(data, f, py::arg("cls") = encoder); });
        return py::bool_(true);
      },
      py::arg("path"), py::arg("data"));
}

py::cpp_function make_write_file(py::object system) {
  return py::cpp_function(
      [system](py::object path, py::object contents) -> py::object {
        path = converted(system, path);
        make_parent(system, path);
        py::str text(contents);
        files::replace_file_atomically(path, "w", [&](py::object f) { f.attr("write")(text); });
        return py::bool_(true);
      },
      py::arg("path"), py::arg("contents") = "");
}

// `name` of the module `system` replaced by `replacement`, and so in every dbt
// module loaded so far that took it with `from ... import name`; modules loaded
// later take the replacement from `system`.
void replace_everywhere(py::handle system, const char* name, py::object replacement) {
  if (!py::hasattr(system, name)) return;
  py::object original = system.attr(name);
  py::setattr(system, name, replacement);
  py::list loaded(import_module("sys").attr("modules").attr("items")());
  for (py::handle item : loaded) {
    py::object module_name = item[py::int_(0)];
    if (!py::isinstance<py::str>(module_name) || !truthy(module_name.attr("startswith")("dbt"))) continue;
    py::object namespace_ = py::getattr(item[py::int_(1)], "__dict__", py::none());
    if (!py::isinstance<py::dict>(namespace_)) continue;
    py::object bound = namespace_.attr("get")(name);
    if (bound.is(original)) namespace_[py::str(name)] = replacement;
  }
}

std::optional<py::module_> try_import(const char* name) {
  try {
    return import_module(name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return std::nullopt;
  }
}

void install_atomic_writes() {
  static bool installed = false;
  if (installed) return;
  // dbt 1.8 and later keep the helpers in dbt_common, earlier versions in dbt.
  for (const char* name : {"dbt_common.clients.system", "dbt.clients.system"}) {
    auto system = try_import(name);
    if (!system) continue;
    replace_everywhere(*system, "write_json", make_write_json(*system));
    replace_everywhere(*system, "write_file", make_write_file(*system));
  }
  // graph.gpickle and graph_summary.json; partial_parse.msgpack.
  py::cpp_function open(&files::atomic_open, py::arg("file"), py::arg("mode") = "r");
  for (const char* name : {"dbt.compilation", "dbt.parser.manifest"}) {
    auto module = try_import(name);
    if (module) module->attr("open") = open;
  }
  installed = true;
}

bool is_lock_conflict(const py::error_already_set& e) {
  py::str text(e.value());
  return truthy(text.attr("__contains__")("Could not set lock on file"));
}

// dbt-duckdb opens the database once per run: when another process holds it,
// the open is tried again for a short while instead of failing the run.
void install_duckdb_lock_wait() {
  static bool installed = false;
  if (installed) return;
  auto environments = try_import("dbt.adapters.duckdb.environments");
  installed = true;
  if (!environments) return;
  py::object cls = environments->attr("Environment");
  py::object declared = cls.attr("__dict__").attr("get")("initialize_db");
  if (declared.is_none() || !py::hasattr(declared, "__func__")) return;
  py::object original = declared.attr("__func__");
  py::cpp_function waiting([original](py::object owner, py::args args, py::kwargs kwargs) -> py::object {
    py::module_ time = import_module("time");
    double deadline = time.attr("monotonic")().cast<double>() + kDuckdbLockWaitSeconds;
    double delay = kDuckdbLockFirstDelay;
    while (true) {
      try {
        return original(owner, *args, **kwargs);
      } catch (py::error_already_set& e) {
        if (!caught_by_except_exception(e) || !is_lock_conflict(e) ||
            time.attr("monotonic")().cast<double>() + delay > deadline)
          throw;
      }
      time.attr("sleep")(delay);
      delay = std::min(delay * 2, kDuckdbLockLongestDelay);
    }
  });
  py::setattr(cls, "initialize_db", builtin("classmethod")(waiting));
}

}  // namespace vq::project_artifacts

namespace vq::project {

void prepare_in_process_dbt(pybind11::handle proj) {
  namespace artifacts = vq::project_artifacts;
  artifacts::install_atomic_writes();
  // What a killed run left behind in the target directory is removed by the next.
  pybind11::object target = pybind11::getattr(proj, "target_path", pybind11::none());
  if (pybind11::isinstance<pybind11::str>(target)) vq::cli_utils_files_and_directories::remove_stale_temporaries(target);
  if (pybind11::getattr(proj, "dialect", pybind11::none()).equal(pybind11::str("duckdb")))
    artifacts::install_duckdb_lock_wait();
}

pybind11::object keep_run_results(pybind11::handle proj, const std::function<pybind11::object()>& body) {
  namespace artifacts = vq::project_artifacts;
  auto& kept = artifacts::kept_run_results();
  auto entry = kept.insert(artifacts::real_path(proj.attr("run_results_path")));
  return with_cleanup(body, [&] { kept.erase(entry); });
}

}  // namespace vq::project
