// The command-line application: `app`, its `--version` flag and the fourteen
// commands with their options. Every editor-facing command prints exactly one
// JSON line (a CommandResult: "success", "stdout", "stderr").
#include <functional>
#include <string>
#include <vector>

#include "extension/idioms.hpp"

namespace vq::cli_main {
namespace py = pybind11;

const char* kVersion = "0.4.11";

// Names the declarations use, taken from the module's own namespace at load.
struct Names {
  py::object typer, Annotated, List, Optional, DBTDialect, DBTVersion, str_t, int_t, bool_t;
};

py::object option(const Names& n, py::object type) {
  return n.Annotated[py::make_tuple(type, n.typer.attr("Option")())];
}

py::object node_argument(const Names& n, const char* help) {
  return n.Annotated[py::make_tuple(n.List[n.str_t], n.typer.attr("Argument")(py::arg("help") = help))];
}

// The four options that every project command shares, in signature order.
std::vector<Param> project_options(const Names& n) {
  return {ann("project_dir", option(n, n.str_t)), ann("target_dir", option(n, n.str_t)),
          ann("dialect", option(n, n.DBTDialect)), ann("version", option(n, n.DBTVersion))};
}

// A command whose body is not part of this build: it fails honestly.
py::cpp_function unavailable(const std::string& command) {
  return py::cpp_function([command](py::args, py::kwargs) {
    py::object typer = py::module_::import("typer");
    typer.attr("echo")("Error: the '" + command + "' command is not available in this build of velloquin.",
                       py::arg("err") = true);
    raise_object(typer.attr("Exit")(py::arg("code") = 1));
  });
}

void register_command(py::module_& m, py::object app, const std::string& name, py::cpp_function body,
                      const std::vector<Param>& params, py::dict settings = py::dict()) {
  py::object fn = make_function(m, name, std::move(body), params);
  app.attr("command")(**settings)(fn);
}

// A command whose body receives its arguments bound by parameter name.
void register_bound(py::module_& m, py::object app, const std::string& name,
                    std::function<py::object(py::dict)> body, const std::vector<Param>& params,
                    py::dict settings = py::dict()) {
  py::object fn = make_bound_function(m, name, std::move(body), params);
  app.attr("command")(**settings)(fn);
}

// A CommandResult: {"success", "stdout", "stderr"}, keys in this order.
py::dict command_result(py::handle success, py::handle out, py::handle err) {
  py::dict d;
  d["success"] = success;
  d["stdout"] = out;
  d["stderr"] = err;
  return d;
}

void print_result(py::handle result) { print(json_dumps(result)); }

// `a, b, ... = value` with Python's errors for a wrong count.
std::vector<py::object> unpack(py::handle value, std::size_t n) {
  py::tuple items(py::reinterpret_borrow<py::object>(value));
  if (items.size() > n) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
  if (items.size() < n)
    raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                std::to_string(items.size()) + ")");
  std::vector<py::object> out;
  for (py::handle item : items) out.push_back(py::reinterpret_borrow<py::object>(item));
  return out;
}

// The error form of a caught exception: {"success": false, "stdout": "", "stderr": str(error)}.
py::dict error_result(py::error_already_set& e) {
  return command_result(py::bool_(false), py::str(""), py::str(e.value()));
}

// The project a command works on, built from the four shared options and any
// further keywords; DBTProject is looked up in this module's namespace at call time.
py::object build_project(py::module_ m, py::dict a, py::dict extra = py::dict()) {
  py::dict kw;
  kw["dbt_root_path"] = a["project_dir"];
  kw["target_path"] = a["target_dir"];
  kw["dialect"] = a["dialect"];
  kw["version"] = a["version"];
  for (auto item : extra) kw[item.first] = item.second;
  return m.attr("DBTProject")(**kw);
}

// parse, docs-generate: run the operation and print its (stdout, stderr, success) triple.
py::object run_and_print(py::module_ m, py::dict a, const char* operation) {
  py::object proj = build_project(m, a);
  auto r = unpack(proj.attr(operation)(), 3);
  print_result(command_result(r[2], r[0], r[1]));
  return py::none();
}

py::object compile(py::module_ m, py::dict a) {
  py::object node_id = a["node_id"];
  py::object deferral_target_dir = a["deferral_target_dir"];
  // One node alone needs no manifest; several, or any depth, need the model graph.
  py::object zero = py::int_(0);
  bool manifest_req = py::len(node_id) > 1 || py::object(a["predecessor_depth"]) > zero ||
                      py::object(a["successor_depth"]) > zero;
  py::dict extra;
  extra["deferral_target_path"] = deferral_target_dir;
  extra["manifest_req"] = py::bool_(manifest_req);
  py::object proj = build_project(m, a, extra);
  auto r = unpack(proj.attr("dbt_compile")(node_id, py::arg("predecessor_depth") = a["predecessor_depth"],
                                           py::arg("successor_depth") = a["successor_depth"],
                                           py::arg("defer") = py::bool_(truthy(deferral_target_dir))),
                  3);
  print_result(command_result(r[2], r[0], r[1]));
  return py::none();
}

