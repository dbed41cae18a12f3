// Slim CI: one dbt run of a pull request's working tree in the pull request's
// own schema, and the markdown report of its results that the slim CI check
// shows on GitHub, sized to GitHub's comment limit. pandas is imported when a
// report is made.
#include <string>

#include "extension/idioms.hpp"
#include "velloquin/cli/ci/stop_signals.hpp"
#include "velloquin/cli/dbt/utils.hpp"

namespace vq::cli_ci_checks_slim_ci {
namespace py = pybind11;

const Globals globals{"velloquin.cli.ci.checks.slim_ci"};

const char* const kSummaryColumns[] = {" ", "status", "type", "name", "seconds", "message", "failures"};

py::list words(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* item : items) out.append(item);
  return out;
}

// ---------------------------------------------------------------------------
// The run

// The body of the schema-switched run: dbt's retry of the previous run when
// one is there and asked for, else a build of what the pull request changed
// (deferring to the main branch's state), else a build of everything.
py::object run_in_schema(py::dict a, py::object transition, py::object retry) {
  py::object after = a["after_project"];
  py::object result;
  if (py::hasattr(after, "run_results") && truthy(after.attr("dbt1_6")) && truthy(retry)) {
    result = after.attr("run_dbt_command")(words({"retry"}), py::arg("write_json") = true);
  } else {
    // Results of an earlier run must not stand for this one when this run
    // writes none (a project that does not parse, say). A retry keeps them:
    // they are what it retries.
    py::object stale = after.attr("run_results_path");
    if (truthy(os_path().attr("exists")(stale))) os().attr("remove")(stale);
    if (truthy(transition.attr("defer")))
      result = after.attr("run_dbt_command")(words({"build", "-s", "state:modified+"}), py::arg("write_json") = true,
                                             py::arg("defer") = true);
    else
      result = after.attr("run_dbt_command")(words({"build"}), py::arg("write_json") = true);
  }
  // A stop during the run ended dbt's run, not the command: it goes on here.
  ci_stop::raise_if_stopped();
  auto [out, err, success] = unpack<3>(result);
  return py::make_tuple(out, err, success);
}

py::object run_slim_ci(py::dict a) {
  py::object transition = a["transition"];
  py::object schema = a["ci_schema"];
  py::object retry = a["retry"];
  // The schema is written into profiles.yml, which dbt renders as Jinja, and
  // names the relations dbt builds: only a plain identifier gets there.
  if (!schema.is_none()) cli_dbt_utils::check_schema_name(schema);
  py::module_ m = globals.module();
  py::object run = make_bound_function(
      m, "run", [transition, retry](py::dict b) { return run_in_schema(b, transition, retry); },
      {ann("after_project", globals("DBTProject")), arg("ci_schema", schema)}, "run_slim_ci.<locals>.run",
      py::none(), false);
  py::object switched = globals("DBTProject").attr("set_schema_temporarily")("ci_schema")(run);
  return switched(transition.attr("after"));
}

// ---------------------------------------------------------------------------
// The report

py::object run_results(py::handle transition) { return transition.attr("after").attr("run_results"); }

bool is_success_status(py::handle status) {
  return status.equal(py::str("success")) || status.equal(py::str("pass"));
}

py::object status_mark(py::handle status) {
  if (is_success_status(status)) return globals("SUCCESS_EMOJI");
  if (status.equal(py::str("fail")) || status.equal(py::str("error"))) return globals("ERROR_EMOJI");
  return globals("WARNING_EMOJI");
}

py::object get_slim_ci_success(py::dict a) {
  py::list success_list;
  for (py::handle result : run_results(a["transition"])["results"])
    success_list.append(py::bool_(is_success_status(result["status"])));
  return builtin("all")(success_list);
}

