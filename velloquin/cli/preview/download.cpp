// The tables behind a project's sources read out of BigQuery into pandas data
// frames: whole, or cut to roughly a wanted number of rows by a limit or by
// BigQuery's block sampling.
#include "extension/idioms.hpp"

namespace vq::cli_preview_download {
namespace py = pybind11;

const char* const kRegions[] = {"region-us", "region-eu"};

// A table name in BigQuery's standard SQL, every part backquoted. The project
// is named: the client's default project need not be the table's.
py::object table_in_sql(py::handle project_id, py::handle dataset_id, py::handle table_id) {
  return py::str("`{}`.`{}`.`{}`").format(project_id, dataset_id, table_id);
}

// The row counts of every table of the profile's project, from the storage
// views of the US and the EU region (in one frame, the US rows first).
py::object row_counts(py::handle proj, py::handle client, py::handle pd) {
  auto [profiles, target] = unpack<2>(proj.attr("get_profile_target")());
  py::object project_name = target["project"];
  py::list frames;
  for (const char* region : kRegions) {
    py::object query = py::str("select table_schema as dataset_id, table_name as table_id, total_rows from `") +
                       py::str(project_name) + py::str("`.`") + py::str(region) +
                       py::str("`.INFORMATION_SCHEMA.TABLE_STORAGE");
    frames.append(client.attr("query")(query).attr("to_dataframe")());
  }
  return pd.attr("concat")(frames);
}

// The one row count of a table, or an error when there is none or several.
py::object table_rows(py::handle rows_df, py::handle dataset_id, py::handle table_id) {
  py::object df = py::reinterpret_borrow<py::object>(rows_df);
  py::object found = df.attr("where")(df["dataset_id"].attr("__eq__")(dataset_id))
                         .attr("where")(df["table_id"].attr("__eq__")(table_id))
                         .attr("dropna")()["total_rows"];
  if (py::len(found) != 1) raise(PyExc_ValueError, "no single row count");
  return builtin("int")(found.attr("iloc")[py::int_(0)]);
}

py::object download(py::dict a) {
  py::object proj = a["proj"];
  py::object source_ids = a["source_ids"];
  py::object limit = a["limit"];
  py::object max_sampling_percent = a["max_sampling_percent"];
  if (!truthy(source_ids)) {
    proj.attr("mount_manifest")();
    source_ids = py::list(proj.attr("manifest")["sources"].attr("keys")());
  }
  py::list dfs, relations;
  if (!py::object(proj.attr("dialect")).equal(py::str("bigquery"))) return py::make_tuple(dfs, relations);

  py::object bigquery = import_module("google.cloud.bigquery");
  py::object pd = import_module("pandas");
  proj.attr("get_dbt_connection")();
  auto client = [&] { return proj.attr("connection").attr("handle"); };
  py::object rows_df = truthy(limit) ? row_counts(proj, client(), pd) : py::none();

  for (py::handle id_ : source_ids) {
    py::object relation_name = proj.attr("get_relation_name")(id_);
    if (!truthy(relation_name))
      raise_object(builtin("ValueError")(py::str("Could not get relation name for node ") + py::str(id_)));
    auto [project_id, dataset_id, table_id] = unpack<3>(relation_name.attr("replace")("`", "").attr("split")("."));

    py::object share = py::none();
    if (truthy(limit)) {
      // A table whose row count is unknown (or 0) cannot be cut to a share: skipped.
      try {
        share = limit / table_rows(rows_df, dataset_id, table_id);
      } catch (py::error_already_set& e) {
        if (!caught_by_except_exception(e)) throw;
        continue;
      }
    }

    py::object table_ref = bigquery.attr("DatasetReference")(project_id, dataset_id).attr("table")(table_id);
    py::object table = client().attr("get_table")(table_ref);
    bool is_view = py::object(table.attr("table_type")).equal(py::str("VIEW"));

    py::object limit_string = py::str("");
    if (truthy(limit) && share < py::int_(1)) {
      if (truthy(max_sampling_percent) && share < max_sampling_percent && !is_view) {
        py::object percent = builtin("round")(share * py::int_(100), 9);
        limit_string = py::str("TABLESAMPLE SYSTEM (") + builtin("format")(percent, "") + py::str(" PERCENT)");
      } else {
        limit_string = py::str("limit ") + builtin("format")(limit, "");
      }
    }

    py::object frame;
    if (limit_string.equal(py::str("")) && !is_view) {
      frame = client().attr("list_rows")(table).attr("to_dataframe")();
    } else {
      py::object query = py::str("select * from ") + table_in_sql(project_id, dataset_id, table_id) + py::str(" ") +
                         limit_string;
      frame = client().attr("query")(query).attr("to_dataframe")();
    }
    dfs.append(frame);
    relations.append(py::make_tuple(project_id, dataset_id, table_id));
  }
  return py::make_tuple(dfs, relations);
}

}  // namespace vq::cli_preview_download

VQ_MODULE("velloquin.cli.preview.download") {
  namespace py = pybind11;
  using vq::ann;
  const vq::Typing& t = vq::typing();
  vq::import_names(m, "typing", {"List", "Optional", "Tuple"});
  vq::import_names(m, "velloquin.cli.project", {"DBTProject"});
  // pandas is imported when a download runs; the annotation names its frame type.
  py::object frames = t.List[py::str("pd.DataFrame")];
  py::object relations = t.List[t.Tuple[py::make_tuple(t.str, t.str, t.str)]];
  vq::set_return_annotation(
      vq::make_bound_function(m, "download", &vq::cli_preview_download::download,
                              {ann("proj", m.attr("DBTProject")), ann("source_ids", t.Optional[t.List[t.str]], py::none()),
                               ann("limit", t.Optional[t.int_], py::none()),
                               ann("max_sampling_percent", t.float_, py::float_(0.2))}),
      t.Tuple[py::make_tuple(frames, relations)]);
}
