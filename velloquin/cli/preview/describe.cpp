// Describe: the columns, with their types, that the warehouse reports for the
// relation of each of a list of dbt nodes, optionally written into the
// project's catalog.json (the schema that lineage reads).
#include "velloquin/cli/preview/query.hpp"
#include "velloquin/cli/utils/files_and_directories.hpp"

namespace vq::cli_preview_describe {
namespace py = pybind11;
namespace batch = vq::preview_batch;
namespace files = vq::cli_utils_files_and_directories;
using batch::is_dialect;

const Globals globals{"velloquin.cli.preview.describe"};

// The text of a node without a relation in the manifest, read anew: an id the
// project does not have, or a disabled node, is told apart from a node that
// has no relation.
py::str relation_not_found(py::handle proj, py::handle node_id) {
  py::object why = batch::node_without_sql(proj, node_id);
  if (!why.is_none()) return why;
  return py::str("Can't find relation ") + py::str(node_id) + py::str(" in manifest after compiling.");
}

// An ephemeral model is never built: dbt puts its SQL into the models that
// select from it, and the warehouse has no relation of that name (or one that
// something else left there). None for any other node.
py::object ephemeral(py::handle proj, py::handle node_id) {
  py::object nodes = proj.attr("manifest").attr("get")("nodes");
  if (!py::isinstance<py::dict>(nodes)) return py::none();
  py::object record = nodes.attr("get")(node_id);
  if (!py::isinstance<py::dict>(record)) return py::none();
  py::object config = record.attr("get")("config");
  if (!py::isinstance<py::dict>(config) || !config.attr("get")("materialized").equal(py::str("ephemeral")))
    return py::none();
  return py::str("Model ") + py::str(node_id) +
         py::str(" is ephemeral: dbt builds no relation for it in the warehouse, so it has no columns to describe");
}

// The parts of a PostgreSQL qualified name: a quoted part as written (with ""
// standing for one quote, dots allowed), an unquoted one folded to lower case
// as PostgreSQL folds it.
std::vector<py::object> postgres_name_parts(py::handle relation_name) {
  std::string text = py::str(relation_name).cast<std::string>();
  std::vector<py::object> parts;
  std::string part;
  bool quoted = false, was_quoted = false;
  auto finish = [&] {
    py::object value = py::str(part);
    parts.push_back(was_quoted ? value : value.attr("strip")().attr("lower")());
    part.clear();
    was_quoted = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        part += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        part += c;
      }
    } else if (c == '"') {
      quoted = was_quoted = true;
    } else if (c == '.') {
      finish();
    } else {
      part += c;
    }
  }
  if (quoted) raise(PyExc_ValueError, "Unterminated quoted name in relation " + text);
  finish();
  return parts;
}

// A SQL string literal holding `text` as it is.
py::object sql_literal(py::handle text) {
  return py::str("'") + py::str(text).attr("replace")("'", "''") + py::str("'");
}

// The query and the two keys of its answer that give a column's name and type.
struct DescribeQuery {
  py::object contents;
  const char* name_key;
  const char* type_key;
};

DescribeQuery describe_query(py::handle proj, py::handle relation_name) {
  py::str relation(relation_name);
  if (is_dialect(proj, "snowflake")) return {py::str("DESCRIBE TABLE ") + relation + py::str("\n"), "name", "type"};
  if (is_dialect(proj, "databricks"))
    return {py::str("DESCRIBE TABLE ") + relation + py::str("\n"), "col_name", "data_type"};
  if (is_dialect(proj, "duckdb"))
    return {py::str("DESCRIBE TABLE ") + relation + py::str("\n"), "column_name", "column_type"};
  if (is_dialect(proj, "redshift"))
    return {py::str("SHOW COLUMNS FROM TABLE ") + relation + py::str("\n"), "column_name", "data_type"};
  if (is_dialect(proj, "postgres")) {
    // Schema and table go in as literals and the columns come in table order:
    // the catalog numbers them by their position here. Each type is written
    // as PostgreSQL formats it, as dbt's docs generation writes the catalog
    // (numeric(38,10), integer[]), where information_schema says only
    // "numeric" and "ARRAY".
    std::vector<py::object> parts = postgres_name_parts(relation);
    if (parts.size() < 2) raise(PyExc_ValueError, "No schema and table in relation name " + relation.cast<std::string>());
    py::object schema = parts[parts.size() - 2];
    py::object table = parts[parts.size() - 1];
    py::object query =
        py::str("SELECT a.attname AS column_name, pg_catalog.format_type(a.atttypid, a.atttypmod) AS data_type "
                "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
                "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = ") +
        sql_literal(schema) + py::str(" AND c.relname = ") + sql_literal(table) +
        py::str(" AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum\n");
    return {query, "column_name", "data_type"};
  }
  raise(PyExc_ValueError, "No describe query for dialect " + py::str(proj.attr("dialect")).cast<std::string>());
}