py::object get_slim_ci_summary_table(py::dict a) {
  py::object results = run_results(a["transition"])["results"];
  py::module_ pd = import_module("pandas");
  py::list columns;
  for (const char* c : kSummaryColumns) columns.append(c);
  py::object df;
  if (py::len(results) == 0) {
    // A run that executed nothing (no node selected) gives the table's header
    // alone.
    df = pd.attr("DataFrame")(py::arg("columns") = columns);
  } else {
    df = pd.attr("DataFrame").attr("from_records")(results);
    df.attr("drop")(py::arg("columns") = words({"timing", "thread_id", "adapter_response"}),
                    py::arg("inplace") = true);
    py::dict renames;
    renames["execution_time"] = "seconds";
    renames["node_type"] = "type";
    df.attr("rename")(py::arg("columns") = renames, py::arg("inplace") = true);
    py::list types, names, seconds, marks;
    py::object adjusted_round = globals("adjusted_round");
    for (py::handle unique_id : df["unique_id"]) {
      py::list pieces = unique_id.attr("split")(".");
      types.append(pieces[0]);
      names.append(pieces[2]);
    }
    for (py::handle x : df["seconds"]) seconds.append(adjusted_round(x));
    for (py::handle status : df["status"]) marks.append(status_mark(status));
    // Whole columns replaced through assign: pandas takes an item assignment
    // that comes from native code for chained assignment and warns.
    py::dict replaced;
    replaced["type"] = types;
    replaced["name"] = names;
    replaced["seconds"] = seconds;
    replaced[" "] = marks;
    df = df.attr("assign")(**replaced)[columns];
  }
  df = df[df[" "].attr("isin")(a["include"])];
  return globals("generate_html_table")(df, py::arg("index") = false);
}

py::object slim_ci_details_helper(py::dict a) {
  py::object val = run_results(a["transition"])[a["key"]];
  py::module_ pd = import_module("pandas");
  py::object new_text;
  if (truthy(a["tabular"])) {
    if (py::isinstance<py::list>(val)) {
      new_text = globals("generate_html_table")(pd.attr("DataFrame").attr("from_records")(val),
                                                py::arg("index") = false);
    } else {
      py::list one;
      one.append(val);
      py::object df = pd.attr("DataFrame").attr("from_records")(one).attr("transpose")();
      py::dict renames;
      renames[py::int_(0)] = "value";
      df.attr("rename")(py::arg("columns") = renames, py::arg("inplace") = true);
      new_text = globals("generate_html_table")(df, py::arg("index") = true);
    }
  } else {
    new_text = py::str("```yaml\n") + globals("json").attr("dumps")(val, py::arg("indent") = 4) + py::str("\n```");
  }
  if (py::object(a["cur_len"]) + py::int_(py::len(new_text)) > globals("MAX_GITHUB_COMMENT_LENGTH"))
    new_text = globals("FULL_TRUNCATE_MSG");
  py::object name = a["name"];
  if (name.is_none() || !truthy(name)) name = a["key"];
  return py::str("<details><summary>") + name.attr("capitalize")() + py::str("</summary>\n") + new_text +
         py::str("</details>\n");
}

py::object get_slim_ci_summary(py::dict a) {
  py::object transition = a["transition"];
  // A run that failed is reported as failed even when every result it left
  // passed (a hook that failed, an error dbt wrote to standard error).
  bool succeeded = truthy(a["run_succeeded"]) && truthy(globals("get_slim_ci_success")(transition));
  py::object elapsed = globals("adjusted_round")(run_results(transition)["elapsed_time"], 1);
  py::object contents = py::str(succeeded ? "> [!Note]\n" : "> [!Warning]\n") + py::str("> - Run ") +
                        py::str(succeeded ? "succeeded" : "failed") + py::str(" in ") + py::str(elapsed) +
                        py::str(" seconds\n\n") + py::str(" ### Summary\n");

  py::object all_marks = globals("ALL_EMOJIS");
  py::object limit = globals("MAX_GITHUB_COMMENT_LENGTH");
  py::object notice = globals("TRUNCATE_NOTIFICATION_HELPER");
  py::object table;
  bool fits = false;
  for (py::ssize_t i = 0; i < py::len(all_marks); ++i) {
    py::object rest = all_marks[py::slice(py::int_(i), py::none(), py::none())];
    table = globals("get_slim_ci_summary_table")(transition, py::arg("include") = rest);
    if (i > 0) table = table + py::str("\n") + notice + globals("PARTIAL_TRUNCATE_MSG");
    if (py::int_(py::len(table)) <= limit) {
      fits = true;
      break;
    }
  }
  if (!fits) table = notice + globals("FULL_TRUNCATE_MSG");
  contents = contents + table;

  if (truthy(a["append_details"])) {
    contents = contents + py::str("\n\n ### Details\n");
    py::object details = globals("slim_ci_details_helper");
    contents = contents + details(transition, "metadata", py::arg("cur_len") = py::len(contents));
    contents = contents + details(transition, "args", py::arg("name") = "arguments", py::arg("cur_len") = py::len(contents));
    contents = contents +
               details(transition, "results", py::arg("name") = "run results", py::arg("cur_len") = py::len(contents));
  }
  return contents;
}

}  // namespace vq::cli_ci_checks_slim_ci

