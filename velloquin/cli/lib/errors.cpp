// The per-model error record: operations that work through many models record
// a failure of one model here and go on with the next. A record is a plain
// value that is never raised, and it crosses process boundaries by pickling.
#include "extension/idioms.hpp"

namespace vq::cli_lib_errors {
namespace py = pybind11;

const Globals globals{"velloquin.cli.lib.errors"};

struct Record {};  // all state lives in the instance __dict__

// The SQL formatter is imported when it is used, so that this module loads
// without it; at every call, as a function-level import in Python would, so
// that a formatter that cannot be imported fails each call that needs it.
py::object format_jinja_sql(py::object sql) {
  py::module_ api = py::module_::import("sqlfmt.api");
  py::object SqlfmtError = py::module_::import("sqlfmt.exception").attr("SqlfmtError");
  py::object mode = api.attr("Mode")();
  try {
    return api.attr("format_string")(sql, mode);
  } catch (py::error_already_set& e) {
    if (e.matches(SqlfmtError)) return sql;
    throw;
  }
}

// {"sql": the SQL without blank lines, "adj_rules": "[rule, rule]"}; an empty
// map when any of it cannot be built.
py::dict build_sqlglot_context(py::object sql, py::object func_rules, py::object format_sql) {
  try {
    py::list kept;
    for (py::handle line : sql.attr("splitlines")())
      if (vq::truthy(line.attr("strip")())) kept.append(line);
    py::object text = py::str("\n").attr("join")(kept);
    if (vq::truthy(format_sql)) text = format_jinja_sql(text);
    py::list names;
    for (py::handle rule : func_rules) names.append(rule.attr("__name__"));
    py::object rules = vq::json_dumps(names).attr("replace")("\"", "");
    py::dict context;
    context["sql"] = text;
    context["adj_rules"] = rules;
    return context;
  } catch (py::error_already_set& e) {
    if (!vq::caught_by_except_exception(e)) throw;
    return py::dict();
  }
}

py::dict to_dict(py::object self) {
  py::dict out;
  out["node_id"] = self.attr("node_id");
  out["type"] = self.attr("type").attr("value");
  out["msg"] = self.attr("msg");
  out["dialect"] = self.attr("dialect");
  out["context"] = self.attr("context");
  return out;
}

}  // namespace vq::cli_lib_errors

VQ_MODULE("velloquin.cli.lib.errors") {
  namespace py = pybind11;
  namespace ns = vq::cli_lib_errors;

  vq::make_str_enum(m, "VelloquinErrorType",
                    {{"FILE_NOT_FOUND", "FileNotFoundError"},
                     {"DATABASE_ERROR", "DatabaseError"},
                     {"OPTIMIZE_ERROR", "OptimizeError"},
                     {"PARSE_ERROR", "ParseError"},
                     {"CYCLE_ERROR", "CycleError"},
                     {"NO_CONTENTS_ERROR", "NoContentsError"},
                     {"MISCELLANEOUS_ERROR", "MiscellaneousError"}});

  py::class_<ns::Record> cls(m, "VelloquinCliError", py::dynamic_attr());
  cls.doc() = "The record of one failure that concerns one dbt node.";
  cls.def(py::init<>());
  vq::def_python_init(cls, m,
                      {vq::arg("self"), vq::arg("node_id"), vq::arg("type"), vq::arg("msg"), vq::arg("dialect"),
                       vq::arg("context", py::none())},
                      [](py::dict a) {
                        py::object self = a["self"];
                        for (const char* field : {"node_id", "type", "msg", "dialect", "context"})
                          self.attr(field) = a[field];
                      });
  cls.def("__repr__", [](py::object self) { return py::str(self.attr("to_dict")()); });
  cls.def("to_dict", &ns::to_dict);
  cls.def(
      "attach_context",
      [](py::object self, py::object sql, py::object func_rules, py::object format_sql) {
        self.attr("context") = ns::globals("build_sqlglot_context")(sql, func_rules, format_sql);
      },
      py::arg("sql"), py::arg("func_rules"), py::arg("format_sql") = false);
  // Pickled as its attribute dictionary, so that records built in a worker
  // process arrive whole in the parent.
  cls.def(py::pickle([](py::object self) { return py::make_tuple(self.attr("__dict__")); },
                     [](py::tuple state) { return std::make_pair(ns::Record{}, state[0].cast<py::dict>()); }));
  vq::reduce_through_state(cls);

  m.def("build_sqlglot_context", &ns::build_sqlglot_context, py::arg("sql"), py::arg("func_rules"),
        py::arg("format_sql") = false);
  m.def("format_jinja_sql", &ns::format_jinja_sql, py::arg("sql"));
}
