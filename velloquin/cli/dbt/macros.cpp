// The macro runner: the tool's own SQL reaches the warehouse as a temporary dbt
// macro run with "run-operation".
#include "velloquin/cli/dbt/macros.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "extension/idioms.hpp"
#include "velloquin/cli/utils/files_and_directories.hpp"

namespace vq::cli_dbt_macros {
namespace py = pybind11;
namespace files = vq::cli_utils_files_and_directories;

const Globals globals{"velloquin.cli.dbt.macros"};

bool runs_from_manifest = false;

void start_runs_from_manifest() { runs_from_manifest = true; }

// The digits that tell one call's macro and files apart: the nanosecond clock,
// then the process id and a random part, so that calls in several processes (the
// preview pool) never meet on one name even within one clock tick.
std::string unique_stamp() {
  py::object nanoseconds = import_module("time").attr("time_ns")();
  long long pid = import_module("os").attr("getpid")().cast<long long>();
  long long random_part = import_module("secrets").attr("randbelow")(1000000).cast<long long>();
  char tail[32];
  std::snprintf(tail, sizeof tail, "%07lld%06lld", pid % 10000000, random_part);
  return py::str(nanoseconds).cast<std::string>() + tail;
}

// `text` as the body of a Jinja string literal between `quote` characters:
// every character outside printable ASCII and every backslash as an escape that
// Jinja decodes back, and the quote escaped. Jinja takes the literal's value as
// it is, so nothing inside it is rendered.
std::string jinja_string_body(py::handle text, const char* quote) {
  py::object escaped = text.attr("encode")("unicode_escape").attr("decode")("ascii");
  return escaped.attr("replace")(quote, std::string("\\") + quote).cast<std::string>();
}

// Fill the preview template in one pass over the template itself: the compiled
// SQL goes in as a string literal that the macro outputs unrendered, and
// placeholder texts inside the SQL or the path are never substituted again.
std::string fill_literal(py::handle tmpl, py::handle contents, py::handle macro_name, py::object save_path) {
  py::dict values;
  values["<macro_name>"] = macro_name;
  values["<macro_contents>"] = py::str("{{ \"" + jinja_string_body(contents, "\"") + "\" }}");
  if (!save_path.is_none()) values["<save_path>"] = py::str(jinja_string_body(save_path, "'"));
  py::cpp_function pick([values](py::object match) -> py::object {
    py::object key = match.attr("group")(0);
    return values.contains(key) ? values[key] : key;
  });
  return import_module("re").attr("sub")("<macro_name>|<macro_contents>|<save_path>", pick, tmpl).cast<std::string>();
}

// Fill a template whose contents are the tool's own Jinja: plain replacements,
// contents first, so placeholders in the contents are filled too.
std::string fill_jinja(py::handle tmpl, py::handle contents, py::handle macro_name, py::object save_path) {
  py::object text = tmpl.attr("replace")("<macro_contents>", contents).attr("replace")("<macro_name>", macro_name);
  if (!save_path.is_none()) text = text.attr("replace")("<save_path>", save_path);
  return text.cast<std::string>();
}

void remove_if_exists(py::handle path) {
  py::module_ os = import_module("os");
  if (truthy(os.attr("path").attr("exists")(path))) os.attr("remove")(path);
}

// ---------------------------------------------------------------------------
// Temporary files that outlive their run

// The files of this process's macro run in progress (its macro and its result
// file), in storage that a signal handler may read: a handler that ends the
// process removes them with calls that are safe at any moment.
struct LiveFile {
  std::atomic<bool> set{false};
  char path[4096];
};
LiveFile live_files[4];

// Notes `path` as a file of the run in progress, before it is written; the
// slot taken, or -1 when the path does not fit (the file then goes only with
// the run's own clean-up or a later run's).
int track(py::handle path) {
  std::string bytes = import_module("os").attr("fsencode")(path).cast<std::string>();
  if (bytes.size() >= sizeof(LiveFile::path)) return -1;
  for (int i = 0; i < static_cast<int>(std::size(live_files)); ++i) {
    LiveFile& f = live_files[i];
    if (f.set.load()) continue;
    std::memcpy(f.path, bytes.c_str(), bytes.size() + 1);
    f.set.store(true);
    return i;
  }
  return -1;
}

void untrack(int slot) {
  if (slot >= 0) live_files[slot].set.store(false);
}

extern "C" void remove_live_files_and_exit(int signum) {
  for (LiveFile& f : live_files)
    if (f.set.load()) unlink(f.path);
  _exit(128 + signum);
}

// A temporary file name of the macro runner: a prefix, "_", the stamp
// (unique_stamp: clock digits, then seven digits of the writing process's id and
// six random ones) and the file's ending.
constexpr const char* kLeftoverPattern = R"([A-Za-z_]+_(\d{26,})\.(?:velloquin\.sql|json))";

bool process_alive(long pid) {
  if (pid <= 0) return false;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // alive, of another user
}

// Removes the runner's temporary files in `dir` whose writing process has ended.
void remove_orphans_in(py::handle dir) {
  py::module_ os = import_module("os");
  py::object names;
  try {
    names = os.attr("listdir")(dir);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_OSError)) return;  // no directory yet: nothing left there
    throw;
  }
  py::object pattern = import_module("re").attr("compile")(kLeftoverPattern);
  for (py::handle name : names) {
    py::object match = pattern.attr("fullmatch")(name);
    if (match.is_none()) continue;
    std::string stamp = match.attr("group")(1).cast<std::string>();
    long pid = std::stol(stamp.substr(stamp.size() - 13, 7));
    if (process_alive(pid)) continue;
    try {
      os.attr("remove")(path_join(dir, name));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileNotFoundError)) throw;  // another run removed it first
    }
  }
}