// Databricks lists a partitioned table's partition columns again after the
// columns, below an empty row and "#" headings: the columns end there.
bool ends_columns(py::handle proj, py::handle name) {
  if (!is_dialect(proj, "databricks")) return false;
  if (name.is_none()) return true;
  py::object text = py::str(name).attr("strip")();
  return !truthy(text) || truthy(text.attr("startswith")("#"));
}

py::object get_columns_dialect(py::dict a) {
  py::object proj = a["proj"];
  py::object node_id = a["node_id"];
  proj.attr("mount_manifest")();
  py::object relation = proj.attr("get_relation_name")(node_id);
  if (relation.is_none()) {
    proj.attr("mount_manifest")(py::arg("force_run") = true, py::arg("force_read") = true);
    relation = proj.attr("get_relation_name")(node_id);
  }
  // On the manifest as read last: a model added since the manifest on disk
  // was written is only known after the parse above.
  py::object not_built = ephemeral(proj, node_id);
  if (!not_built.is_none()) return py::make_tuple(not_built, py::none());
  if (relation.is_none()) return py::make_tuple(relation_not_found(proj, node_id), py::none());
  if (is_dialect(proj, "bigquery")) return globals("bq_describe")(proj, relation);

  DescribeQuery query = describe_query(proj, relation);
  py::object result = globals("generate_and_execute_macro")(
      proj, py::arg("macro_name_prefix") = "describe", py::arg("macro_file_prefix") = "describe",
      py::arg("macro_contents") = query.contents, py::arg("macro_template") = globals("QUERY_PREVIEW_TEMPLATE"),
      py::arg("save_path") = proj.attr("target_path"), py::arg("save_file_prefix") = "test",
      py::arg("save_file_suffix") = "json");
  auto [out, saved] = unpack<2>(result);
  if (!truthy(saved)) return py::make_tuple(out, py::none());
  py::list entries;
  for (py::handle row : import_module("json").attr("loads")(saved)) {
    py::object name = row[query.name_key];
    if (ends_columns(proj, name)) break;
    py::dict entry;
    entry["name"] = name;
    entry["type"] = row[query.type_key];
    entries.append(entry);
  }
  return py::make_tuple(out, entries);
}

py::object process_describe_output(py::dict a) {
  py::object proj = a["proj"];
  py::object node_id = a["node_id"];
  auto [text, columns] = unpack<2>(a["output"]);
  py::object output_cls = globals("DescribeOutput");
  if (!columns.is_none() && !columns.equal(py::list())) return output_cls(py::none(), columns);

  py::object kinds = globals("VelloquinErrorType");
  py::object dbt_error = globals("DBTError");
  py::object kind, msg, parse_error = batch::project_parse_error(text);
  // Any dbt error heading: DuckDB, for one, reports a failed query as a
  // "Runtime Error", not a "Database Error".
  if (!parse_error.is_none()) {
    kind = kinds.attr("PARSE_ERROR");
    msg = parse_error;
  } else if (truthy(text) && truthy(dbt_error.attr("has_dbt_error")(text))) {
    kind = kinds.attr("DATABASE_ERROR");
    msg = dbt_error.attr("extract_dbt_error")(text);
  } else if (columns.equal(py::list())) {
    kind = kinds.attr("DATABASE_ERROR");
    msg = py::str("No columns found for ") + py::str(node_id) + py::str(" in database.");
  } else {
    kind = kinds.attr("FILE_NOT_FOUND");
    msg = truthy(text) ? text : py::str("");
  }
  py::list errors;
  errors.append(globals("VelloquinCliError")(node_id, kind, msg, proj.attr("dialect")));
  return output_cls(errors, py::none());
}

py::object describe(py::dict a) {
  py::object proj = a["proj"];
  py::object node_id = a["node_id"];
  return globals("process_describe_output")(proj, node_id, globals("get_columns_dialect")(proj, node_id));
}