py::object get(py::module_ m, py::dict a) {
  py::object proj = build_project(m, a);
  py::object key = a["ctx"].attr("args")[py::int_(0)];
  if (key.equal(py::str("dialect"))) {
    print_result(command_result(py::bool_(true), proj.attr("dialect"), py::str("")));
  } else if (key.equal(py::str("version"))) {
    print_result(command_result(py::bool_(true), proj.attr("version"), py::str("")));
  } else {
    print_result(command_result(py::bool_(false), py::str(""), py::str("Unknown key ") + py::str(key)));
  }
  return py::none();
}

// dbt: only the run is guarded; a project that cannot be built ends the command.
py::object dbt(py::module_ m, py::dict a) {
  py::object proj = build_project(m, a);
  py::dict result;
  try {
    py::object run = proj.attr("run_dbt_command");
    auto r = unpack(run(a["ctx"].attr("args"), py::arg("force_terminal") = a["force_terminal"]), 3);
    result = command_result(r[2], r[0], r[1]);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    result = error_result(e);
  }
  print_result(result);
  return py::none();
}

// install-dbt: "success" reports the installer's real outcome, which is an
// empty error text; its keys come in the order "success", "stderr", "stdout".
py::object install_dbt(py::module_ m, py::dict a) {
  py::object line;
  try {
    auto r = unpack(m.attr("setup_dbt")(py::arg("dialect") = a["dialect"], py::arg("version") = a["version"]), 2);
    py::dict d;
    d["success"] = py::bool_(!truthy(r[0]));
    d["stderr"] = r[0];
    d["stdout"] = r[1];
    line = json_dumps(d);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    line = json_dumps(error_result(e));
  }
  print(line);
  return py::none();
}

// write-yaml: the payload comes from --file when given (its text wins over
// --data), else from --data; the edit itself is modify_yaml's.
py::object write_yaml(py::module_ m, py::dict a) {
  py::object data = a["data"];
  py::object file = a["file"];
  if (truthy(file)) {
    py::object f = builtin("open")(file, "r", py::arg("encoding") = "utf-8");
    data = with_context(f, [&] { return py::object(f.attr("read")()); });
  }
  m.attr("modify_yaml")(a["yaml_file_path"], data);
  return py::none();
}

