// The conversion of a preview's values (see preview_values.hpp). dbt turns
// the rows of a query into an agate table and the preview macro writes it with
// the table's to_json: decimals through float (digits lost), NaN and the
// infinities bare (not JSON), bytes through str() ("<memory at 0x...>"). While
// a preview macro runs, the rows are made readable on their way into the
// table, and the table is written by the writer below.
#include "velloquin/cli/preview/preview_values.hpp"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "velloquin/cli/utils/files_and_directories.hpp"

namespace vq::preview_values {
namespace py = pybind11;
namespace files = vq::cli_utils_files_and_directories;

// The module the replacement functions are made in (they are never pickled).
constexpr const char* kModule = "velloquin.cli.preview.query";

// ---------------------------------------------------------------------------
// Infinite dates and timestamps

// The objects that stand for infinite dates and timestamps: for 'infinity' and
// '-infinity' the clients (psycopg2, DuckDB's) hand out the types' own max and
// min objects, and build a new object for every real value, so these very
// objects tell an infinity from a real 9999-12-31. They live as long as the
// datetime module.
struct Infinities {
  PyObject* later[2];    // datetime.max, date.max
  PyObject* earlier[2];  // datetime.min, date.min
};

const Infinities& infinities() {
  static const Infinities objects = [] {
    py::module_ datetime = import_module("datetime");
    py::object timestamp = datetime.attr("datetime"), date = datetime.attr("date");
    return Infinities{{timestamp.attr("max").ptr(), date.attr("max").ptr()},
                      {timestamp.attr("min").ptr(), date.attr("min").ptr()}};
  }();
  return objects;
}

// "Infinity" or "-Infinity" for an infinite date or timestamp, as for an
// infinite number; else None.
py::object infinite_text(py::handle value) {
  const Infinities& objects = infinities();
  for (PyObject* later : objects.later)
    if (value.ptr() == later) return py::str("Infinity");
  for (PyObject* earlier : objects.earlier)
    if (value.ptr() == earlier) return py::str("-Infinity");
  return py::none();
}

// A date, time or timestamp as the preview writes it: an infinite one as
// "Infinity" or "-Infinity", any other in ISO form. None for any other value.
py::object temporal_text(py::handle value) {
  py::object infinite = infinite_text(value);
  if (!infinite.is_none()) return infinite;
  py::module_ datetime = import_module("datetime");
  if (py::isinstance(value, datetime.attr("date")) || py::isinstance(value, datetime.attr("time")))
    return value.attr("isoformat")();
  return py::none();
}

// ---------------------------------------------------------------------------
// Values as JSON text

// A number JSON cannot hold (NaN, the infinities) as text; else none.
py::object non_finite_text(py::handle number) {
  py::object is_nan = number.attr("is_nan")(), is_infinite = number.attr("is_infinite")();
  if (truthy(is_nan)) return py::str("NaN");
  if (truthy(is_infinite)) return py::str(truthy(number.attr("is_signed")()) ? "-Infinity" : "Infinity");
  return py::none();
}

// The most digits a warehouse's decimal type holds before the point and after
// it (PostgreSQL's numeric; DuckDB's decimal holds far fewer).
constexpr long kIntegerDigits = 131072, kFractionDigits = 16383;

// A finite decimal as the warehouses write it: positional, with every digit
// it has (0E-10 is 0.0000000000, 1.000E-7 is 0.0000001000, 1E+5 is 100000).
// A number only JSON text can hold (1e200000 in a json document) keeps its
// exponent rather than become that many digits. Either is a JSON number.
py::str decimal_text(py::handle number) {
  long exponent = number.attr("as_tuple")().attr("exponent").cast<long>();
  long leading = number.attr("adjusted")().cast<long>();
  if (exponent < -kFractionDigits || leading >= kIntegerDigits) return py::str(number);
  return builtin("format")(number, "f");
}

// A decimal or a float as JSON text: a finite decimal with all its digits
// (decimal_text), a float as Python writes it, NaN and the infinities as
// text. None for any other value.
py::object json_number(py::handle value, py::handle dumps) {
  py::object decimal = import_module("decimal").attr("Decimal");
  bool is_float = py::isinstance<py::float_>(value);
  if (!is_float && !py::isinstance(value, decimal)) return py::none();
  py::object number = is_float ? decimal(builtin("repr")(value)) : py::reinterpret_borrow<py::object>(value);
  py::object text = non_finite_text(number);
  if (!text.is_none()) return dumps(text);
  return is_float ? py::object(dumps(value)) : py::object(decimal_text(number));
}

bool is_binary(py::handle value) {
  return py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value) ||
         py::isinstance<py::memoryview>(value);
}

