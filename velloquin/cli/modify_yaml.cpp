// Writes model and column descriptions from an editor's payload into a dbt
// schema YAML file, keeping everything else of the file (comments, key order,
// untouched keys) through a ruamel.yaml round trip.
#include "velloquin/cli/modify_yaml.hpp"

#include "extension/idioms.hpp"
#include "velloquin/cli/utils/files_and_directories.hpp"

namespace vq::cli_modify_yaml {
namespace py = pybind11;
namespace files = vq::cli_utils_files_and_directories;

constexpr const char* kModule = "velloquin.cli.modify_yaml";

// ---------------------------------------------------------------------------
// The payload

// How the payload's JSON calls the kind of `value`, for error texts.
std::string json_kind(py::handle value) {
  if (value.is_none()) return "null";
  if (py::isinstance<py::bool_>(value)) return "a boolean";
  if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) return "a number";
  if (py::isinstance<py::dict>(value)) return "an object";
  if (py::isinstance<py::list>(value)) return "an array";
  return py::cast<std::string>(py::str(py::type::of(value).attr("__name__")));
}

[[noreturn]] void refuse(PyObject* type, const py::object& what) {
  raise_object(py::reinterpret_borrow<py::object>(type)(py::str("write-yaml payload: ") + what));
}

// Text that cannot be written as UTF-8 (a lone surrogate: an emoji cut in half
// by an editor) would be written as an escape that dbt refuses to load.
void check_unicode(py::handle text, const py::object& what) {
  try {
    text.attr("encode")("utf-8");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    refuse(PyExc_ValueError, what + py::str(" is not valid Unicode text"));
  }
}

// `value` must be text (or null when `nullable`): anything else would land in
// the file as a value that breaks dbt's next parse.
void check_text(py::handle value, const py::object& what, bool nullable) {
  if (nullable && value.is_none()) return;
  if (!py::isinstance<py::str>(value))
    refuse(PyExc_TypeError, what + py::str(nullable ? " must be a string or null, not " : " must be a string, not ") +
                                py::str(json_kind(value)));
  check_unicode(value, what);
}

// The members the edit uses, checked before the file is read. A member that is
// missing, or a payload that is not an object, fails later with its lookup
// error, as before.
void check_payload(py::handle modifications) {
  if (!py::isinstance<py::dict>(modifications)) return;
  py::dict payload = py::reinterpret_borrow<py::dict>(modifications);
  if (payload.contains("modelName")) check_text(payload["modelName"], py::str("\"modelName\""), false);
  if (payload.contains("description")) check_text(payload["description"], py::str("\"description\""), true);
  if (!payload.contains("changes") || !py::isinstance<py::dict>(payload["changes"])) return;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(payload["changes"])) {
    check_unicode(key, py::str("a column name"));
    check_text(value, py::str("the description of column \"{}\"").format(key), true);
  }
}

// ---------------------------------------------------------------------------
// Writing what dbt reads back

// dbt reads schema files with a YAML 1.1 reader, for which yes, no, on, off,
// 12:30, 010, ... written unquoted are booleans and numbers. Payload text that
// such a reader would take for anything but text is written quoted.
py::object as_written(py::handle value) {
  if (!py::isinstance<py::str>(value)) return py::reinterpret_borrow<py::object>(value);
  py::module_ pyyaml = import_module("yaml");
  py::object tag = pyyaml.attr("resolver").attr("Resolver")().attr("resolve")(
      pyyaml.attr("nodes").attr("ScalarNode"), value, py::make_tuple(true, false));
  if (tag.equal(py::str("tag:yaml.org,2002:str"))) return py::reinterpret_borrow<py::object>(value);
  return import_module("ruamel.yaml.scalarstring").attr("SingleQuotedScalarString")(value);
}

// The characters that the writer of double-quoted scalars escapes.
bool escaped_in_double_quotes(Py_UCS4 ch, bool allow_unicode) {
  if (ch == '"' || ch == '\\' || ch == 0x85 || ch == 0x2028 || ch == 0x2029 || ch == 0xFEFF) return true;
  if (ch >= 0x20 && ch <= 0x7E) return false;
  if (!allow_unicode) return true;
  return !((ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD) || (ch >= 0x10000 && ch <= 0x10FFFF));
}

