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

// write-yaml: the payload comes from --file when given (its text wins over
// --data), else from --data; the edit itself is modify_yaml's.
py::object write_yaml(py::module_ m, py::dict a) {
  py::object data = a["data"];
  py::object file = a["file"];
  if (truthy(file)) {
    py::object f = builtin("open")(file, "r", py::arg("encoding") = "utf-8");
    data = with_cleanup([&] { return f.attr("read")(); }, [&] { f.attr("close")(); });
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
  register_command(m, app, "parse", unavailable("parse"), P);
  register_command(m, app, "compile", unavailable("compile"),
                   with(with({ann("node_id", node_argument(n, "The node(s) to preview"))}, P),
                        {ann("predecessor_depth", option(n, n.int_t), py::int_(0)),
                         ann("successor_depth", option(n, n.int_t), py::int_(0)),
                         ann("deferral_target_dir", option(n, opt_str), py::none())}));
  register_command(m, app, "docs_generate", unavailable("docs-generate"), P);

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
    register_command(m, app, "get", unavailable("get"), with({ann("ctx", n.typer.attr("Context"))}, P), settings);
  }
  register_bound(m, app, "write_yaml", [m](py::dict a) { return write_yaml(m, a); },
                   {ann("yaml_file_path", option(n, n.str_t)), ann("data", option(n, opt_str), py::none()),
                    ann("file", option(n, opt_str), py::none())});
  {
    py::dict settings;
    settings["context_settings"] = extra_args();
    settings["add_help_option"] = false;
    register_command(m, app, "dbt", unavailable("dbt"),
                     with(with({ann("ctx", n.typer.attr("Context"))}, P),
                          {ann("force_terminal", option(n, n.bool_t), py::bool_(true))}),
                     settings);
  }
  register_command(m, app, "install_dbt", unavailable("install-dbt"),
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
  m.attr("modify_yaml") = py::module_::import("velloquin.cli.modify_yaml").attr("modify_yaml");

  vq::cli_main::define(m);
}