// A member name as JSON text, as json.dumps names a key: a text as it is,
// true, false and null, a number as Python writes it; anything else (which
// json.dumps refuses) by its text.
py::str json_key(py::handle key, py::handle dumps) {
  if (py::isinstance<py::str>(key)) return dumps(key);
  py::object json = import_module("json");
  if (key.is_none() || py::isinstance<py::bool_>(key) || py::isinstance<py::int_>(key) ||
      py::isinstance<py::float_>(key))
    return dumps(json.attr("dumps")(key));
  return dumps(py::str(key));
}

// `value` (a client's array, JSON or record value, or rows loaded from JSON)
// as JSON text laid out as json.dumps lays it out: numbers with every digit
// (json_number), binary values as hexadecimal text, infinite dates and
// timestamps as "Infinity" and "-Infinity", other dates, times and timestamps
// in ISO form, and any other value JSON has no form for by its text, as dbt
// writes the values of arrays and records. `dumps` writes texts and the
// values JSON has.
py::str json_text(py::handle value, py::handle dumps) {
  py::object number = json_number(value, dumps);
  if (!number.is_none()) return number;
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    py::list items;
    for (py::handle item : value) items.append(json_text(item, dumps));
    return py::str("[") + py::str(", ").attr("join")(items) + py::str("]");
  }
  if (py::isinstance<py::dict>(value)) {
    py::list members;
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(value))
      members.append(json_key(k, dumps) + py::str(": ") + json_text(v, dumps));
    return py::str("{") + py::str(", ").attr("join")(members) + py::str("}");
  }
  if (is_binary(value)) return dumps(py::str("\\x") + builtin("bytes")(value).attr("hex")());
  if (value.is_none() || py::isinstance<py::str>(value) || py::isinstance<py::bool_>(value) ||
      py::isinstance<py::int_>(value))
    return dumps(value);
  py::object temporal = temporal_text(value);
  if (!temporal.is_none()) return dumps(temporal);
  return dumps(py::str(value));
}

// ---------------------------------------------------------------------------
// Values on their way into the table

// Binary values as hexadecimal text; arrays, JSON and records as the JSON text
// that dbt would make of them, but with every digit of their numbers. A
// column's own infinite dates and timestamps stay as they are, so that the
// table still takes the column for dates, and are written as text at the end
// (json_value).
py::object readable(py::handle value) {
  if (is_binary(value)) return py::str("\\x") + builtin("bytes")(value).attr("hex")();
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value) || py::isinstance<py::dict>(value))
    return json_text(value, import_module("json").attr("dumps"));
  return py::reinterpret_borrow<py::object>(value);
}

// dbt's table_from_data_flat(data, column_names), handed readable rows. A
// column that holds a text (a date before year 1 that the client gives as the
// warehouse's text, beside dates it could convert) becomes a column of texts,
// which would write its dates and timestamps by str(): an infinite one as the
// type's last or first day, the others unlike the same values in a column of
// dates. They are given the texts that a column of dates shows for them.
py::object readable_rows_into(py::object original) {
  return make_function(
      py::module_::import(kModule), "table_from_data_flat",
      py::cpp_function([original](py::object data, py::object column_names) {
        py::list rows;
        py::set text_columns;
        for (py::handle row : data) {
          py::dict values;
          for (auto [k, v] : py::reinterpret_borrow<py::dict>(row)) {
            py::object value = readable(v);
            if (py::isinstance<py::str>(value)) text_columns.add(k);
            values[k] = value;
          }
          rows.append(values);
        }
        if (!text_columns.empty())
          for (py::handle row : rows)
            for (auto [k, v] : py::reinterpret_borrow<py::dict>(row)) {
              if (!text_columns.contains(k)) continue;
              py::object temporal = temporal_text(v);
              if (!temporal.is_none()) row[k] = temporal;
            }
        return original(rows, column_names);
      }),
      {arg("data"), arg("column_names")}, "table_from_data_flat", py::none(), false);
}

// ---------------------------------------------------------------------------
// Distinct column names