bool has_escapes(py::handle text, bool allow_unicode) {
  PyObject* s = text.ptr();
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (escaped_in_double_quotes(PyUnicode_READ_CHAR(s, i), allow_unicode)) return true;
  return false;
}

bool contains(py::handle text, const char* part) { return PySequence_Contains(text.ptr(), py::str(part).ptr()) == 1; }

// ruamel.yaml's emitter, kept from folding long scalars where the fold would
// change the text: a fold right after an escape in double quotes reads back
// with a space in it (^\d{3} comes back as ^\ d{3}), and a plain scalar folded
// at a run of spaces loses spaces. Such texts are written on one line, or
// quoted. Characters that YAML 1.1 takes for line breaks (NEL, LS, PS) are
// written escaped, in double quotes, where both YAML versions agree on them.
py::object emitter_class() {
  static PyObject* cls = [] {
    py::object base = import_module("ruamel.yaml.emitter").attr("Emitter");
    py::object m = py::module_::import(kModule);
    py::dict ns;
    ns["__module__"] = kModule;
    ns["analyze_scalar"] = make_function(
        m, "analyze_scalar",
        py::cpp_function([base](py::object self, py::object scalar) {
          py::object analysis = base.attr("analyze_scalar")(self, scalar);
          bool breaks = contains(scalar, "\u0085") || contains(scalar, "\u2028") || contains(scalar, "\u2029");
          if (contains(scalar, "  ") || breaks) {
            analysis.attr("allow_flow_plain") = false;
            analysis.attr("allow_block_plain") = false;
          }
          if (breaks) analysis.attr("allow_single_quoted") = false;
          return analysis;
        }),
        {arg("self"), arg("scalar")}, "SchemaEmitter.analyze_scalar", py::none(), false);
    ns["write_double_quoted"] = make_function(
        m, "write_double_quoted",
        py::cpp_function([base](py::object self, py::object text, py::object split) {
          if (truthy(split) && has_escapes(text, truthy(self.attr("allow_unicode")))) split = py::bool_(false);
          return base.attr("write_double_quoted")(self, text, split);
        }),
        {arg("self"), arg("text"), arg("split", py::bool_(true))}, "SchemaEmitter.write_double_quoted", py::none(),
        false);
    return builtin("type")("SchemaEmitter", py::make_tuple(base), ns).release().ptr();
  }();
  return py::reinterpret_borrow<py::object>(cls);
}

// The round trip writes back what it does not edit as it was: quotes as
// written, and no line folded at the library's default width of 80 columns
// (long descriptions, flow-style unit-test rows), where the fold would also
// leave a trailing space.
py::object make_yaml() {
  py::object yaml = import_module("ruamel.yaml").attr("YAML")();
  yaml.attr("preserve_quotes") = true;
  yaml.attr("width") = import_module("sys").attr("maxsize");
  yaml.attr("Emitter") = emitter_class();
  return yaml;
}

// ---------------------------------------------------------------------------
// The file

// `path` opened for reading with an exclusive advisory lock on the file it
// names, so that edits of one file run one after another. An edit replaces
// the file, so a waiter that gets the lock of a file that is no longer at
// `path` opens the new one and waits again.
py::object open_locked(py::handle path) {
  py::module_ os = vq::os();
  py::module_ fcntl = import_module("fcntl");
  while (true) {
    py::object f = files::open_text(path, "r");
    bool current = false;
    try {
      py::object fd = f.attr("fileno")();
      fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX"));
      py::object held = os.attr("fstat")(fd), named = os.attr("stat")(path);
      current = py::object(held.attr("st_ino")).equal(named.attr("st_ino")) &&
                py::object(held.attr("st_dev")).equal(named.attr("st_dev"));
    } catch (...) {
      f.attr("close")();
      throw;
    }
    if (current) return f;
    f.attr("close")();
  }
}