VQ_MODULE("velloquin.cli.ci.checks.slim_ci") {
  namespace py = pybind11;
  namespace ns = vq::cli_ci_checks_slim_ci;
  using vq::ann;
  using vq::arg;
  m.attr("json") = py::module_::import("json");
  vq::import_names(m, "typing", {"Optional", "Tuple", "Union"});
  vq::import_names(m, "velloquin.cli.project", {"DBTProject"});
  vq::import_names(m, "velloquin.cli.transition", {"DBTTransition"});
  vq::import_names(m, "velloquin.cli.utils.dataframes", {"generate_html_table"});
  vq::import_names(m, "velloquin.cli.utils.numbers", {"adjusted_round"});

  m.attr("SUCCESS_EMOJI") = "&#9989;";
  m.attr("WARNING_EMOJI") = "&#128312;";
  m.attr("ERROR_EMOJI") = "&#10060;";
  py::list all_marks;
  all_marks.append(m.attr("SUCCESS_EMOJI"));
  all_marks.append(m.attr("WARNING_EMOJI"));
  all_marks.append(m.attr("ERROR_EMOJI"));
  m.attr("ALL_EMOJIS") = all_marks;
  m.attr("MAX_GITHUB_COMMENT_LENGTH") = 65000;
  m.attr("FULL_TRUNCATE_MSG") = "Not included due to GitHub's character limit.\n";
  m.attr("PARTIAL_TRUNCATE_MSG") = "Some portions not included due to GitHub's character limit.";
  m.attr("TRUNCATE_NOTIFICATION_HELPER") = "> [!IMPORTANT]\n > ";

  const vq::Typing& t = vq::typing();
  py::object transition = m.attr("DBTTransition");
  py::object triple = t.Tuple[py::make_tuple(t.Union[py::make_tuple(t.str, t.Dict[py::make_tuple(t.str, t.Any)])],
                                             t.str, t.bool_)];
  py::object run = vq::make_bound_function(
      m, "run_slim_ci", &ns::run_slim_ci,
      {ann("transition", transition), ann("ci_schema", t.str), arg("retry", py::bool_(true))});
  vq::set_return_annotation(run, triple);
  vq::make_bound_function(m, "get_slim_ci_success", &ns::get_slim_ci_success, {ann("transition", transition)});
  vq::make_bound_function(m, "slim_ci_details_helper", &ns::slim_ci_details_helper,
                          {ann("transition", transition), ann("key", t.str),
                           ann("name", t.Optional[t.str], py::none()), ann("tabular", t.bool_, py::bool_(true)),
                           ann("cur_len", t.int_, py::float_(10000000000.0))});
  vq::make_bound_function(m, "get_slim_ci_summary_table", &ns::get_slim_ci_summary_table,
                          {ann("transition", transition), arg("include", all_marks)});
  vq::make_bound_function(m, "get_slim_ci_summary", &ns::get_slim_ci_summary,
                          {ann("transition", transition), ann("append_details", t.bool_, py::bool_(true)),
                           ann("run_succeeded", t.bool_, py::bool_(true))});
}