// The first column of a name keeps it; each later one gets the first of
// name_2, name_3, ... that no column has as the query names it and no column
// got before.
py::list distinct_names(py::handle names) {
  py::set given, taken;
  for (py::handle name : names) given.add(name);
  py::list out;
  for (py::handle name : names) {
    py::object chosen = py::reinterpret_borrow<py::object>(name);
    if (taken.contains(chosen) && py::isinstance<py::str>(name)) {
      for (long n = 2;; ++n) {
        chosen = py::str("{}_{}").format(name, n);
        if (!given.contains(chosen) && !taken.contains(chosen)) break;
      }
    }
    taken.add(chosen);
    out.append(chosen);
  }
  return out;
}

// dbt's SQLConnectionManager.process_results(column_names, rows): each row as
// a map keyed by the column's name, and the caller's list of names (which it
// hands on to the table) made distinct in place. dbt's own numbering gives a
// later column the name of one the query named so (1 as dup, 2 as dup, 3 as
// dup_2), and one of the two values is lost from the rows.
py::object rows_by_distinct_names() {
  py::object fn = make_function(
      py::module_::import(kModule), "process_results",
      py::cpp_function([](py::object, py::object column_names, py::object rows) {
        py::list names = distinct_names(column_names);
        if (py::isinstance<py::list>(column_names))
          for (py::ssize_t i = 0, n = py::len(names); i < n; ++i) column_names[py::int_(i)] = names[i];
        py::list out;
        for (py::handle row : rows) out.append(builtin("dict")(builtin("zip")(names, row)));
        return out;
      }),
      {arg("cls"), arg("column_names"), arg("rows")}, "SQLConnectionManager.process_results", py::none(), false);
  return builtin("classmethod")(fn);
}

// ---------------------------------------------------------------------------
// The table written as strict JSON

// One value as JSON text: a decimal with all its digits, a float as Python
// writes it, a number, date or timestamp JSON cannot hold as text, anything
// else as the column's type makes it ready for JSON, or as its text when JSON
// cannot hold that.
py::str json_value(py::handle column_type, py::handle value, py::handle dumps) {
  if (value.is_none()) return py::str("null");
  py::object number = json_number(value, dumps);
  if (!number.is_none()) return number;
  py::object infinite = infinite_text(value);
  if (!infinite.is_none()) return dumps(infinite);
  py::object ready = column_type.attr("jsonify")(value);
  try {
    return dumps(ready);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    return dumps(py::str(value));
  }
}

// The table's rows as a JSON array of objects keyed by column name, laid out
// as json.dump lays them out.
py::str table_json(py::handle table) {
  py::object dumps = import_module("functools").attr("partial")(
      import_module("json").attr("dumps"), py::arg("ensure_ascii") = false, py::arg("allow_nan") = false);
  py::list types(table.attr("column_types"));
  py::list keys;
  for (py::handle name : table.attr("column_names")) keys.append(dumps(py::str(name)) + py::str(": "));
  py::list rows;
  for (py::handle row : table.attr("rows")) {
    py::list members;
    py::ssize_t i = 0;
    for (py::handle value : row) {
      members.append(py::object(keys[i]) + json_value(types[i], value, dumps));
      ++i;
    }
    rows.append(py::str("{") + py::str(", ").attr("join")(members) + py::str("}"));
  }
  return py::str("[") + py::str(", ").attr("join")(rows) + py::str("]");
}

// agate's Table.to_json, the form the preview macro calls (a path and nothing
// else) written as strict JSON in UTF-8; any other form as agate writes it.
py::object strict_to_json(py::object original) {
  return make_function(
      py::module_::import(kModule), "to_json",
      py::cpp_function([original](py::args args, py::kwargs kwargs) -> py::object {
        if (py::len(args) != 2 || py::len(kwargs) != 0) return original(*args, **kwargs);
        py::object path = args[1];
        if (!py::isinstance<py::str>(path) && !py::isinstance(path, import_module("os").attr("PathLike")))
          return original(*args, **kwargs);
        py::str text = table_json(args[0]);
        py::object directory = os_path().attr("dirname")(path);
        if (truthy(directory)) os().attr("makedirs")(directory, py::arg("exist_ok") = true);
        files::write_text(path, text);
        return py::none();
      }),
      {arg("self"), arg("path"), arg("key", py::none()), arg("newline", py::bool_(false)),
       arg("indent", py::none()), varkw("kwargs")},
      "Table.to_json", py::none(), false);
}