// The catalog's columns of one described node: name -> {"type", "index",
// "name", "comment"}. The index counts from 1 where docs generation counts so
// (PostgreSQL and DuckDB number columns by their position in the table), else
// from 0. A column the entry had already keeps its comment, which docs
// generation read from the warehouse and describe does not.
py::dict catalog_columns(py::handle proj, py::handle columns, py::handle previous) {
  py::dict out;
  py::ssize_t index = is_dialect(proj, "postgres") || is_dialect(proj, "duckdb") ? 1 : 0;
  for (py::handle column : columns) {
    py::object name = column["name"];
    py::object comment = py::none();
    if (py::isinstance<py::dict>(previous) && previous.contains(name) && py::isinstance<py::dict>(previous[name]))
      comment = previous[name].attr("get")("comment");
    py::dict entry;
    entry["type"] = column["type"];
    entry["index"] = py::int_(index++);
    entry["name"] = name;
    entry["comment"] = comment;
    out[name] = entry;
  }
  return out;
}

// Sources have a section of their own in the catalog, as in the manifest.
py::str catalog_section(py::handle node_id) {
  return py::str(truthy(node_id.attr("startswith")("source.")) ? "sources" : "nodes");
}

// The catalog entry of a node that docs generation has not seen (built after
// it ran): its relation from the manifest, no statistics, columns to come.
py::dict new_catalog_entry(py::handle proj, py::handle node_id) {
  py::object record = proj.attr("manifest")[catalog_section(node_id)].attr("get")(node_id, py::dict());
  py::object config = record.attr("get")("config", py::dict());
  py::object materialized = py::isinstance<py::dict>(config) ? config.attr("get")("materialized") : py::none();
  const char* type = "BASE TABLE";
  if (materialized.equal(py::str("view"))) type = "VIEW";
  if (materialized.equal(py::str("materialized_view"))) type = "MATERIALIZED VIEW";
  py::object name = record.attr("get")("identifier");
  if (name.is_none()) name = record.attr("get")("alias");
  if (name.is_none()) name = record.attr("get")("name");
  py::dict metadata;
  metadata["type"] = type;
  metadata["schema"] = record.attr("get")("schema");
  metadata["name"] = name;
  metadata["database"] = record.attr("get")("database");
  metadata["comment"] = py::none();
  metadata["owner"] = py::none();
  py::dict has_stats;
  has_stats["id"] = "has_stats";
  has_stats["label"] = "Has Stats?";
  has_stats["value"] = false;
  has_stats["include"] = false;
  has_stats["description"] = "Indicates whether there are statistics for this table";
  py::dict stats;
  stats["has_stats"] = has_stats;
  py::dict entry;
  entry["metadata"] = metadata;
  entry["columns"] = py::dict();
  entry["stats"] = stats;
  entry["unique_id"] = node_id;
  return entry;
}

// The project's catalog, loaded (docs generation runs when there is none); a
// file that is not a catalog is named.
py::dict loaded_catalog(py::handle proj) {
  auto unreadable = [&](const std::string& why) {
    raise(PyExc_ValueError, "Could not update the catalog " + py::str(proj.attr("catalog_path")).cast<std::string>() +
                                ": " + why + "; dbt docs generate writes it anew");
  };
  try {
    proj.attr("mount_catalog")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    unreadable("it is not valid JSON (" + py::str(e.value()).cast<std::string>() + ")");
  }
  py::object catalog = proj.attr("catalog");
  if (!py::isinstance<py::dict>(catalog)) unreadable("it holds no JSON object");
  return py::reinterpret_borrow<py::dict>(catalog);
}

// The described columns into catalog.json: each node's entry (in "sources"
// for a source) gets the columns read, and a node the catalog lacks gets an
// entry. The file is replaced in one rename, so that a reader sees the old
// catalog or the new one, never a part.
void update_catalog(py::handle proj, py::handle node_ids, py::handle results) {
  py::list described;  // (node id, columns)
  py::ssize_t position = 0;
  for (py::handle record : results) {
    py::object columns = record.attr("column_dict");
    if (truthy(columns)) described.append(py::make_tuple(node_ids[py::int_(position)], columns));
    ++position;
  }
  if (described.empty()) return;
  py::dict catalog = loaded_catalog(proj);
  for (py::handle item : described) {
    py::object node_id = item[py::int_(0)];
    py::str section_name = catalog_section(node_id);
    if (!catalog.contains(section_name) || !py::isinstance<py::dict>(catalog[section_name]))
      catalog[section_name] = py::dict();
    py::object section = catalog[section_name];
    if (!section.contains(node_id) || !py::isinstance<py::dict>(section[node_id]))
      section[node_id] = new_catalog_entry(proj, node_id);
    py::object entry = section[node_id];
    entry["columns"] = catalog_columns(proj, item[py::int_(1)], entry.attr("get")("columns"));
  }
  py::object text = import_module("orjson").attr("dumps")(catalog);
  files::replace_file_atomically(proj.attr("catalog_path"), "wb", [&](py::object f) { f.attr("write")(text); });
}