// The position among `lines` of the first line that is neither blank nor a
// comment, counted from the end when `from_end`, if it is the document marker
// `marker` ("---" or "..."); -1 otherwise.
py::ssize_t marker_line(py::list lines, const char* marker, bool from_end) {
  py::ssize_t n = py::len(lines);
  for (py::ssize_t k = 0; k < n; ++k) {
    py::ssize_t i = from_end ? n - 1 - k : k;
    py::object line = lines[i];
    py::object stripped = line.attr("strip")();
    if (!truthy(stripped) || truthy(stripped.attr("startswith")("#"))) continue;
    py::object content = line.attr("rstrip")("\r\n");
    bool is_marker = truthy(content.attr("startswith")(marker)) &&
                     (py::len(content) == 3 || truthy(py::str(" \t").attr("__contains__")(py::str(content)[py::int_(3)])));
    return is_marker ? i : -1;
  }
  return -1;
}

// The text up to the marker "---" that begins the document, the marker's line
// included (blank lines and comments may come before it), or None when the
// document has no such marker. The round trip drops the marker and what
// stands before it; the edit writes them back as they were.
py::object document_start(py::handle text) {
  py::list lines = text.attr("splitlines")(true);
  py::ssize_t i = marker_line(lines, "---", false);
  if (i < 0) return py::none();
  return py::str("").attr("join")(lines[py::slice(0, i + 1, 1)]);
}

// The document end marker "..." and what follows it (comments and blank lines
// only), or None when the document has no such ending. The round trip drops
// them too.
py::object document_end(py::handle text) {
  py::list lines = text.attr("splitlines")(true);
  py::ssize_t i = marker_line(lines, "...", true);
  if (i < 0) return py::none();
  return py::str("").attr("join")(lines[py::slice(i, py::len(lines), 1)]);
}

// The comments, blank lines and document start markers of a file whose
// document is empty (a new file, or one that holds comments only): the round
// trip has nothing to hang them on, and the edit writes them back before the
// models it adds. Anything else such a file holds (an explicit null) gives
// way to the models.
py::object comments_of_empty_document(py::handle text) {
  py::str kept("");
  for (py::handle line : text.attr("splitlines")(true)) {
    py::object stripped = line.attr("strip")();
    if (!truthy(stripped) || truthy(stripped.attr("startswith")("#"))) {
      kept = kept + py::str(line);
    } else if (truthy(stripped.attr("startswith")("---"))) {
      kept = kept + py::str("---\n");
    }
  }
  if (py::len(kept) > 0 && !truthy(kept.attr("endswith")("\n"))) kept = kept + py::str("\n");
  return std::move(kept);
}

// ---------------------------------------------------------------------------
// Nodes the document shares: an anchored node and its aliases are one object
// in the loaded document, and so is the mapping a merge key ("<<") takes in.

bool is_node(py::handle value) { return py::isinstance<py::dict>(value) || py::isinstance<py::list>(value); }

// The (key, value) pairs a mapping holds itself, without those a merge key brings.
py::object own_items(py::handle mapping) {
  if (py::hasattr(mapping, "non_merged_items")) return mapping.attr("non_merged_items")();
  return mapping.attr("items")();
}

// The mappings that merge keys of `mapping` take in.
py::list merged_into(py::handle mapping) {
  py::list sources;
  py::object merges = py::getattr(mapping, import_module("ruamel.yaml.comments").attr("merge_attrib"), py::none());
  if (merges.is_none()) return sources;
  for (py::handle merge : merges)  // (position, mapping) pairs in older ruamel.yaml releases
    sources.append(py::isinstance<py::tuple>(merge) ? merge[py::int_(1)] : merge);
  return sources;
}

