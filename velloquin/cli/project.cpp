// The model of one dbt project on disk: `DBTProject`, the only place that runs
// dbt and owns the project's artifacts, with its argument record `DBTArgs` and
// the module's shared YAML reader and writer `yaml`.
//
// Every attribute of a project lives in its instance `__dict__`, in the order
// the constructor sets it; optional state (manifest, catalog, model graph, ...)
// stays absent until the operation that produces it has run. Methods reach each
// other through `self.attr(...)`, so a Python subclass sees its own overrides.
// dbt, networkx and ruamel.yaml are imported when first needed; the names of
// the package's other modules are bound at load and used through `globals`.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "extension/idioms.hpp"
#include "velloquin/cli/modify_yaml.hpp"
#include "velloquin/cli/project.hpp"
#include "velloquin/cli/utils/files_and_directories.hpp"

namespace vq::project {
namespace py = pybind11;

// A model's id is "model.<package>.<name>", and a versioned model's
// "model.<package>.<name>.v<version>": for it the name alone would select every
// version, and the version alone nothing, while "<name>.v<version>" is dbt's
// selector of that one version. A source's id is "source.<package>.<source>.<table>":
// its table name alone would select a seed or model of that name as well, while
// "source:<package>.<source>.<table>" selects that table only. A test's id is
// "test.<package>.<name>", with ".<hash>" after a generic test's name: the last
// part would select nothing, and the name alone any node of that name, so the
// name is taken among tests only. For other nodes, the name.
py::object selection_name(py::handle node_id) {
  py::list parts = node_id.attr("split")(".");
  py::ssize_t n = py::len(parts);
  py::str kind(parts[0]);
  py::str dot(".");
  if (n > 3 && kind.equal(py::str("model"))) return dot.attr("join")(parts[py::slice(2, n, 1)]);
  if (n > 3 && kind.equal(py::str("source")))
    return py::str("source:") + dot.attr("join")(parts[py::slice(1, n, 1)]);
  if (n > 2 && kind.equal(py::str("test"))) return py::str("resource_type:test,") + py::str(parts[2]);
  return parts[n - 1];
}

}  // namespace vq::project