// The directories where the runner puts its temporary files for `proj`: its
// macro directory and its target directory (where every caller saves results).
std::vector<py::object> temporary_dirs(py::handle proj) {
  py::object adjust_path = globals("adjust_path");
  std::vector<py::object> dirs;
  dirs.push_back(adjust_path(path_join(proj.attr("dbt_root_path"), proj.attr("macro_path"))));
  py::object target = py::getattr(proj, "target_path", py::none());
  if (truthy(target)) dirs.push_back(adjust_path(path_join(proj.attr("dbt_root_path"), target)));
  return dirs;
}

void remove_orphans(py::handle proj) {
  static std::set<std::string> done;
  for (const py::object& dir : temporary_dirs(proj)) {
    std::string key = py::str(dir).cast<std::string>();
    if (done.count(key)) continue;
    remove_orphans_in(dir);
    done.insert(key);
  }
}

// The manifest's lookups of macros by name and by package are built when first
// asked for; forgetting them makes dbt build them again from its macros.
void forget_macro_lookups(py::handle manifest) {
  manifest.attr("_macros_by_name") = py::none();
  manifest.attr("_macros_by_package") = py::none();
}

// The macro node that dbt's parser records for `text`, the file `macro_file`
// of the project, when it is one macro block named `macro_name`: under the root
// project's package, with the block as its SQL. None otherwise, and with a dbt
// that lacks the parts used here (dbt then parses the project and judges the
// file itself).
py::object macro_node(py::handle proj, py::handle manifest, py::handle macro_name, const std::string& text,
                      py::handle macro_file) {
  py::object extract, macro_cls, node_types, package;
  try {
    extract = import_module("dbt_common.clients.jinja").attr("extract_toplevel_blocks");
    macro_cls = import_module("dbt.contracts.graph.nodes").attr("Macro");
    node_types = import_module("dbt.node_types").attr("NodeType");
    package = manifest.attr("metadata").attr("project_name");
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return py::none();
    throw;
  }
  py::set allowed;
  allowed.add(py::str("macro"));
  py::list blocks;
  try {
    blocks = extract(py::str(text), py::arg("allowed_blocks") = allowed, py::arg("collect_raw_data") = false);
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    return py::none();  // dbt reports the faulty macro itself when it parses the file
  }
  if (blocks.size() != 1 || package.is_none()) return py::none();
  py::object block = blocks[0];
  if (!py::object(block.attr("block_type_name")).equal(py::str("macro")) ||
      !py::object(block.attr("block_name")).equal(macro_name))
    return py::none();
  py::object path = import_module("os").attr("path").attr("relpath")(macro_file, proj.attr("dbt_root_path"));
  return macro_cls(py::arg("name") = macro_name, py::arg("resource_type") = node_types.attr("Macro"),
                   py::arg("package_name") = package, py::arg("path") = path, py::arg("original_file_path") = path,
                   py::arg("unique_id") = py::str("macro.{}.{}").format(package, macro_name),
                   py::arg("macro_sql") = block.attr("full_block"));
}

// `run-operation <macro_name>`: from the project's manifest object with the
// temporary macro added to it, when this process starts its runs from there,
// else with dbt parsing the project (and so finding the new macro file).
py::object run_operation(py::handle proj, py::list command, py::dict a, const std::string& text,
                         py::handle macro_name, py::handle macro_file) {
  py::object manifest = runs_from_manifest ? py::getattr(proj, "manifest_obj", py::none()) : py::none();
  py::object node = manifest.is_none() ? py::none() : macro_node(proj, manifest, macro_name, text, macro_file);
  if (node.is_none())
    return proj.attr("run_dbt_command")(command, py::arg("write_json") = a["write_json"],
                                        py::arg("dbt_cache") = a["dbt_cache"]);
  py::object added = node.attr("unique_id");
  manifest.attr("macros")[added] = node;
  forget_macro_lookups(manifest);
  return with_cleanup(
      [&] {
        return proj.attr("run_dbt_command")(command, py::arg("write_json") = a["write_json"],
                                            py::arg("dbt_cache") = a["dbt_cache"], py::arg("use_manifest_obj") = true);
      },
      [&] {
        manifest.attr("macros").attr("pop")(added, py::none());
        forget_macro_lookups(manifest);
      });
}