py::object strict_json(py::handle text) {
  if (!py::isinstance<py::str>(text)) return py::reinterpret_borrow<py::object>(text);
  if (!truthy(text.attr("__contains__")("NaN")) && !truthy(text.attr("__contains__")("Infinity")))
    return py::reinterpret_borrow<py::object>(text);
  py::object json = import_module("json");
  py::object decimal = import_module("decimal").attr("Decimal");
  // Such rows hold floats' texts: one in exponent form is read as the float it
  // is, which writes it again as it was (1e-07), any other as a decimal,
  // which keeps its digits (1.10).
  py::cpp_function number([decimal](py::str written) -> py::object {
    if (truthy(written.attr("__contains__")("e")) || truthy(written.attr("__contains__")("E"))) {
      py::object value = builtin("float")(written);
      if (truthy(import_module("math").attr("isfinite")(value))) return value;
    }
    return decimal(written);
  });
  py::object rows;
  try {
    // Bare NaN and infinities come back as the decimals they name.
    rows = json.attr("loads")(text, py::arg("parse_float") = number, py::arg("parse_constant") = decimal);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return py::reinterpret_borrow<py::object>(text);
  }
  py::object dumps = import_module("functools").attr("partial")(json.attr("dumps"), py::arg("ensure_ascii") = false,
                                                                py::arg("allow_nan") = false);
  return json_text(rows, dumps);
}

// ---------------------------------------------------------------------------
// What the client cannot convert

// A psycopg2 type caster that gives the server's text of a value that the
// caster `original` cannot turn into a Python value, and the object that
// stands for an infinite date or timestamp for the server's 'infinity' and
// '-infinity' (psycopg2 gives that object itself, except for a timestamp with
// time zone, which it gives as a new object with the zone set).
py::object text_when_unconvertible(py::handle psycopg2_extensions, py::handle oid, py::object original) {
  py::cpp_function cast([original](py::object value, py::object cursor) -> py::object {
    py::object result;
    try {
      result = original(value, cursor);
    } catch (py::error_already_set& e) {
      // DataError: an array of infinite dates, whose elements psycopg2 fails
      // to read where it reads the same text alone.
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError) &&
          !e.matches(import_module("psycopg2").attr("DataError")))
        throw;
      return value;
    }
    if (!py::isinstance<py::str>(value) || py::len(value) > 9) return result;
    py::object infinite = py::none();
    if (value.equal(py::str("infinity"))) infinite = py::str("max");
    if (value.equal(py::str("-infinity"))) infinite = py::str("min");
    py::module_ datetime = import_module("datetime");
    if (infinite.is_none() || !py::isinstance(result, datetime.attr("date"))) return result;
    py::object type = datetime.attr(py::isinstance(result, datetime.attr("datetime")) ? "datetime" : "date");
    return type.attr(infinite);
  });
  return psycopg2_extensions.attr("new_type")(py::make_tuple(oid), original.attr("name"), cast);
}

// The object ids of PostgreSQL's built-in range types (int4range, numrange,
// tsrange, tstzrange, daterange, int8range) and of their arrays.
constexpr std::pair<int, int> kRangeTypes[] = {{3904, 3905}, {3906, 3907}, {3908, 3909},
                                               {3910, 3911}, {3912, 3913}, {3926, 3927}};
// json and jsonb, and their arrays.
constexpr std::pair<int, int> kJsonTypes[] = {{114, 199}, {3802, 3807}};
// date, time, timestamp, timestamptz, interval and timetz, and their arrays.
constexpr std::pair<int, int> kTemporalTypes[] = {{1082, 1182}, {1083, 1183}, {1114, 1115},
                                                  {1184, 1185}, {1186, 1187}, {1266, 1270}};
// record, and its array.
constexpr std::pair<int, int> kRecordType = {2249, 2287};

// A psycopg2 caster's function that gives the server's text as it is.
py::cpp_function server_text() {
  return py::cpp_function([](py::object value, py::object) { return value; });
}

// Sets psycopg2's casters (in `string_types`) of JSON to keep every digit of
// its numbers (read as decimals, not floats), and of ranges to give the
// server's text of a range, as PostgreSQL writes it: psycopg2's range objects
// lose the infinite bounds (an infinite date becomes 9999-12-31) and write a
// missing one as None.
void exact_json_and_ranges(py::handle extensions, py::handle string_types) {
  py::object new_type = extensions.attr("new_type"), new_array_type = extensions.attr("new_array_type");
  py::object loads = import_module("functools").attr("partial")(
      import_module("json").attr("loads"), py::arg("parse_float") = import_module("decimal").attr("Decimal"));
  py::cpp_function json([loads](py::object value, py::object) { return value.is_none() ? value : loads(value); });
  py::cpp_function text = server_text();
  auto set = [&](const std::pair<int, int>& oids, const char* name, py::handle cast) {
    py::object caster = new_type(py::make_tuple(oids.first), name, cast);
    string_types[py::int_(oids.first)] = caster;
    string_types[py::int_(oids.second)] =
        new_array_type(py::make_tuple(oids.second), std::string(name) + "ARRAY", caster);
  };
  for (const auto& oids : kJsonTypes) set(oids, "EXACT_JSON", json);
  for (const auto& oids : kRangeTypes) set(oids, "RANGE_TEXT", text);
}