// Calls `visit` for `node` and for each value inside it, at each place that
// holds it; a mapping or sequence held in several places (or inside itself)
// is gone into once.
void walk(py::handle node, const std::function<void(py::handle)>& visit, py::set& seen) {
  visit(node);
  if (!is_node(node)) return;
  py::object id = builtin("id")(node);
  if (seen.contains(id)) return;
  seen.add(id);
  if (py::isinstance<py::list>(node)) {
    for (py::handle item : node) walk(item, visit, seen);
    return;
  }
  for (py::handle item : own_items(node)) walk(item[py::int_(1)], visit, seen);
  for (py::handle source : merged_into(node)) walk(source, visit, seen);
}

void walk(py::handle node, const std::function<void(py::handle)>& visit) {
  py::set seen;
  walk(node, visit, seen);
}

// How many places of the document hold each mapping and sequence (by id).
py::dict places_of_nodes(py::handle document) {
  py::dict places;
  py::object id = builtin("id");
  walk(document, [&](py::handle node) {
    if (!is_node(node)) return;
    py::object key = id(node);
    places[key] = places.contains(key) ? py::int_(places[key].cast<long>() + 1) : py::int_(1);
  });
  return places;
}

// A copy of the shared node `node` for `model_name` alone: its values are the
// same, its mappings and sequences its own, without the anchors of the
// original (another alias of which would otherwise name the copy). A node that
// holds a merge key is refused: its copy would not keep the merge as written.
py::object unshared_copy(py::handle node, py::handle model_name) {
  py::dict memo;
  py::object id = builtin("id");
  walk(node, [&](py::handle value) {
    if (!is_node(value)) {
      memo[id(value)] = value;  // values are kept as they are: an anchored one stays that one value
    } else if (py::len(merged_into(value)) > 0) {
      raise_object(builtin("ValueError")(py::str(
          "write-yaml: model \"{}\" shares what the edit changes with other entries through a YAML merge "
          "key (\"<<\"); write its own entry, then edit it").format(model_name)));
    }
  });
  py::object copy = import_module("copy").attr("deepcopy")(node, memo);
  walk(copy, [&](py::handle value) {
    if (is_node(value) && py::hasattr(value, "yaml_set_anchor")) value.attr("yaml_set_anchor")(py::none());
  });
  return copy;
}

// `parent[key]` as the edit may change it: a mapping or sequence that other
// places of the document share (an alias, a merge key) is replaced there by a
// copy of its own first, so that the edit changes `model_name` alone.
py::object own(py::handle parent, py::handle key, py::dict places, py::handle model_name) {
  py::object value = parent[key];
  if (!is_node(value)) return value;
  bool merged = false;
  if (py::isinstance<py::dict>(parent)) {
    merged = true;
    for (py::handle item : own_items(parent))
      if (py::object(item[py::int_(0)]).equal(key)) merged = false;
  }
  py::object here = builtin("id")(value);
  if (!merged && (!places.contains(here) || places[here].cast<long>() <= 1)) return value;
  py::object copy = unshared_copy(value, model_name);
  parent[key] = copy;
  return copy;
}

// ---------------------------------------------------------------------------
// The edit

// The position in `entries` of the first entry whose "name" (read with
// `name_of`) equals `name`, or -1.
py::ssize_t first_named(py::handle entries, py::handle name, const std::function<py::object(py::handle)>& name_of) {
  py::ssize_t i = 0;
  for (py::handle entry : entries) {
    if (name_of(entry).equal(name)) return i;
    ++i;
  }
  return -1;
}

py::dict entry(py::handle name) {
  py::dict d;
  d["name"] = as_written(name);
  return d;
}