py::object generate_and_execute_macro(py::dict a) {
  py::object proj = a["proj"];
  py::module_ os = import_module("os");
  py::object os_path = os.attr("path");
  py::object adjust_path = globals("adjust_path");

  std::string stamp = unique_stamp();
  py::str macro_name{py::str(a["macro_name_prefix"]).cast<std::string>() + "_" + stamp};
  std::string file_name = py::str(a["macro_file_prefix"]).cast<std::string>() + "_" + stamp + ".velloquin.sql";
  py::str macro_relative(py::str(proj.attr("macro_path")).cast<std::string>() + "/" + file_name);
  py::object macro_file = adjust_path(os_path.attr("join")(proj.attr("dbt_root_path"), macro_relative));
  os.attr("makedirs")(os_path.attr("dirname")(macro_file), py::arg("exist_ok") = true);

  py::object save_file = py::none();
  if (truthy(a["save_path"]) && truthy(a["save_file_prefix"]) && truthy(a["save_file_suffix"])) {
    py::str name{py::str(a["save_file_prefix"]).cast<std::string>() + "_" + stamp + "." +
                 py::str(a["save_file_suffix"]).cast<std::string>()};
    py::object relative = os_path.attr("join")(a["save_path"], name);
    save_file = adjust_path(os_path.attr("join")(proj.attr("dbt_root_path"), relative));
    os.attr("makedirs")(os_path.attr("dirname")(save_file), py::arg("exist_ok") = true);
  }
  py::object save_in_text = save_file.is_none() ? py::none() : globals("escape_path_for_os")(save_file);

  // Compiled SQL handed to the preview template is finished SQL: it must reach the
  // warehouse as written, never be rendered as Jinja a second time.
  py::object tmpl = a["macro_template"];
  bool literal = tmpl.equal(globals("QUERY_PREVIEW_TEMPLATE"));
  std::string text = literal ? fill_literal(tmpl, a["macro_contents"], macro_name, save_in_text)
                             : fill_jinja(tmpl, a["macro_contents"], macro_name, save_in_text);

  remove_orphans(proj);
  int macro_slot = track(macro_file);
  int save_slot = save_file.is_none() ? -1 : track(save_file);
  return with_cleanup(
      [&]() -> py::object {
        files::write_text(macro_file, py::str(text));
        py::list command;
        command.append(py::str("run-operation"));
        command.append(macro_name);
        if (truthy(a["macro_args"])) {
          command.append(py::str("--args"));
          command.append(a["macro_args"]);
        }
        py::object result = run_operation(proj, command, a, text, macro_name, macro_file);
        py::object out = result[py::int_(0)];
        py::object saved = py::none();
        if (!save_file.is_none() && truthy(os_path.attr("exists")(save_file))) saved = files::read_text(save_file);
        return py::make_tuple(out, saved);
      },
      [&] {
        remove_if_exists(macro_file);
        untrack(macro_slot);
        if (!save_file.is_none()) remove_if_exists(save_file);
        untrack(save_slot);
      });
}

void remove_leftovers(py::handle proj) {
  for (LiveFile& f : live_files) {
    if (!f.set.load()) continue;
    unlink(f.path);
    f.set.store(false);
  }
  for (const py::object& dir : temporary_dirs(proj)) remove_orphans_in(dir);
}

void end_worker_with_parent(long parent_pid) {
  struct sigaction action {};
  action.sa_handler = remove_live_files_and_exit;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have ended before the kernel was asked to tell.
  if (getppid() != static_cast<pid_t>(parent_pid)) remove_live_files_and_exit(SIGTERM);
}

}  // namespace vq::cli_dbt_macros

VQ_MODULE("velloquin.cli.dbt.macros") {
  namespace ns = vq::cli_dbt_macros;
  namespace py = pybind11;
  vq::import_names(m, "velloquin.cli.dbt.templates", {"QUERY_PREVIEW_TEMPLATE"});
  vq::import_names(m, "velloquin.cli.utils.files_and_directories", {"adjust_path", "escape_path_for_os"});
  py::object none = py::none();
  vq::make_bound_function(m, "generate_and_execute_macro", &ns::generate_and_execute_macro,
                          {vq::arg("proj"), vq::arg("macro_name_prefix"), vq::arg("macro_file_prefix"),
                           vq::arg("macro_template"), vq::arg("macro_contents"), vq::arg("save_path", none),
                           vq::arg("save_file_prefix", none), vq::arg("save_file_suffix", none),
                           vq::arg("write_json", py::bool_(false)), vq::arg("macro_args", none),
                           vq::arg("dbt_cache", py::bool_(false))});
}