namespace vq::cli_project {
namespace py = pybind11;
namespace files = vq::cli_utils_files_and_directories;
using vq::project::globals;

// The C++ side of the class: empty, all state is in the instance dictionary.
struct Project {};

// Attributes a project never carries into another process: a live warehouse
// connection, and dbt's parsed manifest object (large and tied to dbt's state in
// this process; a worker that needs one parses again).
const char* const kNotPickled[] = {"connection", "manifest_obj"};

bool path_exists(py::handle p) { return truthy(os_path().attr("exists")(p)); }
py::object attr_or_none(py::handle obj, const char* name) { return py::getattr(obj, name, py::none()); }

// The last dot-separated part of a node id: the node's name in messages.
py::object node_name(py::handle node_id) { return node_id.attr("split")(".")[py::int_(-1)]; }

// What dbt's node selection takes to select exactly this node. A model's id is
// "model.<package>.<name>", and a versioned model's "model.<package>.<name>.v<version>":
// for it the name alone would select every version, and the version alone
// nothing, while "<name>.v<version>" is dbt's selector of that one version. For
// other nodes, the name.
using vq::project::selection_name;

// ---------------------------------------------------------------------------
// The module variable `yaml`

// Made on first use, so that loading the module does not import ruamel.yaml: a
// round-trip reader/writer indented mapping 2, sequence 4, offset 2. A value
// assigned to the module's `yaml` is the one used. profiles.yml is written
// back while a patch holds, and dbt reads it with a YAML 1.1 reader: a
// password 'yes' or '0123' must stay text, so the writer is the one that
// keeps what dbt reads.
py::object make_yaml() {
  py::object yaml = vq::cli_modify_yaml::make_yaml();
  yaml.attr("indent")(py::arg("mapping") = 2, py::arg("sequence") = 4, py::arg("offset") = 2);
  return yaml;
}

py::object yaml_object() {
  py::dict ns = globals.module().attr("__dict__");
  if (ns.contains("yaml")) return ns["yaml"];
  py::object yaml = make_yaml();
  ns["yaml"] = yaml;
  return yaml;
}

// ruamel.yaml keeps the state of a dump on the YAML object and leaves it there
// when the dump fails: the next dump would then write into the failed dump's
// stream instead of its own. Clear it, so that one failed write of profiles.yml
// does not break every later one in the process.
void reset_dump_state(py::object yaml) {
  if (py::hasattr(yaml, "_context_manager")) yaml.attr("_context_manager") = py::none();
  if (py::hasattr(yaml, "_output")) yaml.attr("_output") = py::none();
  for (const char* name : {"_serializer", "_emitter", "_representer"})
    if (py::hasattr(yaml, name)) py::delattr(yaml, name);
}

py::object yaml_load_file(py::handle path) {
  // Project files are UTF-8 whatever the locale.
  py::object f = files::open_text(path, "r");
  return with_context(f, [&] { return yaml_object().attr("load")(f); });
}

// ---------------------------------------------------------------------------
// Construction, paths and project configuration

void init_project(py::dict a) {
  py::object self = a["self"];
  py::object adjust_path = globals("adjust_path");

  // A missing root is reported before anything else runs: no profiles lookup,
  // no dbt run, no artifact read on a directory that is not there.
  py::object root = adjust_path(a["dbt_root_path"]);
  // The message is built as Python text: a root whose name is not valid UTF-8
  // (kept by the file system's surrogate escapes) is reported as any other.
  if (!path_exists(root)) raise_object(builtin("Exception")(py::str("Project path do not exist: ") + py::str(root)));
  self.attr("dbt_root_path") = root;
  self.attr("dialect") = a["dialect"];
  py::object version = a["version"];
  self.attr("version") = version;

  py::list parts;
  for (py::handle part : version.attr("split")(".")) parts.append(builtin("int")(part));
  py::tuple version_tuple(parts);
  self.attr("version_tuple") = version_tuple;
  self.attr("dbt1_5") = py::bool_(version_tuple >= py::tuple(py::make_tuple(1, 5)));
  self.attr("dbt1_6") = py::bool_(version_tuple >= py::tuple(py::make_tuple(1, 6)));

  if (truthy(a["target_path"])) self.attr("target_path") = adjust_path(a["target_path"]);
  self.attr("get_project_yml_file")();
  self.attr("get_target_paths")();
  self.attr("get_macro_path")();
  if (truthy(a["deferral_target_path"])) self.attr("deferral_target_path") = adjust_path(a["deferral_target_path"]);
  if (truthy(a["dbt_profiles_dir"]))
    self.attr("dbt_profiles_dir") = a["dbt_profiles_dir"];
  else
    self.attr("dbt_profiles_dir") = self.attr("get_profiles_dir")();
  if (truthy(a["manifest_req"])) self.attr("mount_manifest")();
  if (truthy(a["catalog_req"])) self.attr("mount_catalog")();
}

py::object get_project_yml_file(py::dict a) {
  py::object self = a["self"];
  py::object path = path_join(self.attr("dbt_root_path"), "dbt_project.yml");
  self.attr("dbt_project_yml") = path_exists(path) ? yaml_load_file(path) : py::none();
  return py::none();
}

py::object get_target_paths(py::dict a) {
  py::object self = a["self"];
  py::object root = self.attr("dbt_root_path");
  py::object default_target = path_join(root, "target");
  if (!py::hasattr(self, "target_path")) {
    py::object environ = os().attr("environ");
    py::object yml = self.attr("dbt_project_yml");
    if (environ.contains("DBT_TARGET_PATH")) {
      self.attr("target_path") = path_join(root, environ["DBT_TARGET_PATH"]);
    } else if (yml.is_none() || !truthy(yml)) {
      self.attr("target_path") = default_target;
    } else if (yml.contains("target-path") &&
               py::object(self.attr("version_tuple")) <= py::tuple(py::make_tuple(1, 6))) {
      py::object value = yml["target-path"];
      int templated = PySequence_Contains(value.ptr(), py::str("{{").ptr());
      if (templated < 0) throw py::error_already_set();
      if (templated)
        raise(PyExc_Exception,
              "Velloquin CLI does not support templated target paths. Please specify target explicitly or use "
              "DBT_TARGET_PATH");
      self.attr("target_path") = path_join(root, value);
    } else {
      self.attr("target_path") = default_target;
    }
  }
  py::object target = self.attr("target_path");
  self.attr("manifest_path") = path_join(target, "manifest.json");
  self.attr("catalog_path") = path_join(target, "catalog.json");
  self.attr("compiled_sql_path") = path_join(target, "compiled");
  self.attr("run_sql_path") = path_join(target, "run");
  self.attr("run_results_path") = path_join(target, "run_results.json");
  return py::none();
}

py::object get_macro_path(py::dict a) {
  py::object self = a["self"];
  py::object root = self.attr("dbt_root_path");
  py::object default_path = path_join(root, "macros");
  py::object yml = self.attr("dbt_project_yml");
  py::object macro_path = default_path;
  if (!yml.is_none() && truthy(yml) && yml.contains("macro-paths")) {
    py::list candidates;
    for (py::handle entry : yml["macro-paths"]) candidates.append(path_join(root, entry));
    macro_path = candidates.contains(default_path) ? default_path : py::object(candidates[py::int_(0)]);
  }
  self.attr("macro_path") = macro_path;
  return macro_path;
}

py::object get_packages_path(py::dict a) {
  py::object self = a["self"];
  py::object root = self.attr("dbt_root_path");
  py::object yml = self.attr("dbt_project_yml");
  py::object packages_path = path_join(root, "dbt_packages");
  if (!yml.is_none() && truthy(yml) && yml.contains("packages-install-path"))
    packages_path = path_join(root, yml["packages-install-path"]);
  self.attr("packages_path") = packages_path;
  return packages_path;
}

// ---------------------------------------------------------------------------
// Profiles

py::object get_profiles_dir(py::dict a) {
  py::object self = a["self"];
  // While a profile patch holds, the project's profiles are its patched copy.
  py::object patched = py::getattr(self, vq::project::kPatchedProfilesDir, py::none());
  if (!patched.is_none()) return patched;
  py::object root = self.attr("dbt_root_path");
  py::object environ = os().attr("environ");
  if (environ.contains("DBT_PROFILES_DIR")) {
    py::object value = environ["DBT_PROFILES_DIR"];
    // dbt takes the variable as given, so a relative value names a directory
    // below the working directory of the dbt run, which is the project root;
    // resolving it there keeps the file read here the file dbt reads. An empty
    // value counts for dbt as unset: it then looks in the working directory and
    // in ~/.dbt, as below.
    if (truthy(value)) return path_join(root, value);
  }
  if (path_exists(path_join(root, "profiles.yml"))) return root;
  py::object home_dbt = path_join(os_path().attr("expanduser")("~"), ".dbt");
  if (path_exists(path_join(home_dbt, "profiles.yml"))) return home_dbt;
  raise(PyExc_Exception, "Could not find profiles.yml file");
}

py::object get_profile_target(py::dict a) {
  py::object self = a["self"];
  py::object document = yaml_load_file(path_join(self.attr("get_profiles_dir")(), "profiles.yml"));
  self.attr("get_project_yml_file")();
  py::object yml = self.attr("dbt_project_yml");
  if (yml.is_none() || !truthy(yml)) raise(PyExc_Exception, "No dbt project yml found");
  py::object profile = document[yml["profile"]];
  py::object target = profile["outputs"][profile["target"]];
  return py::make_tuple(document, target);
}

// The file usually holds credentials and dbt may read it at any moment: it is
// replaced in one rename, keeping its permissions.
py::object update_profile(py::dict a) {
  py::object self = a["self"];
  py::object path = path_join(self.attr("get_profiles_dir")(), "profiles.yml");
  files::replace_file_atomically(
      path, "w",
      [&](py::object f) {
        py::object yaml = yaml_object();
        try {
          yaml.attr("dump")(a["details"], f);
        } catch (py::error_already_set&) {
          reset_dump_state(yaml);
          throw;
        }
      },
      files::Durability::on_disk);
  return py::none();
}

py::object get_db(py::dict a) {
  py::object self = a["self"];
  if (py::hasattr(self, "db") && !truthy(a["force_read"])) return py::none();
  py::object target = self.attr("get_profile_target")()[py::int_(1)];
  if (target.contains("project"))
    self.attr("db") = target["project"];
  else if (target.contains("database"))
    self.attr("db") = target["database"];
  else
    raise(PyExc_Exception, "No database name found in profile target");
  return py::none();
}

// ---------------------------------------------------------------------------
// Artifacts

// mount_manifest and mount_catalog: load `attr` from `path_attr`, running
// `producer` first when the file is missing or a run is forced.
void mount_artifact(py::object self, const char* attr, const char* path_attr, const char* producer, bool read,
                    bool force_read, bool force_run) {
  if (py::hasattr(self, attr) && !force_run && !force_read) return;
  if (force_run || !path_exists(self.attr(path_attr))) self.attr(producer)();
  if (read) {
    self.attr(attr) = globals("load_orjson")(self.attr(path_attr));
  } else if ((force_read || force_run) && py::hasattr(self, attr)) {
    py::delattr(self, attr);
  }
}

py::object mount_manifest(py::dict a) {
  mount_artifact(a["self"], "manifest", "manifest_path", "dbt_parse", truthy(a["read"]), truthy(a["force_read"]),
                 truthy(a["force_run"]));
  return py::none();
}

py::object mount_catalog(py::dict a) {
  mount_artifact(a["self"], "catalog", "catalog_path", "dbt_docs_generate", truthy(a["read"]),
                 truthy(a["force_read"]), truthy(a["force_run"]));
  return py::none();
}

py::object save_catalog(py::dict a) {
  py::object self = a["self"];
  self.attr("mount_catalog")();
  globals("save_orjson")(self.attr("catalog_path"), self.attr("catalog"));
  return py::none();
}

py::object get_run_results(py::dict a) {
  py::object self = a["self"];
  py::object path = self.attr("run_results_path");
  self.attr("run_results") = path_exists(path) ? globals("load_orjson")(path) : py::none();
  return self.attr("run_results");
}

py::object dump_run_results_from_dir(py::dict a) {
  py::object self = a["self"];
  py::object contents = globals("load_orjson")(path_join(a["dir_path"], "run_results.json"));
  self.attr("run_results") = contents;
  globals("save_orjson")(self.attr("run_results_path"), contents);
  return py::none();
}

py::object dbt_docs_generate(py::dict a) {
  py::list command;
  command.append("docs");
  command.append("generate");
  if (!truthy(a["compile"])) command.append("--no-compile");
  return a["self"].attr("run_dbt_command")(command, py::arg("write_json") = true, py::arg("dbt_cache") = true);
}

// ---------------------------------------------------------------------------
// dbt invocation

py::object generate_run_dbt_command(py::dict a) {
  py::object self = a["self"];
  py::object cli_args = a["cli_args"].is_none() ? py::list() : a["cli_args"];
  bool dbt1_5 = truthy(self.attr("dbt1_5"));
  py::list full;
  if (!truthy(a["write_json"])) full.append("--no-write-json");
  full.append("--no-use-colors");
  if (!dbt1_5) full.append("--no-anonymous-usage-stats");
  if (!truthy(a["dbt_cache"])) full.append(dbt1_5 ? "--no-populate-cache" : "--cache-selected-only");
  for (py::handle word : a["command"]) full.append(word);
  for (py::handle word : cli_args) full.append(word);

  py::object first_command;
  for (py::handle word : full) {
    if (!truthy(word.attr("startswith")("-"))) {
      first_command = py::reinterpret_borrow<py::object>(word);
      break;
    }
  }
  // Options alone (`--help`, `--version`) run no dbt command.
  if (!first_command) raise(PyExc_IndexError, "No dbt sub-command given (such as run, build or ls)");

  if (truthy(a["defer"]) && globals("DEFER_ELIGIBLE").contains(first_command)) {
    py::object deferral = attr_or_none(self, "deferral_target_path");
    if (!truthy(deferral)) raise(PyExc_Exception, "No deferral target path specified");
    full.append("--defer");
    full.append("--state");
    full.append(deferral);
  }
  py::object target = attr_or_none(self, "target_path");
  if (!globals("NOT_TARGET_ELIGIBLE").contains(first_command) && truthy(target)) {
    full.append("--target-path");
    full.append(target);
  }
  return full;
}

py::object run_dbt_command(py::dict a) {
  py::object self = a["self"];
  py::object full =
      self.attr("generate_run_dbt_command")(a["command"], a["cli_args"], a["write_json"], a["dbt_cache"], a["defer"]);
  py::tuple outcome = with_context(globals("suppress_stdout")(), [&]() -> py::tuple {
    if (truthy(self.attr("dbt1_5")) && !truthy(a["force_terminal"])) {
      py::tuple r = self.attr("dbt_runner")(full, py::arg("use_manifest_obj") = a["use_manifest_obj"]);
      return py::make_tuple(r[0], r[1], r[2]);
    }
    return self.attr("dbt_cli")(full);
  });
  py::object stderr_text = outcome[1];
  py::object success = outcome[2];
  if (py::len(stderr_text) > 0) success = py::bool_(false);
  return py::make_tuple(outcome[0], stderr_text, success);
}

// dbt refuses some runs before it writes a line (a profiles directory that
// does not exist, a flag value it does not know) and leaves the reason only
// on its result: it then goes to the standard-error text, so that a failed
// run always says why. A reason dbt has already written is not repeated.
py::object with_failure_reason(py::object out, py::object err, py::handle result) {
  py::object exception = py::getattr(result, "exception", py::none());
  if (truthy(result.attr("success")) || exception.is_none()) return err;
  py::str reason(exception);
  if (py::len(reason) == 0) reason = py::str(py::type::of(exception).attr("__name__"));
  if (out.contains(reason) || err.contains(reason)) return err;
  if (py::len(err) > 0 && !truthy(err.attr("endswith")("\n"))) err = err + py::str("\n");
  return err + reason;
}

// The in-process run: in the project root, with dbt's two environment variables
// set for the call and both standard streams captured. Everything changed is put
// back on every path: environment, then streams, then working directory.
py::object dbt_runner(py::dict a) {
  py::object self = a["self"];
  py::object command = a["command"];
  bool use_manifest_obj = truthy(a["use_manifest_obj"]);
  return with_context(globals("cd")(self.attr("dbt_root_path")), [&]() -> py::object {
    py::object runner_type = import_module("dbt.cli.main").attr("dbtRunner");
    vq::project::prepare_in_process_dbt(self);
    py::object runner = use_manifest_obj && py::hasattr(self, "manifest_obj")
                            ? runner_type(py::arg("manifest") = self.attr("manifest_obj"))
                            : runner_type();
    py::module_ io = import_module("io");
    py::object stdout_buffer = io.attr("StringIO")();
    py::object stderr_buffer = io.attr("StringIO")();
    py::module_ sys = import_module("sys");
    py::object orig_stdout = sys.attr("stdout");
    py::object orig_stderr = sys.attr("stderr");
    sys.attr("stdout") = stdout_buffer;
    sys.attr("stderr") = stderr_buffer;
    return with_cleanup(
        [&]() -> py::object {
          py::object environ = os().attr("environ");
          py::object previous_profiles_dir = environ.attr("get")("DBT_PROFILES_DIR");
          py::object previous_target_path = environ.attr("get")("DBT_TARGET_PATH");
          py::object result = with_cleanup(
              [&] {
                environ["DBT_PROFILES_DIR"] = self.attr("dbt_profiles_dir");
                environ["DBT_TARGET_PATH"] = self.attr("target_path");
                return runner.attr("invoke")(command, py::arg("send_anonymous_usage_stats") = false);
              },
              [&] {
                environ.attr("pop")("DBT_PROFILES_DIR", py::none());
                environ.attr("pop")("DBT_TARGET_PATH", py::none());
                if (truthy(previous_profiles_dir)) environ["DBT_PROFILES_DIR"] = previous_profiles_dir;
                if (truthy(previous_target_path)) environ["DBT_TARGET_PATH"] = previous_target_path;
              });
          // dbt ends a run that an interrupt reaches (cancelling its warehouse
          // queries) and returns the interrupt as the run's failure: it is passed
          // on, so that the tool stops too instead of going on to its next step.
          py::object exception = py::getattr(result, "exception", py::none());
          if (!exception.is_none() && py::isinstance(exception, builtin("KeyboardInterrupt"))) raise_object(exception);
          py::object out = stdout_buffer.attr("getvalue")();
          py::object err = with_failure_reason(out, stderr_buffer.attr("getvalue")(), result);
          return py::make_tuple(out, err, result.attr("success"), result.attr("result"));
        },
        [&] {
          sys.attr("stdout") = orig_stdout;
          sys.attr("stderr") = orig_stderr;
        });
  });
}

// The `dbt` program of the environment the tool runs in: the one beside the
// running interpreter, found also when that environment is not activated; the
// search path of the child's environment only when there is none there.
py::object dbt_program() {
  py::object beside = path_join(os_path().attr("dirname")(import_module("sys").attr("executable")), "dbt");
  py::module_ osm = os();
  if (truthy(os_path().attr("isfile")(beside)) && truthy(osm.attr("access")(beside, osm.attr("X_OK")))) return beside;
  return py::str("dbt");
}

// The step of a child process between fork and exec that has the kernel kill
// it when the tool (the process `parent`) ends, however the tool ends: killed,
// crashed, or killed with its process group, which the child is not part of.
// And the child takes SIGINT, by which the tool cancels it, also when the tool
// itself was started with interrupts ignored (a background job). Only calls
// that are safe in a child just forked from a process with threads.
py::cpp_function end_with_parent(pid_t parent) {
  return py::cpp_function([parent] {
    signal(SIGINT, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);  // the tool has ended already
  });
}

// Seconds a dbt child has to stop after a signal was handed on to it.
constexpr double kChildStopSeconds = 10.0;

// Wait for the dbt child and collect its (stdout, stderr). SIGINT, SIGTERM or
// SIGHUP to the tool meanwhile reaches the child as SIGINT, dbt's interrupt,
// on which dbt cancels its warehouse queries and stops; it has
// kChildStopSeconds for that (a second signal: none) before it is killed. Once
// it is gone the tool takes the signal itself, as it would have without a
// child. The child never outlives the tool's wait, whatever ends it.
py::object wait_for_child(py::object child) {
  py::module_ signal = import_module("signal");
  py::module_ time = import_module("time");
  py::object timeout_expired = import_module("subprocess").attr("TimeoutExpired");
  py::list received;
  py::object first_received_at = py::none();
  py::dict previous;
  // Handlers can be set only on the main thread; a signal the tool ignores stays ignored.
  if (import_module("threading").attr("current_thread")().is(import_module("threading").attr("main_thread")())) {
    py::object interrupt = signal.attr("SIGINT");
    py::cpp_function hand_on([child, received, interrupt](py::object signum, py::object) mutable {
      received.append(signum);
      if (child.attr("poll")().is_none()) child.attr("send_signal")(interrupt);
    });
    for (const char* name : {"SIGINT", "SIGTERM", "SIGHUP"}) {
      py::object signum = signal.attr(name);
      py::object handler = signal.attr("getsignal")(signum);
      if (handler.is(signal.attr("SIG_IGN")) || handler.is_none()) continue;
      previous[signum] = signal.attr("signal")(signum, hand_on);
    }
  }
  py::object outcome = with_cleanup(
      [&]() -> py::object {
        while (true) {
          try {
            return child.attr("communicate")(py::arg("timeout") = 0.2);
          } catch (py::error_already_set& e) {
            if (!e.matches(timeout_expired)) throw;
          }
          if (py::len(received) == 0) continue;
          if (first_received_at.is_none()) first_received_at = time.attr("monotonic")();
          py::object waited = time.attr("monotonic")() - first_received_at;
          if (py::len(received) > 1 || waited.cast<double>() > kChildStopSeconds) child.attr("kill")();
        }
      },
      [&] {
        if (child.attr("poll")().is_none()) {
          child.attr("kill")();
          child.attr("wait")();
        }
        for (auto [signum, handler] : previous) signal.attr("signal")(signum, handler);
      });
  if (py::len(received) > 0) signal.attr("raise_signal")(received[0]);
  return outcome;
}

py::object dbt_cli(py::dict a) {
  py::object self = a["self"];
  py::list argv;
  argv.append(dbt_program());
  for (py::handle word : a["command"]) argv.append(word);
  py::dict env(os().attr("environ"));
  env["DBT_PROFILES_DIR"] = self.attr("dbt_profiles_dir");
  env["DBT_TARGET_PATH"] = self.attr("target_path");
  py::module_ subprocess = import_module("subprocess");
  // In a process group of its own: an interrupt typed at the terminal reaches
  // the tool alone, which hands it on once. And it ends with the tool.
  py::object child = subprocess.attr("Popen")(
      argv, py::arg("stdout") = subprocess.attr("PIPE"), py::arg("stderr") = subprocess.attr("PIPE"),
      py::arg("text") = true, py::arg("cwd") = self.attr("dbt_root_path"), py::arg("env") = env,
      py::arg("process_group") = 0, py::arg("preexec_fn") = end_with_parent(getpid()));
  auto [out, err] = unpack<2>(wait_for_child(child));
  // A run counts as failed when dbt reports an error in its output, writes to
  // standard error, or exits with a non-zero status.
  bool marker = truthy(globals("DBTError").attr("has_dbt_error")(out));
  bool success = !marker && !truthy(err) && py::cast<long>(child.attr("returncode")) == 0;
  return py::make_tuple(out, err, py::bool_(success));
}

py::object dbt_parse(py::dict a) {
  py::object self = a["self"];
  if (!truthy(self.attr("dbt1_5"))) {
    py::list command;
    command.append("parse");
    command.append("--write-manifest");
    return self.attr("run_dbt_command")(command, py::arg("write_json") = true);
  }
  py::list parse;
  parse.append("parse");
  py::object full = self.attr("generate_run_dbt_command")(parse, py::arg("write_json") = true);
  py::tuple r = with_context(globals("suppress_stdout")(),
                             [&]() -> py::tuple { return self.attr("dbt_runner")(full); });
  if (truthy(r[2])) self.attr("manifest_obj") = r[3];
  return py::make_tuple(r[0], r[1], r[2]);
}

// ---------------------------------------------------------------------------
// Model graph, node selection and relation names

py::object build_model_graph(py::dict a) {
  py::object self = a["self"];
  if (py::hasattr(self, "model_graph") && !truthy(a["rebuild"])) return py::none();
  self.attr("mount_manifest")();
  py::object parent_map = self.attr("manifest")["parent_map"];

  // Nodes enter in the order they are first met (each key, then its parents);
  // edges run from a node to what it depends on.
  py::list nodes;
  py::list edges;
  for (py::handle item : parent_map.attr("items")()) {
    py::object key = item[py::int_(0)];
    nodes.append(key);
    for (py::handle parent : item[py::int_(1)]) {
      nodes.append(parent);
      edges.append(py::make_tuple(key, parent));
    }
  }
  py::object graph = import_module("networkx").attr("DiGraph")();
  graph.attr("add_nodes_from")(nodes);
  graph.attr("add_edges_from")(edges);

  bool include_sources = truthy(a["include_sources"]);
  py::tuple kept_prefixes = include_sources
                                ? py::tuple(py::make_tuple("model.", "analysis", "snapshot", "source.", "seed."))
                                : py::tuple(py::make_tuple("model.", "analysis", "snapshot"));
  py::list to_drop;
  for (py::handle node : graph.attr("nodes")) {
    if (!truthy(node.attr("startswith")(kept_prefixes))) to_drop.append(node);
  }
  py::object reconnect = globals("remove_node_and_reconnect");
  for (py::handle node : to_drop) graph = reconnect(graph, node);
  self.attr("model_graph") = graph;
  return py::none();
}

py::object get_ancestors_and_descendants(py::dict a) {
  py::object self = a["self"];
  self.attr("build_model_graph")(py::arg("include_sources") = false);
  py::object add_parents = globals("add_parents");
  py::object graph = self.attr("model_graph");
  py::list start;
  start.append(py::list());
  py::object upstream = add_parents(graph, py::arg("cur_outs") = start, py::arg("node_list") = a["node_ids"],
                                    py::arg("depth_increases") = py::list(py::make_tuple(a["predecessor_depth"])),
                                    py::arg("exclude_sources") = py::list(py::make_tuple(true)))[py::int_(0)];
  py::list carried;
  carried.append(upstream);
  return add_parents(graph.attr("reverse")(), py::arg("cur_outs") = carried, py::arg("node_list") = a["node_ids"],
                     py::arg("depth_increases") = py::list(py::make_tuple(a["successor_depth"])),
                     py::arg("exclude_sources") = py::list(py::make_tuple(true)))[py::int_(0)];
}

py::object get_node_list(py::dict a) {
  py::object self = a["self"];
  py::object node_ids = a["node_ids"];
  if (node_ids.is_none() || !truthy(node_ids)) return py::list(self.attr("manifest")["nodes"].attr("keys")());
  if (py::len(node_ids) == 1) return node_ids;
  return self.attr("get_ancestors_and_descendants")(node_ids, a["predecessor_depth"], a["successor_depth"]);
}

py::object get_relation_name(py::dict a) {
  py::object self = a["self"];
  py::object node_id = a["node_id"];
  self.attr("mount_manifest")();
  py::object manifest = self.attr("manifest");
  bool is_source = truthy(node_id.attr("startswith")("source."));
  py::object record = manifest[is_source ? "sources" : "nodes"].attr("get")(node_id);
  if (record.is_none() || !truthy(record)) return py::none();
  py::object relation_name = record.attr("get")("relation_name");
  if (!relation_name.is_none()) return relation_name;
  py::object parts[3] = {record.attr("get")("database"), record.attr("get")("schema"), record.attr("get")("name")};
  for (auto& p : parts)
    if (p.is_none()) return py::none();
  py::object alias = record.attr("get")("alias");
  if (!alias.is_none()) parts[2] = alias;
  py::object dialect = self.attr("dialect");
  bool quoted = dialect.equal(py::str("bigquery")) || dialect.equal(py::str("databricks"));
  py::list texts;
  for (auto& p : parts) {
    py::str text(p);
    texts.append(quoted ? py::str("`") + text + py::str("`") : text);
  }
  return py::str(".").attr("join")(texts);
}

// ---------------------------------------------------------------------------
// Compilation and compiled SQL

py::object dbt_compile(py::dict a) {
  py::object self = a["self"];
  py::list command;
  command.append("compile");
  if (truthy(a["prevent_recursion"])) command.append("-f");
  py::object node_ids = a["node_ids"];
  if (!node_ids.is_none() && truthy(node_ids)) {
    py::object selected = self.attr("get_node_list")(node_ids, a["predecessor_depth"], a["successor_depth"]);
    // Ids that the model graph does not hold (sources, seeds) drop out of a
    // selection of several; with none left, "-s" would take the next flag
    // for a selector. dbt then gets the ids asked for, and compiles what of
    // them it can.
    if (py::len(selected) == 0) selected = node_ids;
    command.append("-s");
    for (py::handle node_id : selected) command.append(selection_name(node_id));
  }
  py::object result = self.attr("run_dbt_command")(command, py::arg("write_json") = a["write_json"],
                                                    py::arg("dbt_cache") = a["dbt_cache"], py::arg("defer") = a["defer"]);
  if (truthy(a["update_manifest"])) self.attr("mount_manifest")(py::arg("force_read") = true);
  return result;
}

// `msg` is Python text, so that an id that is not valid UTF-8 (a name taken from
// the command line with surrogate escapes) still gets its record.
py::object not_found_record(py::handle self, py::handle node_id, const py::object& msg) {
  return globals("VelloquinCliError")(
      py::arg("node_id") = node_id, py::arg("type") = globals("VelloquinErrorType").attr("FILE_NOT_FOUND"),
      py::arg("msg") = msg, py::arg("dialect") = self.attr("dialect"));
}

// Where dbt writes a node's compiled and run SQL, below the package's
// directory: at the node's file path when the node is its file (a model), and
// in a directory of that name when the file holds several nodes (the tests of
// a properties file: models/schema.yml/not_null_orders_id.sql).
py::object written_path(py::handle node) {
  py::object file = node["original_file_path"];
  py::object path = node.attr("get")("path");
  if (path.is_none()) return file;
  py::object basename = os_path().attr("basename");
  if (basename(path).equal(basename(file))) return file;
  return os_path().attr("join")(file, path);
}

py::object get_compiled_sql_path(py::dict a) {
  py::object self = a["self"];
  py::object node_id = a["node_id"];
  py::object errors = a["errors"].is_none() ? py::list() : a["errors"];
  self.attr("mount_manifest")(py::arg("force_read") = a["force_read"]);
  py::object manifest = self.attr("manifest");
  py::object nodes = manifest["nodes"];
  py::object node = py::none();
  if (nodes.contains(node_id)) {
    node = nodes[node_id];
  } else {
    py::object disabled = manifest.attr("get")("disabled");
    if (!disabled.is_none() && disabled.contains(node_id) && py::len(disabled[node_id]) > 0)
      node = disabled[node_id][py::int_(0)];
  }
  if (node.is_none()) {
    errors.attr("append")(
        not_found_record(self, node_id, py::str("Node not found: ") + py::str(node_name(node_id))));
    return py::none();
  }
  py::object root = self.attr(truthy(a["get_run_sql"]) ? "run_sql_path" : "compiled_sql_path");
  return path_join(root, node_id.attr("split")(".")[py::int_(1)], written_path(node));
}

py::object get_compiled_sql(py::dict a) {
  py::object self = a["self"];
  py::object node_id = a["node_id"];
  py::object errors = a["errors"].is_none() ? py::list() : a["errors"];
  bool run_sql = truthy(a["get_run_sql"]);
  bool defer = truthy(a["defer"]);
  py::object path = self.attr("get_compiled_sql_path")(node_id, a["force_read"], errors, a["get_run_sql"]);
  if (path.is_none()) return py::none();
  py::object compiled = py::none();  // the compile run here, if one was
  bool reading = false;               // past producing the file, at reading it
  try {
    bool missing = false;
    if (!path_exists(path) || defer) {
      if (run_sql) {
        self.attr("generate_run_sql_files")();
      } else if (truthy(a["run_if_necessary"])) {
        py::list one;
        one.append(node_id);
        compiled = vq::project::keep_run_results(self, [&] {
          return self.attr("dbt_compile")(one, py::arg("write_json") = true, py::arg("dbt_cache") = false,
                                          py::arg("update_manifest") = defer, py::arg("defer") = defer);
        });
      } else {
        missing = true;
      }
    }
    reading = true;
    if (!missing) return files::read_text(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) {
      // A path that is there but no file to read (a directory, a file the
      // caller may not read) is this node's failure, not the whole batch's.
      if (!reading || !e.matches(PyExc_OSError)) throw;
      errors.attr("append")(not_found_record(
          self, node_id,
          py::str("{} SQL of {} could not be read: {}").format(run_sql ? "Run" : "Compiled", node_name(node_id),
                                                              e.value())));
      return py::none();
    }
  }
  py::object msg =
      py::str(run_sql ? "Run SQL not found for " : "Compiled SQL not found for ") + py::str(node_name(node_id));
  // A compile that failed says why in dbt's own words.
  if (!compiled.is_none() && !truthy(compiled[py::int_(2)])) {
    py::object why = globals("DBTError").attr("extract_dbt_error")(compiled[py::int_(0)]);
    if (!truthy(why)) why = py::str(compiled[py::int_(1)]).attr("strip")();
    if (truthy(why)) msg = msg + py::str(": dbt compile failed: ") + why;
  }
  errors.attr("append")(not_found_record(self, node_id, msg));
  return py::none();
}

// ---------------------------------------------------------------------------
// Pickling: the instance dictionary without what cannot cross a process.

py::dict picklable_state(py::object self) {
  py::dict state(self.attr("__dict__").attr("copy")());
  for (const char* name : kNotPickled)
    if (state.contains(name)) state.attr("pop")(name);
  return state;
}

// ---------------------------------------------------------------------------
// DBTArgs

py::object define_dbt_args(py::module_& m, const Typing& t) {
  py::module_ dataclasses = import_module("dataclasses");
  py::object field = dataclasses.attr("field");
  py::object optional_str = t.Optional[t.str];
  py::list fields;
  fields.append(py::make_tuple("profiles_dir", t.str));
  fields.append(py::make_tuple("project_dir", t.str));
  fields.append(py::make_tuple("profile", optional_str, field(py::arg("default") = py::none())));
  fields.append(py::make_tuple("target", optional_str, field(py::arg("default") = py::none())));
  fields.append(py::make_tuple("vars", t.Dict[py::make_tuple(t.str, t.Any)],
                               field(py::arg("default_factory") = builtin("dict"))));
  fields.append(py::make_tuple("threads", t.Optional[t.int_], field(py::arg("default") = py::none())));

  py::object cls = dataclasses.attr("make_dataclass")("DBTArgs", fields, py::arg("frozen") = true,
                                                      py::arg("module") = globals.name());
  def_method(
      cls, "to_namespace",
      [](py::dict a) -> py::object {
        py::dict values = import_module("dataclasses").attr("asdict")(a["self"]);
        return import_module("argparse").attr("Namespace")(**values);
      },
      {});
  m.attr("DBTArgs") = cls;
  return cls;
}

// ---------------------------------------------------------------------------
// The class

void define_project(py::module_& m, const Typing& t) {
  py::class_<Project> cls_(m, "DBTProject", py::dynamic_attr());
  cls_.def(py::init<>());
  cls_.def(py::pickle([](py::object self) { return picklable_state(self); },
                      [](py::dict state) { return std::make_pair(Project{}, state); }));
  // The old pickle protocols would otherwise allocate the instance the wrong way.
  reduce_through_state(cls_);
  py::object cls = cls_;

  py::object opt_str = t.Optional[t.str];
  py::object opt_int = t.Optional[t.int_];
  py::object list_str = t.List[t.str];
  py::object opt_list_str = t.Optional[list_str];
  py::object errors_t = t.List[py::str("VelloquinCliError")];
  py::object none = py::none();
  py::object false_ = py::bool_(false);
  py::object true_ = py::bool_(true);

  // Declared instance attributes: annotations only, no class value, so each is
  // absent on an instance until an operation sets it.
  py::dict annotations;
  annotations["compiled_sql_path"] = t.str;
  annotations["run_sql_path"] = t.str;
  annotations["manifest_path"] = t.str;
  annotations["catalog_path"] = t.str;
  annotations["run_results_path"] = t.str;
  annotations["target_path"] = opt_str;
  annotations["deferral_target_path"] = opt_str;
  annotations["macro_path"] = t.str;
  annotations["manifest"] = t.Dict[py::make_tuple(t.str, t.Any)];
  annotations["manifest_obj"] = t.Any;
  annotations["model_graph"] = py::str("nx.DiGraph");
  annotations["catalog"] = t.Dict[py::make_tuple(t.str, t.Any)];
  annotations["run_results"] = t.Dict[py::make_tuple(t.str, t.Any)];
  annotations["profile_name"] = t.str;
  annotations["dbt_project_yml"] = t.Optional[t.Dict[py::make_tuple(t.str, t.Any)]];
  annotations["dbt1_5"] = t.bool_;
  annotations["dbt1_6"] = t.bool_;
  annotations["version_tuple"] = t.Tuple[py::make_tuple(t.int_, py::ellipsis())];
  annotations["max_threads"] = t.int_;
  annotations["db"] = t.str;
  cls.attr("__annotations__") = annotations;
  cls.attr("max_threads") = 4;

  def_python_init(
      cls, m,
      {arg("self"), ann("dbt_root_path", t.str), ann("dialect", py::str("DBTDialect")),
       ann("version", py::str("DBTVersion")), ann("target_path", opt_str, none),
       ann("deferral_target_path", opt_str, none), ann("manifest_req", t.bool_, false_),
       ann("catalog_req", t.bool_, false_), ann("dbt_profiles_dir", opt_str, none), varkw("kwargs")},
      init_project);

  def_method(cls, "mount_manifest", mount_manifest,
             {arg("read", true_), arg("force_read", false_), arg("force_run", false_)});
  def_method(cls, "build_model_graph", build_model_graph,
             {ann("include_sources", t.bool_, false_), arg("rebuild", false_)});
  def_method(cls, "get_ancestors_and_descendants", get_ancestors_and_descendants,
             {ann("node_ids", list_str), ann("predecessor_depth", opt_int), ann("successor_depth", opt_int)});
  def_method(cls, "get_relation_name", get_relation_name, {ann("node_id", t.str)});
  def_method(cls, "mount_catalog", mount_catalog,
             {arg("read", true_), arg("force_run", false_), arg("force_read", false_)});
  def_method(cls, "save_catalog", save_catalog, {});
  def_method(cls, "get_project_yml_file", get_project_yml_file, {});
  def_method(cls, "get_target_paths", get_target_paths, {});
  def_method(cls, "get_macro_path", get_macro_path, {});
  def_method(cls, "get_packages_path", get_packages_path, {});
  def_method(cls, "dbt_runner", dbt_runner, {ann("command", list_str), arg("use_manifest_obj", false_)});
  def_method(cls, "dbt_cli", dbt_cli, {ann("command", list_str)});
  def_method(cls, "generate_run_dbt_command", generate_run_dbt_command,
             {ann("command", list_str), ann("cli_args", opt_list_str, none), ann("write_json", t.bool_, false_),
              ann("dbt_cache", t.bool_, false_), arg("defer", false_)});
  def_method(cls, "run_dbt_command", run_dbt_command,
             {ann("command", list_str), ann("cli_args", opt_list_str, none), ann("write_json", t.bool_, false_),
              ann("dbt_cache", t.bool_, false_), ann("use_manifest_obj", t.bool_, false_),
              ann("defer", t.bool_, false_), arg("force_terminal", false_)});
  def_method(cls, "dbt_parse", dbt_parse, {});
  def_method(cls, "get_node_list", get_node_list,
             {ann("node_ids", opt_list_str), ann("predecessor_depth", opt_int), ann("successor_depth", opt_int)});
  def_method(cls, "dbt_compile", dbt_compile,
             {ann("node_ids", opt_list_str), ann("write_json", t.bool_, true_), ann("dbt_cache", t.bool_, false_),
              ann("predecessor_depth", opt_int, py::int_(0)), ann("successor_depth", opt_int, py::int_(0)),
              arg("update_manifest", false_), arg("prevent_recursion", true_), arg("defer", false_)});
  def_method(cls, "dbt_docs_generate", dbt_docs_generate, {arg("compile", false_)});
  // `errors` defaults to None: a call that passes no list gets a fresh one.
  def_method(cls, "get_compiled_sql_path", get_compiled_sql_path,
             {ann("node_id", t.str), ann("force_read", t.bool_, false_), ann("errors", t.Optional[errors_t], none),
              ann("get_run_sql", t.bool_, false_)});
  def_method(cls, "get_compiled_sql", get_compiled_sql,
             {ann("node_id", t.str), ann("force_read", t.bool_, false_), ann("errors", t.Optional[errors_t], none),
              ann("get_run_sql", t.bool_, false_), ann("defer", t.bool_, false_),
              ann("run_if_necessary", t.bool_, true_)});
  def_method(cls, "get_run_results", get_run_results, {});
  def_method(cls, "dump_run_results_from_dir", dump_run_results_from_dir, {ann("dir_path", t.str)});
  def_method(cls, "get_profiles_dir", get_profiles_dir, {});
  def_method(cls, "get_profile_target", get_profile_target, {});
  def_method(cls, "update_profile", update_profile, {ann("details", t.Dict[py::make_tuple(t.str, t.Any)])});
  vq::project::add_connection_methods(cls);
  vq::project::add_patch_methods(cls);
  vq::project::add_run_sql_methods(cls);
  def_method(cls, "get_db", get_db, {arg("force_read", false_)});
}

}  // namespace vq::cli_project