py::object describe_parallel(py::dict a) {
  py::object proj = a["proj"];
  py::object node_ids = a["node_ids"];
  return batch::with_batch_pool(proj, node_ids, [&](const batch::Pool* pool) -> py::object {
    if (truthy(a["defer"])) {
      proj.attr("mount_manifest")();
      py::object node_to_compile = py::none();
      for (py::handle key : proj.attr("manifest")["nodes"]) {
        if (!node_ids.contains(key)) {
          node_to_compile = py::reinterpret_borrow<py::object>(key);
          break;
        }
      }
      if (node_to_compile.is_none()) raise(PyExc_Exception, "All nodes selected, use dbt docs generate instead");
      py::list one;
      one.append(node_to_compile);
      py::object failed = batch::compile_first(proj, one, py::bool_(false), a["defer"]);
      if (!failed.is_none()) return failed;
    }

    py::object task = globals("describe");
    py::list results;
    if (pool == nullptr) {
      py::list items;
      for (py::handle node_id : node_ids) items.append(py::make_tuple(node_id));
      results = batch::run_here(proj, task, items);
    } else {
      // Workers must never parse the project into the shared target directory:
      // the manifest is loaded (and refreshed once, when it misses a node) here.
      proj.attr("mount_manifest")();
      py::object relation_name = proj.attr("get_relation_name");
      for (py::handle node_id : node_ids) {
        if (relation_name(node_id).is_none()) {
          proj.attr("mount_manifest")(py::arg("force_run") = true, py::arg("force_read") = true);
          break;
        }
      }
      batch::PoolBatch work(py::len(node_ids));
      py::ssize_t position = 0;
      for (py::handle node_id : node_ids) {
        if (relation_name(node_id).is_none())
          work.done(position, globals("process_describe_output")(
                                  proj, node_id, py::make_tuple(relation_not_found(proj, node_id), py::none())));
        else
          work.hand_over(position, py::make_tuple(node_id));
        ++position;
      }
      // BigQuery describes a table through its client: no temporary macro.
      results = work.finish(*pool, proj, task, !is_dialect(proj, "bigquery"));
    }

    if (truthy(a["update"]) && !results.empty()) update_catalog(proj, node_ids, results);
    return batch::described(results);
  });
}

}  // namespace vq::cli_preview_describe

VQ_MODULE("velloquin.cli.preview.describe") {
  namespace pd = vq::cli_preview_describe;
  namespace py = pybind11;
  using vq::ann;
  const vq::Typing& t = vq::typing();
  vq::preview_batch::import_batch_names(m);
  vq::import_names(m, "velloquin.cli.preview._bq_helper", {"bq_describe"});
  py::object project = m.attr("DBTProject");

  py::object column_list = t.List[t.Dict[py::make_tuple(t.str, t.str)]];
  py::dict annotations;
  annotations["errors"] = t.Optional[t.List[m.attr("VelloquinCliError")]];
  annotations["column_dict"] = t.Optional[column_list];
  py::object output = vq::preview_batch::make_record_class(m, "DescribeOutput", {"errors", "column_dict"}, annotations);

  py::object pair = t.Tuple[py::make_tuple(t.str, t.Optional[column_list])];
  vq::set_return_annotation(vq::make_bound_function(m, "process_describe_output", &pd::process_describe_output,
                                                    {ann("proj", project), ann("node_id", t.str), ann("output", pair)}),
                            output);
  vq::set_return_annotation(
      vq::make_bound_function(m, "describe", &pd::describe, {ann("proj", project), ann("node_id", t.str)}), output);
  vq::set_return_annotation(
      vq::make_bound_function(m, "describe_parallel", &pd::describe_parallel,
                              {ann("proj", project), ann("node_ids", t.List[t.str]),
                               ann("update", t.bool_, py::bool_(false)), ann("defer", t.bool_, py::bool_(false))}),
                            t.Dict[py::make_tuple(t.str, t.Any)]);
  vq::set_return_annotation(vq::make_bound_function(m, "get_columns_dialect", &pd::get_columns_dialect,
                                                    {ann("proj", project), ann("node_id", t.str)}),
                            pair);
}