// Sets psycopg2's casters (in `string_types`, whose casters of single values
// text_when_unconvertible already wraps) of arrays of dates, times,
// timestamps and intervals to read each element with the caster of a single
// value: psycopg2's own fail on a whole array that holds 'infinity' or a date
// before year 1, which would then come as the server's text of the array. An
// array of records, which psycopg2 has no caster for, is read as a list of
// each record's text (as a record alone comes).
void arrays_by_element(py::handle extensions, py::handle string_types) {
  py::object new_type = extensions.attr("new_type"), new_array_type = extensions.attr("new_array_type");
  for (const auto& [value_oid, array_oid] : kTemporalTypes) {
    py::int_ value_key(value_oid), array_key(array_oid);
    if (!string_types.contains(value_key) || !string_types.contains(array_key)) continue;
    py::object array = string_types[array_key];
    string_types[array_key] = text_when_unconvertible(
        extensions, array_key, new_array_type(py::make_tuple(array_key), array.attr("name"), string_types[value_key]));
  }
  py::object record = new_type(py::make_tuple(kRecordType.first), "RECORD_TEXT", server_text());
  string_types[py::int_(kRecordType.second)] =
      new_array_type(py::make_tuple(kRecordType.second), "RECORD_TEXTARRAY", record);
}

// ---------------------------------------------------------------------------

py::object with_readable_values(py::handle proj, const std::function<py::object()>& body) {
  // (owner, attribute, value to put back), in the order they were replaced.
  std::vector<std::tuple<py::object, std::string, py::object>> replaced;
  auto replace = [&](py::object owner, const char* name, py::object value) {
    replaced.emplace_back(owner, name, owner.attr(name));
    py::setattr(owner, name, value);
  };
  // (oid, caster to put back) of psycopg2's global casters.
  py::object string_types = py::none();
  py::dict casters;

  auto restore = [&] {
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it)
      py::setattr(std::get<0>(*it), std::get<1>(*it).c_str(), std::get<2>(*it));
    if (string_types.is_none()) return;
    // Casters of types psycopg2 had none for are taken away again.
    for (py::handle oid : py::list(string_types))
      if (!casters.contains(oid)) string_types.attr("pop")(oid);
    for (auto [oid, caster] : casters) string_types[oid] = caster;
  };
  try {
    for (const char* name : {"dbt_common.clients.agate_helper", "dbt.clients.agate_helper"}) {
      py::object helper;
      try {
        helper = import_module(name);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        continue;
      }
      if (py::hasattr(helper, "table_from_data_flat"))
        replace(helper, "table_from_data_flat", readable_rows_into(helper.attr("table_from_data_flat")));
    }
    // Every adapter that reads its rows through a cursor comes here (a subclass
    // that adjusts the rows first passes them on to this one).
    try {
      py::object manager = import_module("dbt.adapters.sql.connections").attr("SQLConnectionManager");
      replaced.emplace_back(manager, "process_results", manager.attr("__dict__")["process_results"]);
      py::setattr(manager, "process_results", rows_by_distinct_names());
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
    }
    py::object table = import_module("agate").attr("Table");
    replace(table, "to_json", strict_to_json(table.attr("to_json")));
    if (py::object(proj.attr("dialect")).equal(py::str("postgres"))) {
      py::object extensions = import_module("psycopg2.extensions");
      string_types = extensions.attr("string_types");
      for (auto [oid, caster] : py::dict(string_types)) casters[oid] = caster;
      for (auto [oid, caster] : casters)
        string_types[oid] = text_when_unconvertible(extensions, oid, py::reinterpret_borrow<py::object>(caster));
      exact_json_and_ranges(extensions, string_types);
      arrays_by_element(extensions, string_types);
    }
  } catch (...) {
    restore();
    throw;
  }
  return with_cleanup(body, restore);
}

}  // namespace vq::preview_values