void define(py::module_& m) {
  py::dict ns = m.attr("__dict__");
  Names n;
  n.typer = ns["typer"];
  n.Annotated = ns["Annotated"];
  n.List = ns["List"];
  n.Optional = ns["Optional"];
  n.DBTDialect = ns["DBTDialect"];
  n.DBTVersion = ns["DBTVersion"];
  n.str_t = builtin("str");
  n.int_t = builtin("int");
  n.bool_t = builtin("bool");
  py::object opt_str = n.Optional[n.str_t];
  py::object list_str = n.List[n.str_t];

  m.attr("__version__") = kVersion;
  py::object app = n.typer.attr("Typer")(py::arg("pretty_exceptions_enable") = false);
  m.attr("app") = app;

  py::object version_callback = make_bound_function(
      m, "version_callback",
      [m](py::dict a) -> py::object {
        if (!truthy(a["value"])) return py::none();
        py::object typer = py::module_::import("typer");
        typer.attr("echo")(std::string("Velloquin CLI Version: ") + py::cast<std::string>(m.attr("__version__")));
        raise_object(typer.attr("Exit")());
      },
      {ann("value", n.bool_t)});

  py::object version_default =
      n.typer.attr("Option")(py::none(), "--version", py::arg("callback") = version_callback, py::arg("is_eager") = true);
  py::object main_fn = make_function(m, "main", py::cpp_function([](py::args, py::kwargs) {}),
                                     {ann("version", n.bool_t, version_default)});
  app.attr("callback")()(main_fn);

  auto with = [](std::vector<Param> a, const std::vector<Param>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto P = project_options(n);

  register_command(m, app, "lineage", unavailable("lineage"),
                   with(with({ann("node_id", node_argument(n, "The node(s) to get lineage for"))}, P),
                        {ann("predecessor_depth", option(n, n.int_t), py::int_(1)),
                         ann("successor_depth", option(n, n.int_t), py::int_(1)),
                         ann("filter", option(n, list_str), py::list()),
                         ann("table_only", option(n, n.bool_t), py::bool_(false))}));
  register_command(m, app, "validate", unavailable("validate"),
                   with(with({ann("node_id", node_argument(n, "The node(s) to validate"))}, P),
                        {ann("only_check_database", option(n, n.bool_t), py::bool_(true)),
                         ann("recompile", option(n, n.bool_t), py::bool_(true)),
                         ann("deferral_target_dir", option(n, opt_str), py::none())}));
  register_command(m, app, "describe", unavailable("describe"),
                   with(with({ann("node_id", node_argument(n, "The node(s) to validate"))}, P),
                        {ann("update", option(n, n.bool_t), py::bool_(true)),
                         ann("deferral_target_dir", option(n, opt_str), py::none())}));
  register_command(m, app, "preview", unavailable("preview"),
                   with(with({ann("node_id", node_argument(n, "The node(s) to preview"))}, P),
                        {ann("recompile", option(n, n.bool_t), py::bool_(true)),
                         ann("limit", option(n, n.int_t), py::int_(100)),
                         ann("deferral_target_dir", option(n, opt_str), py::none())}));
  register_bound(m, app, "parse", [m](py::dict a) { return run_and_print(m, a, "dbt_parse"); }, P);
  register_bound(m, app, "compile", [m](py::dict a) { return compile(m, a); },
                 with(with({ann("node_id", node_argument(n, "The node(s) to preview"))}, P),
                      {ann("predecessor_depth", option(n, n.int_t), py::int_(0)),
                       ann("successor_depth", option(n, n.int_t), py::int_(0)),
                       ann("deferral_target_dir", option(n, opt_str), py::none())}));
  register_bound(
      m, app, "docs_generate", [m](py::dict a) { return run_and_print(m, a, "dbt_docs_generate"); }, P);

  auto extra_args = [] {
    py::dict cs;
    cs["allow_extra_args"] = true;
    cs["ignore_unknown_options"] = true;
    cs["allow_interspersed_args"] = true;
    return cs;
  };
  {
    py::dict settings;
    settings["context_settings"] = extra_args();
    register_bound(m, app, "get", [m](py::dict a) { return get(m, a); },
                   with({ann("ctx", n.typer.attr("Context"))}, P), settings);
  }
  register_bound(m, app, "write_yaml", [m](py::dict a) { return write_yaml(m, a); },
                 {ann("yaml_file_path", option(n, n.str_t)), ann("data", option(n, opt_str), py::none()),
                  ann("file", option(n, opt_str), py::none())});
  {
    py::dict settings;
    settings["context_settings"] = extra_args();
    settings["add_help_option"] = false;
    register_bound(m, app, "dbt", [m](py::dict a) { return dbt(m, a); },
                   with(with({ann("ctx", n.typer.attr("Context"))}, P),
                        {ann("force_terminal", option(n, n.bool_t), py::bool_(true))}),
                   settings);
  }
  register_bound(m, app, "install_dbt", [m](py::dict a) { return install_dbt(m, a); },
                 {ann("dialect", option(n, n.DBTDialect)), ann("version", option(n, n.DBTVersion))});
  std::vector<Param> ci_params = {ann("org_id", option(n, n.str_t)), ann("github_token", option(n, n.str_t)),
                                  ann("token", option(n, n.str_t))};
  register_command(m, app, "ci", unavailable("ci"), ci_params);
  register_command(m, app, "refresh", unavailable("refresh"), ci_params);
  register_command(m, app, "slim_ci", unavailable("slim-ci"),
                   {ann("project_dir", option(n, n.str_t)), ann("target_dir", option(n, n.str_t)),
                    ann("artifacts_dir_main", option(n, n.str_t)), ann("dialect", option(n, n.DBTDialect)),
                    ann("version", option(n, n.DBTVersion)), ann("pr_id", option(n, n.str_t)),
                    ann("retry", option(n, n.bool_t), py::bool_(false)),
                    ann("artifacts_dir_last_run", option(n, opt_str), py::none())});
}

}  // namespace vq::cli_main

VQ_MODULE(cli_main) {
  namespace py = pybind11;
  // Imports, in load order.
  m.attr("json") = py::module_::import("json");
  m.attr("os") = py::module_::import("os");
  py::module_ typing = py::module_::import("typing");
  m.attr("List") = typing.attr("List");
  m.attr("Optional") = typing.attr("Optional");
  m.attr("typer") = py::module_::import("typer");
  m.attr("Annotated") = py::module_::import("typing_extensions").attr("Annotated");
  py::module_ dialect = py::module_::import("velloquin.cli.dbt.dialect");
  m.attr("DBTDialect") = dialect.attr("DBTDialect");
  m.attr("DBTVersion") = dialect.attr("DBTVersion");
  m.attr("DBTError") = py::module_::import("velloquin.cli.dbt.errors").attr("DBTError");
  m.attr("delete_schema") = py::module_::import("velloquin.cli.dbt.utils").attr("delete_schema");
  m.attr("setup_dbt") = py::module_::import("velloquin.cli.lib.install").attr("setup_dbt");
  m.attr("Logger") = py::module_::import("velloquin.cli.lib.logger").attr("Logger");
  m.attr("modify_yaml") = py::module_::import("velloquin.cli.modify_yaml").attr("modify_yaml");
  m.attr("DBTProject") = py::module_::import("velloquin.cli.project").attr("DBTProject");
  m.attr("DBTTransition") = py::module_::import("velloquin.cli.transition").attr("DBTTransition");

  vq::cli_main::define(m);
}