VQ_MODULE("velloquin.cli.project") {
  namespace py = pybind11;
  using namespace vq::cli_project;
  vq::import_names(m, "velloquin.cli.dbt.commands", {"DEFER_ELIGIBLE", "NOT_TARGET_ELIGIBLE"});
  vq::import_names(m, "velloquin.cli.dbt.dialect", {"DBTDialect"});
  vq::import_names(m, "velloquin.cli.dbt.errors", {"DBTError"});
  vq::import_names(m, "velloquin.cli.dbt.profile_helpers", {"SCHEMA_HELPER"});
  vq::import_names(m, "velloquin.cli.lib.errors", {"VelloquinCliError", "VelloquinErrorType"});
  vq::import_names(m, "velloquin.cli.utils.files_and_directories", {"adjust_path", "cd", "load_orjson", "save_orjson"});
  vq::import_names(m, "velloquin.cli.utils.functions", {"suppress_stdout"});
  vq::import_names(m, "velloquin.cli.utils.graphs", {"add_parents", "remove_node_and_reconnect"});
  vq::import_names(m, "velloquin.cli.utils.packages", {"fix_imports", "reverse_fix_imports"});

  const vq::Typing& t = vq::typing();
  define_dbt_args(m, t);
  define_project(m, t);

  // `yaml` is made when first asked for, so that importing this module does
  // not import ruamel.yaml.
  m.attr("__getattr__") = py::cpp_function(
      [](py::str name) -> py::object {
        if (name.equal(py::str("yaml"))) return yaml_object();
        PyErr_SetObject(PyExc_AttributeError,
                        py::str("module '{}' has no attribute '{}'").format(globals.name(), name).ptr());
        throw py::error_already_set();
      },
      py::arg("name"));
}