py::object modify_yaml(py::dict a) {
  py::object data = a["modifications_data"];
  if (!truthy(data)) return py::none();
  py::object path = a["yaml_file_path"];

  py::object modifications_json = import_module("base64").attr("b64decode")(data).attr("decode")("utf-8");
  py::object yaml = make_yaml();
  py::object modifications = import_module("json").attr("loads")(modifications_json);
  check_payload(modifications);

  // The lock is held from reading the file to replacing it. Holding it, no
  // other edit of the file is under way: a temporary file beside it is what an
  // edit that was killed left behind.
  py::object f = open_locked(path);
  with_context(f, [&] {
    files::remove_leftover_replacements(path);
    py::object original = f.attr("read")();
    py::object loaded_yaml = yaml.attr("load")(original);
    py::object start = document_start(original);
    py::object end = document_end(original);
    // A file the user is still writing counts as what it will become: an
    // empty document as an empty mapping, an empty "models:" or "columns:"
    // as an empty list. The edit fills them in.
    py::module_ comments = import_module("ruamel.yaml.comments");
    if (loaded_yaml.is_none()) {
      loaded_yaml = comments.attr("CommentedMap")();
      // What follows the end marker is written back after the models.
      py::object before_end = original;
      if (!end.is_none()) before_end = original[py::slice(0, py::len(original) - py::len(end), 1)];
      start = comments_of_empty_document(before_end);
    }

    py::object model_name = modifications[py::str("modelName")];
    // A properties file may hold other resources only (semantic models,
    // sources, ...): the models list is added after them.
    if (py::isinstance<py::dict>(loaded_yaml) &&
        (!loaded_yaml.contains("models") || py::object(loaded_yaml[py::str("models")]).is_none()))
      loaded_yaml[py::str("models")] = comments.attr("CommentedSeq")();
    // What the edit changes belongs to the named model alone: where anchors
    // and aliases share it with other places, the model gets its own copy.
    py::dict places = places_of_nodes(loaded_yaml);
    py::object models = own(loaded_yaml, py::str("models"), places, model_name);
    auto model_entry_name = [](py::handle model) -> py::object { return model[py::str("name")]; };
    py::list names;
    for (py::handle model : models) names.append(model_entry_name(model));
    if (!names.contains(model_name)) models.attr("append")(entry(model_name));
    py::object model = own(models, py::int_(first_named(models, model_name, model_entry_name)), places, model_name);

    if (modifications.attr("keys")().contains("description"))
      model[py::str("description")] = as_written(modifications[py::str("description")]);

    py::object changes = modifications[py::str("changes")];
    for (py::handle item : changes.attr("items")()) {
      py::object key = item[py::int_(0)], value = item[py::int_(1)];
      if (!model.attr("keys")().contains("columns") || py::object(model[py::str("columns")]).is_none())
        model[py::str("columns")] = py::list();
      py::object columns = own(model, py::str("columns"), places, model_name);
      py::ssize_t at = first_named(columns, key, [](py::handle column) -> py::object {
        return column.attr("get")("name", py::none());
      });
      if (at >= 0) {
        own(columns, py::int_(at), places, model_name)[py::str("description")] = as_written(value);
      } else {
        py::dict column = entry(key);
        column["description"] = as_written(value);
        columns.attr("append")(column);
      }
    }

    // The whole text is made before the file is touched, then moved over it in
    // one rename: a failure on the way leaves the user's file as it was.
    yaml.attr("indent")(py::arg("mapping") = 2, py::arg("sequence") = 4, py::arg("offset") = 2);
    py::object buffer = import_module("io").attr("StringIO")();
    yaml.attr("dump")(loaded_yaml, buffer);
    py::object text = buffer.attr("getvalue")();
    if (!start.is_none()) text = start + text;
    if (!end.is_none()) text = text + end + py::str(truthy(end.attr("endswith")("\n")) ? "" : "\n");
    // A file whose lines all end in CR LF (written on Windows) keeps them.
    if (py::object(f.attr("newlines")).equal(py::str("\r\n"))) text = text.attr("replace")("\n", "\r\n");
    files::replace_file_atomically(path, "w", [&](py::object out) { out.attr("write")(text); },
                                   files::Durability::on_disk);
  });
  return py::none();
}

}  // namespace vq::cli_modify_yaml

VQ_MODULE("velloquin.cli.modify_yaml") {
  const vq::Typing& t = vq::typing();
  vq::make_bound_function(m, "modify_yaml", &vq::cli_modify_yaml::modify_yaml,
                          {vq::ann("yaml_file_path", t.str), vq::ann("modifications_data", t.Optional[t.str])});
}
