// The command-line application: `app`, its `--version` flag and the fourteen
// commands with their options. Every editor-facing command prints exactly one
// JSON line (a CommandResult: "success", "stdout", "stderr").
#include <functional>
#include <string>
#include <vector>

#include "extension/idioms.hpp"

#include "velloquin/cli/main.hpp"
#include "velloquin/cli/preview/node_messages.hpp"
#include "velloquin/cli/utils/files_and_directories.hpp"

#include <string>
#include <vector>

namespace vq::cli_main {
namespace py = pybind11;

const char* kVersion = "0.4.11";

py::dict command_result(py::handle success, py::handle out, py::handle err) {
  py::dict d;
  d["success"] = success;
  d["stdout"] = out;
  d["stderr"] = err;
  return d;
}

py::dict error_result(const py::error_already_set& e) {
  return command_result(py::bool_(false), py::str(""), py::str(e.value()));
}

void print_result(py::handle result) { print(json_dumps(result)); }

void print_guarded(const std::function<py::object()>& body, Guarded covers) {
  py::object result, line;
  try {
    result = body();
    if (covers != Guarded::body) line = json_dumps(result);
    if (covers == Guarded::encoding_and_printing) {
      print(line);
      return;
    }
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    print_result(error_result(e));
    return;
  }
  print(line ? line : json_dumps(result));
}

// What the options name that no project could be built on, said before dbt
// or the project's constructor meets it in a less telling form: a directory
// without dbt_project.yml (a workspace root, a folder above the project), a
// target directory that is a file. None when nothing is wrong that far; a
// project directory that does not exist is the constructor's to report.
py::object misnamed_directory(py::dict a, bool dbt_project) {
  py::object adjust_path = import_module("velloquin.cli.utils.files_and_directories").attr("adjust_path");
  py::object root = adjust_path(a["project_dir"]);
  if (dbt_project && truthy(os_path().attr("exists")(root)) &&
      !truthy(os_path().attr("isfile")(path_join(root, "dbt_project.yml"))))
    return py::str("Not a dbt project (no dbt_project.yml): ") + py::str(root);
  if (!truthy(a["target_dir"])) return py::none();
  py::object target = adjust_path(a["target_dir"]);
  if (truthy(os_path().attr("exists")(target)) && !truthy(os_path().attr("isdir")(target)))
    return py::str("The target directory is not a directory: ") + py::str(target);
  return py::none();
}

py::object build_project(py::dict a, py::dict extra, bool dbt_project) {
  py::dict kw;
  kw["dbt_root_path"] = a["project_dir"];
  kw["target_path"] = a["target_dir"];
  kw["dialect"] = a["dialect"];
  kw["version"] = a["version"];
  for (auto item : extra) kw[item.first] = item.second;
  // A project that cannot be built is the command's failure line, as any
  // later failure of the command is: an editor reads that line, whatever
  // went wrong.
  try {
    py::object refusal = misnamed_directory(a, dbt_project);
    if (!refusal.is_none()) {
      print_result(command_result(py::bool_(false), py::str(""), refusal));
      return py::object();
    }
    return globals("DBTProject")(**kw);
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    // Where no dbt_project.yml was asked for, its absence may still be why.
    py::object why = dbt_project ? py::none() : misnamed_directory(a, true);
    if (why.is_none()) {
      print_result(error_result(e));
    } else {
      print_result(command_result(py::bool_(false), py::str(""), why + py::str("; ") + py::str(e.value())));
    }
    return py::object();
  }
}

// ---------------------------------------------------------------------------
// Declarations

// `Annotated[type, typer.Option()]`, as every option is declared.
py::object option(py::handle type) {
  return globals("Annotated")[py::make_tuple(type, globals("typer").attr("Option")())];
}

py::object node_argument(const char* help) {
  return globals("Annotated")[py::make_tuple(globals("List")[typing().str],
                                             globals("typer").attr("Argument")(py::arg("help") = help))];
}

// The four options that every project command shares, in signature order.
std::vector<Param> project_options() {
  return {ann("project_dir", option(typing().str)), ann("target_dir", option(typing().str)),
          ann("dialect", option(globals("DBTDialect"))), ann("version", option(globals("DBTVersion")))};
}

std::vector<Param> concat_params(std::vector<Param> a, const std::vector<Param>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Define the command function `name` in the module (its body receives the
// call's arguments bound by parameter name, defaults applied) and register it
// with `app.command(**settings)`.
void add_command(py::module_& m, py::object app, const std::string& name, std::function<py::object(py::dict)> body,
                 const std::vector<Param>& params, py::dict settings = py::dict()) {
  py::object fn = make_bound_function(m, name, std::move(body), params);
  app.attr("command")(**settings)(fn);
}

// ---------------------------------------------------------------------------
// The project commands

// parse, docs-generate: run the operation and print its (stdout, stderr, success) triple.
py::object run_and_print(py::dict a, const char* operation) {
  py::object proj = build_project(a);
  if (!proj) return py::none();
  print_guarded([&]() -> py::object {
    auto [out, err, success] = unpack<3>(proj.attr(operation)());
    return command_result(success, out, err);
  });
  return py::none();
}

// Why the ids of `node_id` that the project's manifest (as the compile just
// wrote it) does not hold among its nodes, or holds as seeds, were not
// compiled, or None when it holds them all as nodes with SQL.
py::object not_compiled(py::handle proj, py::handle node_id) {
  py::object path = proj.attr("manifest_path");
  if (!truthy(os_path().attr("isfile")(path))) return py::none();
  py::object manifest = import_module("velloquin.cli.utils.files_and_directories").attr("load_orjson")(path);
  py::dict none;
  py::object nodes = manifest.attr("get")("nodes", none), sources = manifest.attr("get")("sources", none);
  py::object disabled = manifest.attr("get")("disabled", none);
  if (disabled.is_none()) disabled = none;
  py::list missing, off, sourced, seeds;
  for (py::handle id : node_id) {
    if (nodes.contains(id)) {
      if (vq::preview_batch::is_seed(nodes[id])) seeds.append(id);
      continue;
    }
    (sources.contains(id) ? sourced : disabled.contains(id) ? off : missing).append(id);
  }
  py::list reasons;
  py::str comma(", ");
  if (!missing.empty()) reasons.append(py::str("Not in the project: ") + comma.attr("join")(missing));
  if (!off.empty()) reasons.append(py::str("Disabled in the project: ") + comma.attr("join")(off));
  // A source is a table dbt reads, with no SQL of its own to compile.
  if (!sourced.empty()) reasons.append(py::str("Sources have no SQL to compile: ") + comma.attr("join")(sourced));
  // A seed, which dbt loads from its CSV file, has none either: dbt's compile
  // of one succeeds with nothing after its "Compiled node" line.
  if (!seeds.empty()) reasons.append(py::str("Seeds have no SQL to compile: ") + comma.attr("join")(seeds));
  if (reasons.empty()) return py::none();
  return py::str("; ").attr("join")(reasons);
}

// dbt's own lines about a selection criterion that matched no node, or None.
py::object unmatched_selection(py::handle out) {
  if (!py::isinstance<py::str>(out)) return py::none();
  py::list lines;
  for (py::handle line : out.attr("splitlines")())
    if (truthy(line.attr("__contains__")("does not match any enabled nodes")))
      lines.append(import_module("re").attr("sub")("^\\s*(\\d\\d:\\d\\d:\\d\\d\\s+)?", "", line).attr("strip")());
  if (lines.empty()) return py::none();
  return py::str("\n").attr("join")(lines);
}

py::object compile(py::dict a) {
  py::object node_id = a["node_id"];
  py::object deferral_target_dir = a["deferral_target_dir"];
  // One node alone needs no manifest; several, or any depth, need the model graph.
  py::object zero = py::int_(0);
  bool manifest_req = py::len(node_id) > 1 || py::object(a["predecessor_depth"]) > zero ||
                      py::object(a["successor_depth"]) > zero;
  py::dict extra;
  extra["deferral_target_path"] = deferral_target_dir;
  extra["manifest_req"] = py::bool_(manifest_req);
  py::object proj = build_project(a, extra);
  if (!proj) return py::none();
  print_guarded([&]() -> py::object {
    auto [out, err, success] =
        unpack<3>(proj.attr("dbt_compile")(node_id, py::arg("predecessor_depth") = a["predecessor_depth"],
                                           py::arg("successor_depth") = a["successor_depth"],
                                           py::arg("defer") = py::bool_(truthy(deferral_target_dir))));
    // dbt compiles what the selection matches and only logs a selection that
    // matches nothing: an id the project does not have, or whose selection
    // dbt found nothing for, is a failure here.
    if (truthy(success)) {
      py::object why = not_compiled(proj, node_id);
      if (why.is_none()) why = unmatched_selection(out);
      if (!why.is_none()) return command_result(py::bool_(false), out, why);
    }
    return command_result(success, out, err);
  });
  return py::none();
}

py::object get(py::dict a) {
  py::object proj = build_project(a);
  if (!proj) return py::none();
  print_guarded([&]() -> py::object {
    py::list args = a["ctx"].attr("args");
    if (args.empty())
      return command_result(py::bool_(false), py::str(""), py::str("get needs a key: dialect or version"));
    py::object key = args[0];
    if (key.equal(py::str("dialect"))) return command_result(py::bool_(true), proj.attr("dialect"), py::str(""));
    if (key.equal(py::str("version"))) return command_result(py::bool_(true), proj.attr("version"), py::str(""));
    return command_result(py::bool_(false), py::str(""), py::str("Unknown key ") + py::str(key));
  });
  return py::none();
}

// dbt: only the run is guarded; a project that cannot be built ends the command.
// A cancelled run ends dbt as dbt's own interrupt does (see run_cancellable).
py::object dbt(py::dict a) {
  // dbt knows which of its commands need a project (init makes one).
  py::object proj = build_project(a, py::dict(), false);
  if (!proj) return py::none();
  run_cancellable([&](py::object& cancellable) {
    cancellable = proj;
    print_guarded([&]() -> py::object {
      py::object run = proj.attr("run_dbt_command");
      auto [out, err, success] =
          unpack<3>(run(a["ctx"].attr("args"), py::arg("force_terminal") = a["force_terminal"]));
      result_made();
      return command_result(success, out, err);
    });
  });
  return py::none();
}

// install-dbt: "success" reports the installer's real outcome, which is an
// empty error text; its keys come in the order "success", "stderr", "stdout".
py::object install_dbt(py::dict a) {
  print_guarded([&]() -> py::object {
    auto [err, out] = unpack<2>(globals("setup_dbt")(py::arg("dialect") = a["dialect"], py::arg("version") = a["version"]));
    py::dict d;
    d["success"] = py::bool_(!truthy(err));
    d["stderr"] = err;
    d["stdout"] = out;
    return d;
  }, Guarded::encoding_and_printing);
  return py::none();
}

// write-yaml: the payload comes from --file when given (its text wins over
// --data), else from --data; the edit itself is modify_yaml's.
// Whether the file system that holds `path` has no room left for a user.
bool no_space_left(py::handle path) {
  py::object stats = os().attr("statvfs")(os_path().attr("dirname")(os_path().attr("abspath")(path)));
  return py::int_(stats.attr("f_bavail")).cast<long long>() == 0;
}

// Whether `e` is the error of a payload text that ends too early to decode.
bool payload_cut_short(const py::error_already_set& e) {
  return e.matches(import_module("binascii").attr("Error").ptr()) || e.matches(PyExc_UnicodeDecodeError) ||
         e.matches(import_module("json").attr("JSONDecodeError").ptr());
}

py::object write_yaml(py::dict a) {
  py::object data = a["data"];
  py::object file = a["file"];
  if (truthy(file)) data = vq::cli_utils_files_and_directories::read_text(file);
  try {
    globals("modify_yaml")(a["yaml_file_path"], data);
  } catch (py::error_already_set& e) {
    // An editor that writes the payload file on a full disk leaves it cut
    // short: the disk is the cause to report, not the text's decoding.
    if (!truthy(file) || !payload_cut_short(e) || !no_space_left(file)) throw;
    py::object error = builtin("OSError")(import_module("errno").attr("ENOSPC"),
                                          "No space left on device: the write-yaml payload file is cut short", file);
    raise_from(error, e.value());
  }
  return py::none();
}

// ---------------------------------------------------------------------------
// The application

py::dict extra_args_settings() {
  py::dict cs;
  cs["allow_extra_args"] = true;
  cs["ignore_unknown_options"] = true;
  cs["allow_interspersed_args"] = true;
  return cs;
}

void define(py::module_& m) {
  const Typing& t = typing();
  py::object typer = globals("typer");
  py::object opt_str = globals("Optional")[t.str];
  py::object list_str = globals("List")[t.str];
  py::object context = typer.attr("Context");

  m.attr("__version__") = kVersion;
  py::object app = typer.attr("Typer")(py::arg("pretty_exceptions_enable") = false);
  m.attr("app") = app;

  py::object version_callback = make_bound_function(
      m, "version_callback",
      [](py::dict a) -> py::object {
        if (!truthy(a["value"])) return py::none();
        py::object typer = globals("typer");
        typer.attr("echo")(std::string("Velloquin CLI Version: ") + py::cast<std::string>(globals("__version__")));
        raise_object(typer.attr("Exit")());
      },
      {ann("value", t.bool_)});

  py::object version_default =
      typer.attr("Option")(py::none(), "--version", py::arg("callback") = version_callback, py::arg("is_eager") = true);
  py::object main_fn = make_function(m, "main", py::cpp_function([](py::args, py::kwargs) {}),
                                     {ann("version", t.bool_, version_default)});
  app.attr("callback")()(main_fn);

  const std::vector<Param> project = project_options();
  auto nodes_then_project = [&](const char* help, const std::vector<Param>& rest) {
    return concat_params(concat_params({ann("node_id", node_argument(help))}, project), rest);
  };

  add_command(m, app, "lineage", lineage,
              nodes_then_project("The node(s) to get lineage for",
                                 {ann("predecessor_depth", option(t.int_), py::int_(1)),
                                  ann("successor_depth", option(t.int_), py::int_(1)),
                                  ann("filter", option(list_str), py::list()),
                                  ann("table_only", option(t.bool_), py::bool_(false))}));
  add_command(m, app, "validate", validate,
              nodes_then_project("The node(s) to validate",
                                 {ann("only_check_database", option(t.bool_), py::bool_(true)),
                                  ann("recompile", option(t.bool_), py::bool_(true)),
                                  ann("deferral_target_dir", option(opt_str), py::none())}));
  add_command(m, app, "describe", describe,
              nodes_then_project("The node(s) to validate", {ann("update", option(t.bool_), py::bool_(true)),
                                                             ann("deferral_target_dir", option(opt_str), py::none())}));
  add_command(m, app, "preview", preview,
              nodes_then_project("The node(s) to preview", {ann("recompile", option(t.bool_), py::bool_(true)),
                                                            ann("limit", option(t.int_), py::int_(100)),
                                                            ann("deferral_target_dir", option(opt_str), py::none())}));
  add_command(m, app, "parse", [](py::dict a) { return run_and_print(a, "dbt_parse"); }, project);
  add_command(m, app, "compile", compile,
              nodes_then_project("The node(s) to preview", {ann("predecessor_depth", option(t.int_), py::int_(0)),
                                                            ann("successor_depth", option(t.int_), py::int_(0)),
                                                            ann("deferral_target_dir", option(opt_str), py::none())}));
  add_command(m, app, "docs_generate", [](py::dict a) { return run_and_print(a, "dbt_docs_generate"); }, project);
  {
    py::dict settings;
    settings["context_settings"] = extra_args_settings();
    add_command(m, app, "get", get, concat_params({ann("ctx", context)}, project), settings);
  }
  add_command(m, app, "write_yaml", write_yaml,
              {ann("yaml_file_path", option(t.str)), ann("data", option(opt_str), py::none()),
               ann("file", option(opt_str), py::none())});
  {
    py::dict settings;
    settings["context_settings"] = extra_args_settings();
    settings["add_help_option"] = false;
    add_command(m, app, "dbt", dbt,
                concat_params(concat_params({ann("ctx", context)}, project),
                              {ann("force_terminal", option(t.bool_), py::bool_(true))}),
                settings);
  }
  add_command(m, app, "install_dbt", install_dbt,
              {ann("dialect", option(globals("DBTDialect"))), ann("version", option(globals("DBTVersion")))});
  const std::vector<Param> ci_params = {ann("org_id", option(t.str)), ann("github_token", option(t.str)),
                                        ann("token", option(t.str))};
  add_command(m, app, "ci", ci, ci_params);
  add_command(m, app, "refresh", refresh, ci_params);
  add_command(m, app, "slim_ci", slim_ci,
              {ann("project_dir", option(t.str)), ann("target_dir", option(t.str)),
               ann("artifacts_dir_main", option(t.str)), ann("dialect", option(globals("DBTDialect"))),
               ann("version", option(globals("DBTVersion"))), ann("pr_id", option(t.str)),
               ann("retry", option(t.bool_), py::bool_(false)),
               ann("artifacts_dir_last_run", option(opt_str), py::none())});
}

}  // namespace vq::cli_main

VQ_MODULE("velloquin.cli.main") {
  namespace py = pybind11;
  // Imports, in load order.
  m.attr("json") = py::module_::import("json");
  m.attr("os") = py::module_::import("os");
  vq::import_names(m, "typing", {"List", "Optional"});
  m.attr("typer") = py::module_::import("typer");
  vq::import_names(m, "typing_extensions", {"Annotated"});
  vq::import_names(m, "velloquin.cli.ci.checks.slim_ci", {"run_slim_ci"});
  vq::import_names(m, "velloquin.cli.ci.github_bot", {"CIConfig", "GithubCIBot"});
  vq::import_names(m, "velloquin.cli.ci.steps.breaking_changes", {"BreakingChangesCheck"});
  vq::import_names(m, "velloquin.cli.ci.steps.cost_optimization", {"CostOptimizationCheck"});
  vq::import_names(m, "velloquin.cli.ci.steps.slim_ci", {"SlimCICheck"});
  vq::import_names(m, "velloquin.cli.dbt.dialect", {"DBTDialect", "DBTVersion"});
  vq::import_names(m, "velloquin.cli.dbt.errors", {"DBTError"});
  vq::import_names(m, "velloquin.cli.dbt.utils", {"delete_schema"});
  vq::import_names(m, "velloquin.cli.lib.install", {"setup_dbt"});
  vq::import_names(m, "velloquin.cli.lib.logger", {"Logger"});
  vq::import_names(m, "velloquin.cli.lineage.lineage", {"get_lineage"});
  vq::import_names(m, "velloquin.cli.lineage.parse", {"get_table_lineage_only"});
  vq::import_names(m, "velloquin.cli.modify_yaml", {"modify_yaml"});
  vq::import_names(m, "velloquin.cli.preview.query", {"query_preview_parallel"});
  vq::import_names(m, "velloquin.cli.preview.validate", {"get_validation_parallel"});
  vq::import_names(m, "velloquin.cli.project", {"DBTProject"});
  vq::import_names(m, "velloquin.cli.transition", {"DBTTransition"});
  vq::import_names(m, "velloquin.cloud.artifacts", {"get_artifacts", "save_artifacts"});
  vq::import_names(m, "velloquin.cloud.workflows", {"create_ci_workflow_run", "create_refresh_artifacts_workflow_run"});

  vq::cli_main::define(m);
}
