// Lineage preparation: the selection of models around the requested nodes, the
// relation replacement that turns every relation of the project into one plain
// identifier, and the per-model parsing, qualification and optimisation of
// compiled SQL with sqlglot, every failure kept as a record. Also the table-only
// lineage, which reads no SQL, and the reverting of replacement names.
//
// sqlglot and networkx are imported when first used. Per-model work depends on
// that model's SQL and on project-wide tables that are built once: the relation
// replacement table and the schema are indexed once per dictionary (see
// DictIndex) so that no model pays for the size of the project.
#include <Python.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extension/idioms.hpp"
#include "velloquin/cli/lineage/parse.hpp"

namespace vq::cli_lineage_parse {
namespace py = pybind11;

constexpr const char* kModule = "velloquin.cli.lineage.parse";
const Globals globals{kModule};

using lineage_sqlglot::node_link_data;
const lineage_sqlglot::Names& sg() { return lineage_sqlglot::names(); }

// The module constant RULES, made on first use (it holds sqlglot's functions).
py::object make_rules() {
  const char* rules[][2] = {{"sqlglot.optimizer.pushdown_projections", "pushdown_projections"},
                            {"sqlglot.optimizer.normalize", "normalize"},
                            {"sqlglot.optimizer.unnest_subqueries", "unnest_subqueries"},
                            {"sqlglot.optimizer.pushdown_predicates", "pushdown_predicates"},
                            {"sqlglot.optimizer.optimize_joins", "optimize_joins"},
                            {"sqlglot.optimizer.eliminate_subqueries", "eliminate_subqueries"},
                            {"sqlglot.optimizer.merge_subqueries", "merge_subqueries"},
                            {"sqlglot.optimizer.eliminate_joins", "eliminate_joins"},
                            {"sqlglot.optimizer.eliminate_ctes", "eliminate_ctes"},
                            {"sqlglot.optimizer.qualify_columns", "quote_identifiers"}};
  py::list out;
  for (auto& r : rules) out.append(import_module(r[0]).attr(r[1]));
  return py::tuple(out);
}

py::object rules_constant() { return globals.module().attr("RULES"); }

// ---------------------------------------------------------------------------
// Indexes of project-wide dictionaries, kept while the dictionary is unchanged
//
// Every model applies the whole relation replacement table to its SQL, in the
// table's order, and cuts the whole schema down to what it reads. Done as
// written, each model pays for the size of the project. Both tables are plain
// dicts that stay the same for a whole run, so each is indexed once: a byte
// automaton over the relation names finds the few that occur in one model's
// text, and a position table gives the schema's order. A dict watcher drops an
// index as soon as its dictionary changes or goes away, so a changed table is
// never read through a stale index.

// Aho-Corasick automaton over UTF-8 bytes: which of a set of texts occur in a
// text. Byte matches of valid UTF-8 are exactly the substring matches.
class Automaton {
 public:
  void add(const std::string& word, int index) {
    int s = 0;
    for (unsigned char c : word) {
      int t = child(s, c);
      if (t < 0) {
        t = static_cast<int>(nodes_.size());
        nodes_.emplace_back();
        auto& next = nodes_[s].next;
        next.insert(std::lower_bound(next.begin(), next.end(), std::make_pair(c, -1)), std::make_pair(c, t));
      }
      s = t;
    }
    nodes_[s].out = index;
  }

  void build() {
    std::vector<int> queue;
    for (auto [c, t] : nodes_[0].next) {
      nodes_[t].fail = 0;
      queue.push_back(t);
    }
    for (std::size_t i = 0; i < queue.size(); ++i) {
      int u = queue[i];
      for (auto [c, v] : nodes_[u].next) {
        nodes_[v].fail = step(nodes_[u].fail, c);
        int f = nodes_[v].fail;
        nodes_[v].dict = nodes_[f].out >= 0 ? f : nodes_[f].dict;
        queue.push_back(v);
      }
    }
  }

  // Marks in `seen` the index of every word that occurs in [p, p + n).
  void scan(const char* p, std::size_t n, std::vector<char>& seen) const {
    int s = 0;
    for (std::size_t i = 0; i < n; ++i) {
      s = step(s, static_cast<unsigned char>(p[i]));
      for (int t = nodes_[s].out >= 0 ? s : nodes_[s].dict; t >= 0; t = nodes_[t].dict) {
        if (seen[nodes_[t].out]) break;  // its whole suffix chain was marked with it
        seen[nodes_[t].out] = 1;
      }
    }
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int>> next;  // sorted by byte
    int fail = 0;
    int out = -1;   // index of the word ending here
    int dict = -1;  // nearest proper suffix node where a word ends
  };

  int child(int s, unsigned char c) const {
    const auto& next = nodes_[s].next;
    auto it = std::lower_bound(next.begin(), next.end(), std::make_pair(c, -1));
    return (it != next.end() && it->first == c) ? it->second : -1;
  }

  int step(int s, unsigned char c) const {
    for (;;) {
      int t = child(s, c);
      if (t >= 0) return t;
      if (s == 0) return 0;
      s = nodes_[s].fail;
    }
  }

  std::vector<Node> nodes_{1};
};

struct ReplacementIndex {
  std::vector<py::object> keys, values;  // the table's pairs, in its order
  Automaton automaton;
};

struct SchemaIndex {
  std::vector<py::object> keys;  // in the schema's order
  std::unordered_map<std::string, std::size_t> position;
};

struct DictIndexes {
  std::unique_ptr<ReplacementIndex> replacement;
  std::unique_ptr<SchemaIndex> schema;
  bool replacement_unusable = false, schema_unusable = false;
};

// Never freed: it may hold Python objects until the interpreter ends.
std::unordered_map<PyObject*, DictIndexes>& dict_indexes() {
  static auto* m = new std::unordered_map<PyObject*, DictIndexes>();
  return *m;
}

int forget_dict(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
  dict_indexes().erase(dict);
  return 0;
}

// The indexes of `d` when it is a plain dict that can be watched, else null.
DictIndexes* indexes_of(py::handle d) {
  if (!PyDict_CheckExact(d.ptr())) return nullptr;
  static int watcher = PyDict_AddWatcher(forget_dict);
  if (watcher < 0) {
    PyErr_Clear();
    return nullptr;
  }
  auto& all = dict_indexes();
  auto it = all.find(d.ptr());
  if (it != all.end()) return &it->second;
  if (PyDict_Watch(watcher, d.ptr()) < 0) {
    PyErr_Clear();
    return nullptr;
  }
  return &all[d.ptr()];
}

// The UTF-8 form of a str, or false for anything else (a non-text key, lone surrogates).
bool utf8_of(py::handle s, std::string& out) {
  if (!PyUnicode_Check(s.ptr())) return false;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (p == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.assign(p, static_cast<std::size_t>(n));
  return true;
}

// Whether the text holds `word` (ASCII letters in any case): a cheap test
// before a search of a tree for what the word would begin. True when the text
// cannot be read as UTF-8.
bool mentions(py::handle text, const char* word) {
  std::string bytes;
  if (!utf8_of(text, bytes)) return true;
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  return std::search(bytes.begin(), bytes.end(), word, word + std::strlen(word), same) != bytes.end();
}

const ReplacementIndex* replacement_index(py::handle find_replace_dict) {
  DictIndexes* ix = indexes_of(find_replace_dict);
  if (ix == nullptr || ix->replacement_unusable) return nullptr;
  if (!ix->replacement) {
    auto built = std::make_unique<ReplacementIndex>();
    std::string word;
    int i = 0;
    for (auto item : py::reinterpret_borrow<py::dict>(find_replace_dict)) {
      // An empty name occurs everywhere and a value that is not text is
      // Python's business: the table is then applied pair by pair.
      if (!utf8_of(item.first, word) || word.empty() || !PyUnicode_Check(item.second.ptr())) {
        ix->replacement_unusable = true;
        return nullptr;
      }
      built->automaton.add(word, i++);
      built->keys.push_back(py::reinterpret_borrow<py::object>(item.first));
      built->values.push_back(py::reinterpret_borrow<py::object>(item.second));
    }
    built->automaton.build();
    ix->replacement = std::move(built);
  }
  return ix->replacement.get();
}

const SchemaIndex* schema_index(py::handle schema) {
  DictIndexes* ix = indexes_of(schema);
  if (ix == nullptr || ix->schema_unusable) return nullptr;
  if (!ix->schema) {
    auto built = std::make_unique<SchemaIndex>();
    std::string key;
    for (auto item : py::reinterpret_borrow<py::dict>(schema)) {
      if (!PyUnicode_CheckExact(item.first.ptr()) || !utf8_of(item.first, key)) {
        ix->schema_unusable = true;
        return nullptr;
      }
      built->position.emplace(key, built->keys.size());
      built->keys.push_back(py::reinterpret_borrow<py::object>(item.first));
    }
    ix->schema = std::move(built);
  }
  return ix->schema.get();
}

// `for old, new in find_replace_dict.items(): text = text.replace(old, new)`.
// Only a pair whose name occurs in the text as it stands changes it, so the
// automaton finds the next such pair after the last one applied, and looks
// again after each replacement (a replacement may make or break a later name).
py::object replace_relations(py::object text, py::handle find_replace_dict) {
  const ReplacementIndex* ix = replacement_index(find_replace_dict);
  if (ix == nullptr) {
    for (py::handle item : find_replace_dict.attr("items")())
      text = text.attr("replace")(item[py::int_(0)], item[py::int_(1)]);
    return text;
  }
  const std::size_t count = ix->keys.size();
  std::vector<char> seen;
  std::size_t next = 0;  // pairs before this one have been applied
  while (next < count) {
    std::string bytes;
    if (!utf8_of(text, bytes)) {
      for (std::size_t i = next; i < count; ++i) text = text.attr("replace")(ix->keys[i], ix->values[i]);
      return text;
    }
    seen.assign(count, 0);
    ix->automaton.scan(bytes.data(), bytes.size(), seen);
    std::size_t j = next;
    while (j < count && !seen[j]) ++j;
    if (j == count) break;
    text = text.attr("replace")(ix->keys[j], ix->values[j]);
    next = j + 1;
  }
  return text;
}

// ---------------------------------------------------------------------------
// Relation names and their replacement names

bool dialect_is(py::handle dialect, const char* text) { return py::reinterpret_borrow<py::object>(dialect).equal(py::str(text)); }

bool keeps_quoted_case(py::handle dialect) { return dialect_is(dialect, "postgres"); }

// Characters that stand in an unquoted identifier of every dialect as they are.
bool plain_char(Py_UCS4 c) {
  if (c < 128) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return Py_UNICODE_ISALNUM(c) != 0;
}

// The parts of a relation name: split at each dot outside quotes ("..." or
// `...`), each part without its quotes (a doubled quote inside stands for one).
std::vector<std::u32string> relation_parts(const std::u32string& name) {
  std::vector<std::u32string> parts(1);
  for (std::size_t i = 0; i < name.size(); ++i) {
    char32_t c = name[i];
    if (c == U'.') {
      parts.emplace_back();
    } else if (c == U'"' || c == U'`') {
      for (++i; i < name.size(); ++i) {
        if (name[i] != c) {
          parts.back() += name[i];
        } else if (i + 1 < name.size() && name[i + 1] == c) {
          parts.back() += c;
          ++i;
        } else {
          break;
        }
      }
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// A character that may not stand in an identifier, as the replacement name writes it.
void append_escaped(std::u32string& out, char32_t c) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "_x%x_", static_cast<unsigned>(c));
  for (const char* h = hex; *h; ++h) out += static_cast<char32_t>(*h);
}

py::str to_str(const std::u32string& text) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size())));
}

std::u32string to_u32(py::handle text) {
  Py_UCS4* copy = PyUnicode_AsUCS4Copy(text.ptr());
  if (copy == nullptr) throw py::error_already_set();
  std::u32string out(reinterpret_cast<char32_t*>(copy), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())));
  PyMem_Free(copy);
  return out;
}

// Whether the dialect's tokenizer reads `name` as one identifier.
bool one_identifier(py::handle name, py::handle dialect) {
  py::list tokens = import_module("sqlglot.dialects.dialect").attr("Dialect").attr("get_or_raise")(dialect)
                        .attr("tokenize")(name);
  return py::len(tokens) == 1 && py::str(tokens[0].attr("text")).equal(name);
}

// The one identifier that stands for `relation` in SQL text, by the dialect's
// rules: the parts joined by "_____", without quotes, and in the dialect's
// case. BigQuery drops the project, Databricks the catalog of a three-part name,
// and both drop hyphens. Any other character that a plain identifier may not
// hold (a hyphen of a DuckDB file name, a space of an alias, a quote, a dot
// inside quotes) is written as "_x" + its code in hex + "_", and so is a first
// digit where the dialect's identifiers may not begin with one: every legal
// relation name becomes a name that parses as one identifier, and an ordinary
// name comes out as those rules make it.
py::object replacement_name(py::object relation, py::handle dialect) {
  bool bigquery = dialect_is(dialect, "bigquery"), databricks = dialect_is(dialect, "databricks");
  bool upper = dialect_is(dialect, "snowflake");
  bool lower = bigquery || databricks || dialect_is(dialect, "duckdb") || dialect_is(dialect, "postgres") ||
               dialect_is(dialect, "redshift");
  if (!upper && !lower) return relation;
  std::vector<std::u32string> parts = relation_parts(to_u32(relation));
  if (bigquery || (databricks && parts.size() > 2)) parts.erase(parts.begin());
  std::u32string out;
  const std::u32string join = U"_____";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += join;
    for (char32_t c : parts[i]) {
      if ((bigquery || databricks) && c == U'-') continue;
      if (plain_char(c)) out += c;
      else append_escaped(out, c);
    }
  }
  if (!out.empty() && out[0] >= U'0' && out[0] <= U'9' && !one_identifier(to_str(out), dialect)) {
    std::u32string escaped;
    append_escaped(escaped, out[0]);
    out = escaped + out.substr(1);
  }
  return to_str(out).attr(upper ? "upper" : "lower")();
}

int hex_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A') + 10;
  return -1;
}

// The text that the escapes of a replacement name stand for ("_x2d_" -> "-",
// in either case); the name itself when it has none.
py::object unescaped(py::object name) {
  std::u32string text = to_u32(name), out;
  bool changed = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == U'_' && i + 1 < text.size() && (text[i + 1] == U'x' || text[i + 1] == U'X')) {
      std::size_t j = i + 2;
      char32_t code = 0;
      for (; j < text.size() && j < i + 8 && hex_value(text[j]) >= 0; ++j) code = code * 16 + hex_value(text[j]);
      if (j > i + 2 && j < text.size() && text[j] == U'_' && code <= 0x10FFFF) {
        out += code;
        i = j;
        changed = true;
        continue;
      }
    }
    out += text[i];
  }
  return changed ? py::object(to_str(out)) : name;
}

py::dict merged(py::handle a, py::handle b) {
  py::dict out(py::reinterpret_borrow<py::object>(a));
  out.attr("update")(b);
  return out;
}

// ---------------------------------------------------------------------------
// Relations that several nodes share
//
// One relation can stand for several nodes: most often a source declared over
// the table that a seed or a model builds. Each of them needs a replacement
// name of its own, or the columns of one would be shown as the other's, and
// which one would depend on what else a request selects. The node that builds
// the relation keeps the relation's replacement name: the last one that is not
// a source (whose SQL is the one read, as for any relation two models share),
// else the first source. Each other node gets that name followed by "_____" and
// a number, which no relation of the project has.

SharedRelations shared_relations(py::handle node_lookup, py::handle find_replace_dict) {
  SharedRelations s;
  py::dict sharers;  // relation name -> unique ids, in the lookup's order
  for (auto item : py::reinterpret_borrow<py::dict>(node_lookup)) {
    if (!sharers.contains(item.second)) sharers[item.second] = py::list();
    sharers[item.second].attr("append")(item.first);
  }
  for (auto item : sharers) {
    py::list ids = py::reinterpret_borrow<py::list>(item.second);
    py::object owner = ids[0];
    for (py::handle id : ids)
      if (!truthy(py::str(id).attr("startswith")("source."))) owner = py::reinterpret_borrow<py::object>(id);
    s.owner[item.first] = owner;
  }
  bool any_shared = py::len(sharers) < py::len(node_lookup);
  py::set taken;
  if (any_shared)
    for (py::handle name : find_replace_dict.attr("values")()) taken.add(name);
  for (auto item : py::reinterpret_borrow<py::dict>(node_lookup)) {
    py::object name = find_replace_dict.attr("get")(item.second, item.second);
    if (!py::object(s.owner[item.second]).equal(item.first)) {
      py::object base = name;
      for (int n = 2; taken.contains(name); ++n) name = py::str("{}{}{}").format(base, kJoin, n);
      taken.add(name);
    }
    s.name_of[item.first] = name;
  }
  return s;
}

// The shared relations that a model reads as another node than the one that
// keeps their name: the relation's replacement name -> the name of the node
// that the model's depends_on names (the first such, unless it names the
// keeper too: the SQL text cannot tell two readings of one relation apart).
py::dict read_as(py::handle node, const SharedRelations& shared, py::handle node_lookup,
                 py::handle find_replace_dict) {
  py::dict out;
  py::object depends_on = PyDict_Check(node.ptr()) ? py::reinterpret_borrow<py::dict>(node).attr("get")("depends_on")
                                                   : py::none();
  py::object deps = PyDict_Check(depends_on.ptr()) ? depends_on.attr("get")("nodes") : py::none();
  if (!PyList_Check(deps.ptr())) return out;
  py::set kept;
  for (py::handle dep : deps) {
    py::object relation = node_lookup.attr("get")(dep);
    if (relation.is_none()) continue;
    py::object owner = shared.owner[relation];
    py::object name = find_replace_dict.attr("get")(relation, relation);
    if (owner.equal(dep)) {
      kept.add(name);
      out.attr("pop")(name, py::none());
    } else if (!kept.contains(name) && !out.contains(name)) {
      out[name] = shared.name_of[dep];
    }
  }
  return out;
}

void read_relations_as(py::handle tree, py::handle names) {
  if (py::len(names) == 0) return;
  const auto& s = sg();
  auto renamed = [&](py::handle identifier) -> py::object {
    if (!py::isinstance(identifier, s.Identifier)) return py::none();
    py::object to = names.attr("get")(identifier.attr("name"));
    if (to.is_none()) return to;
    return s.Identifier(py::arg("this") = to, py::arg("quoted") = identifier.attr("quoted"));
  };
  for (py::handle node : tree.attr("find_all")(s.Table, s.TableAlias, s.Column)) {
    const char* part = py::isinstance(node, s.Column) ? "table" : "this";
    py::object to = renamed(node.attr("args").attr("get")(part));
    if (!to.is_none()) node.attr("set")(part, to);
  }
}

// Defined with lineage preparation below.
void check_graph_inputs(py::handle proj);
void unknown_id_records(py::handle proj, py::handle node_ids, py::list errors);

// ---------------------------------------------------------------------------
// Model selection by depth

py::object get_node_list(py::object node_ids, py::object table_dag_adj) {
  if (node_ids.is_none()) return py::none();
  py::list out;
  for (py::handle id : node_ids)
    if (table_dag_adj.contains(id)) out.append(id);
  return out;
}

// The distinct ids of `ids`, in the order of the graph's nodes.
py::list in_graph_order(py::handle graph, py::handle ids) {
  py::set wanted(py::reinterpret_borrow<py::object>(ids));
  py::list out;
  if (py::len(wanted) == 0) return out;
  for (py::handle node : graph)
    if (wanted.contains(node)) out.append(node);
  return out;
}

// The subgraph of `graph` induced by `ordered` (nodes of the graph), as a graph
// of its own: what `graph.subgraph` shows, with the nodes in the graph's order
// rather than in the order of a set.
py::object induced_subgraph(py::handle graph, py::list ordered) {
  py::object out = py::type::of(graph)();
  out.attr("graph").attr("update")(graph.attr("graph"));
  py::object node_data = graph.attr("nodes");
  py::list nodes, edges;
  py::set kept(ordered);
  for (py::handle n : ordered) nodes.append(py::make_tuple(n, node_data[n]));
  py::object adjacency = graph.attr("adj");
  for (py::handle u : ordered)
    for (auto item : py::reinterpret_borrow<py::object>(adjacency[u]).attr("items")()) {
      py::object v = item[py::int_(0)];
      if (kept.contains(v)) edges.append(py::make_tuple(u, v, item[py::int_(1)]));
    }
  out.attr("add_nodes_from")(nodes);
  out.attr("add_edges_from")(edges);
  return out;
}

py::object filter_model_graph(py::object table_dag_adj, py::object node_ids, py::object pred, py::object succ) {
  py::object node_id_list = globals("get_node_list")(node_ids, table_dag_adj);
  py::object reversed = table_dag_adj.attr("reverse")();
  if (node_id_list.is_none()) {
    py::object nodes = table_dag_adj.attr("nodes");
    return py::make_tuple(table_dag_adj, table_dag_adj, py::list(nodes), py::list(nodes), py::list(nodes));
  }
  py::object add_parents = globals("add_parents");
  auto two = [](py::object a, py::object b) { return py::list(py::make_tuple(a, b)); };
  py::object sources_flags = two(py::bool_(true), py::bool_(false));
  // Ancestors, then descendants added to the same two lists.
  auto up = unpack<2>(add_parents(table_dag_adj, py::arg("cur_outs") = two(py::list(), py::list()),
                                  py::arg("node_list") = node_id_list,
                                  py::arg("depth_increases") = two(pred, pred + py::int_(1)),
                                  py::arg("exclude_sources") = sources_flags));
  auto [full, with_parents] =
      unpack<2>(add_parents(reversed, py::arg("cur_outs") = two(up[0], up[1]), py::arg("node_list") = node_id_list,
                            py::arg("depth_increases") = two(succ, succ), py::arg("exclude_sources") = sources_flags));
  auto [of_children] = unpack<1>(add_parents(
      table_dag_adj, py::arg("cur_outs") = py::list(py::make_tuple(py::list())), py::arg("node_list") = full,
      py::arg("depth_increases") = py::list(py::make_tuple(py::int_(1))),
      py::arg("exclude_sources") = py::list(py::make_tuple(py::bool_(false)))));
  // The searches give sets; in the graph's order, the selection (and all that
  // follows from it, the table graph's node order first) is the same on every run.
  py::list parsed = in_graph_order(table_dag_adj, full), tables = in_graph_order(table_dag_adj, with_parents);
  return py::make_tuple(induced_subgraph(table_dag_adj, parsed), induced_subgraph(table_dag_adj, tables), parsed,
                        tables, in_graph_order(table_dag_adj, of_children));
}

// ---------------------------------------------------------------------------
// Table-only lineage

py::object get_table_lineage_only(py::object proj, py::object node_ids, py::object pred, py::object succ) {
  check_graph_inputs(proj);
  proj.attr("build_model_graph")(py::arg("include_sources") = true);
  // The requested ids that the graph does not hold get the records that column lineage gives them.
  py::list errors;
  unknown_id_records(proj, node_ids, errors);
  auto selection = unpack<5>(globals("filter_model_graph")(proj.attr("model_graph"), node_ids, pred, succ));
  py::object with_parents_dag = selection[1];
  py::object nodes = proj.attr("manifest")["nodes"];
  py::dict paths;
  for (py::handle id : selection[3])
    paths[id] = nodes.attr("get")(id, py::dict()).attr("get")("original_file_path", py::none());
  py::object col_graph_out = node_link_data(import_module("networkx").attr("DiGraph")());
  py::object table_graph_out = node_link_data(with_parents_dag.attr("reverse")());
  return py::make_tuple(col_graph_out, table_graph_out, errors, paths);
}

// ---------------------------------------------------------------------------
// Syntax-tree helpers

py::object remove_comments(py::object node) {
  node.attr("comments") = py::none();
  return node;
}

py::object unquoted_identifier(py::handle node) {
  return sg().Identifier(py::arg("this") = node.attr("name"), py::arg("quoted") = false);
}

py::object unquote_identifier(py::object node) {
  return py::isinstance(node, sg().Identifier) ? unquoted_identifier(node) : node;
}

py::object unquote_table_identifier(py::object node) {
  if (py::isinstance(node, sg().Identifier) && py::isinstance(node.attr("parent"), sg().Table))
    return unquoted_identifier(node);
  return node;
}

void adj_sqlglot_transform(py::handle ast_, py::handle transform_func) {
  ast_.attr("transform")(transform_func, py::arg("copy") = false);
}

py::tuple get_parents(py::tuple tpl) {
  py::list chain(tpl);
  py::object parent = chain[py::len(chain) - 1].attr("parent");
  while (!parent.is_none()) {
    chain.append(parent);
    parent = parent.attr("parent");
  }
  return py::tuple(chain);
}

py::object get_lowest_cte(py::tuple tpl) {
  for (py::handle node : get_parents(tpl))
    if (py::isinstance(node, sg().CTE)) return node.attr("alias");
  return py::none();
}

// The names of the project relations (replacement names) that a tree reads, each once.
py::list relations_read(py::handle parsed_sql) {
  py::dict seen;  // keeps the first reading order, which callers do not rely on
  for (py::handle table : parsed_sql.attr("find_all")(sg().Table)) {
    py::object name = table.attr("name");
    if (truthy(name.attr("__contains__")(kJoin))) seen[name] = py::none();
  }
  return py::list(seen);
}

py::dict filter_schema(py::object parsed_sql, py::object schema) {
  py::list names = relations_read(parsed_sql);
  py::dict out;
  if (const SchemaIndex* ix = schema_index(schema)) {
    std::vector<std::size_t> positions;
    std::string name;
    for (py::handle n : names) {
      if (!PyUnicode_CheckExact(n.ptr()) || !utf8_of(n, name)) goto by_scan;
      auto it = ix->position.find(name);
      if (it != ix->position.end()) positions.push_back(it->second);
    }
    std::sort(positions.begin(), positions.end());
    for (std::size_t p : positions) out[ix->keys[p]] = schema[ix->keys[p]];
    return out;
  }
by_scan:
  py::set wanted(names);
  for (py::handle item : schema.attr("items")())
    if (wanted.contains(item[py::int_(0)])) out[item[py::int_(0)]] = item[py::int_(1)];
  return out;
}

// A column qualified by the bare table name of an unaliased project relation
// (`select orders.id from "db"."main"."orders"`) no longer names that relation
// once the relation is one identifier. Such a relation takes its bare name as
// alias, so the column resolves as it does in the warehouse; only where that
// name is unambiguous: used as a qualifier, not the alias or name of anything
// else in the query, and the bare name of one relation only.
void alias_bare_relations(py::handle ast_) {
  const auto& s = sg();
  // One search for the three kinds of node; each kind in the order it meets them.
  py::list columns, aliases, tables;
  for (py::handle node : ast_.attr("find_all")(s.Column, s.TableAlias, s.Table)) {
    if (py::isinstance(node, s.Column)) columns.append(node);
    else if (py::isinstance(node, s.TableAlias)) aliases.append(node);
    else tables.append(node);
  }
  py::dict qualifier_of;  // qualifier text -> the identifier it is written with
  for (py::handle col : columns) {
    py::object table = col.attr("args").attr("get")("table");
    if (py::isinstance(table, s.Identifier)) {
      py::object name = table.attr("name");
      if (!qualifier_of.contains(name)) qualifier_of[name] = table;
    }
  }
  if (py::len(qualifier_of) == 0) return;
  py::set taken;
  for (py::handle alias : aliases) taken.add(alias.attr("name"));
  py::dict candidates;  // bare name -> list of unaliased tables
  py::dict relation_of;  // bare name -> the replacement name it came from
  py::set ambiguous;
  py::str join(kJoin);
  for (py::handle table : tables) {
    py::object name = table.attr("name");
    if (!truthy(name.attr("__contains__")(join))) {
      taken.add(name);
      continue;
    }
    if (truthy(table.attr("alias"))) continue;
    py::object bare = name.attr("rsplit")(join, 1)[py::int_(-1)];
    if (relation_of.contains(bare) && !py::object(relation_of[bare]).equal(name)) ambiguous.add(bare);
    relation_of[bare] = name;
    if (!candidates.contains(bare)) candidates[bare] = py::list();
    candidates[bare].attr("append")(table);
  }
  for (auto item : candidates) {
    py::handle bare = item.first;
    if (!truthy(bare) || ambiguous.contains(bare)) continue;
    // A name that needed escapes is written as it stands in the qualifier.
    py::object written = qualifier_of.contains(bare) ? py::reinterpret_borrow<py::object>(bare)
                                                     : unescaped(py::reinterpret_borrow<py::object>(bare));
    if (taken.contains(written) || !qualifier_of.contains(written)) continue;
    for (py::handle table : item.second)
      table.attr("set")("alias", s.TableAlias(py::arg("this") = qualifier_of[written].attr("copy")()));
  }
}

// ---------------------------------------------------------------------------
// Qualification error reporting

// The text of an error as a record carries it: without the terminal colour
// codes (sqlglot's parse errors underline the failing token with them), and
// saying what a recursion limit means here.
py::object message_of(py::handle e) {
  static PyObject* pattern =
      import_module("re").attr("compile")("\x1b\\[[0-9;]*[A-Za-z]").release().ptr();
  py::object text = py::reinterpret_borrow<py::object>(pattern).attr("sub")("", py::str(e));
  if (PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_RecursionError)))
    text = py::str("The SQL is nested too deeply to be analysed ({})").format(text);
  return text;
}

py::object node_id_of(py::handle node_lookup_inv, py::handle k) {
  py::object id = node_lookup_inv[k];
  return truthy(id) ? id : py::str("");
}

py::object make_record(py::handle error_type, py::handle node_lookup_inv, py::handle k, py::handle v_new,
                       py::handle dialect, py::handle e, py::handle func_rules) {
  py::object record = globals("VelloquinCliError")(py::arg("node_id") = node_id_of(node_lookup_inv, k),
                                                    py::arg("type") = error_type, py::arg("msg") = message_of(e),
                                                    py::arg("dialect") = dialect);
  record.attr("attach_context")(py::arg("sql") = v_new, py::arg("func_rules") = func_rules);
  return record;
}

// Whether `col` names a table of a query around its own scope that it can see:
// a branch of a set operation inside a subquery may read the outer query's
// columns as the subquery itself may, but sqlglot counts only the subquery as
// correlated.
bool outer_reference(py::handle scope, py::handle col) {
  py::object table = col.attr("table");
  if (!truthy(table)) return false;
  py::object at = py::reinterpret_borrow<py::object>(scope);
  while (truthy(at.attr("is_union")) || truthy(at.attr("is_subquery"))) {
    at = at.attr("parent");
    if (at.is_none()) return false;
    if (at.attr("sources").contains(table)) return true;
  }
  return false;
}

// The columns of a SELECT scope that name no table they can see. The outer
// columns of a correlated subquery and the columns of a pivot resolve
// elsewhere.
py::list unresolved_in(py::handle scope) {
  py::list out;
  py::object external = scope.attr("external_columns");
  if (!truthy(external) || truthy(scope.attr("is_correlated_subquery")) || truthy(scope.attr("pivots"))) return out;
  for (py::handle col : external)
    if (!outer_reference(scope, col)) out.append(col);
  return out;
}

py::list validate_qualify_columns_errors(py::object expression) {
  const auto& s = sg();
  py::list out;
  auto message = [&](const char* head, py::handle col, const char* middle) {
    py::tuple one = py::make_tuple(col);
    py::object cte = get_lowest_cte(one);
    std::string where = truthy(cte) ? " in cte: '" + py::str(cte).cast<std::string>() + "'" : " in main clause";
    py::str text = py::str(head) + py::str(col.attr("sql")(py::arg("comments") = false)) + py::str(middle) +
                   py::str(where) + py::str(". Please qualify this column.");
    out.append(s.OptimizeError(text));
  };
  for (py::handle scope : s.traverse_scope(expression)) {
    if (!py::isinstance(scope.attr("expression"), s.Select)) continue;
    for (py::handle col : unresolved_in(scope)) message("Column '", col, "' could not be resolved");
    for (py::handle col : scope.attr("unqualified_columns")) message("Ambiguous column '", col, "'");
  }
  return out;
}

py::object process_qualification_errors(py::object errors, py::object qualification_errors_it, py::object k,
                                         py::object v_new, py::object dialect, py::object func_rules,
                                         py::object node_lookup_inv) {
  py::object error_type = globals("VelloquinErrorType").attr("OPTIMIZE_ERROR");
  for (py::handle e : qualification_errors_it) {
    py::list one;
    one.append(make_record(error_type, node_lookup_inv, k, v_new, dialect, e, func_rules));
    errors.attr("__iadd__")(one);
  }
  return errors;
}

void build_cli_error(py::object errors, py::object error_type, py::object node_lookup_inv, py::object k,
                     py::object v_new, py::object dialect, py::object e, py::object func_rules) {
  errors.attr("append")(make_record(error_type, node_lookup_inv, k, v_new, dialect, e, func_rules));
}

// ---------------------------------------------------------------------------
// Around sqlglot's rewrite of subqueries
//
// The optimizer turns a subquery of a condition into a join of a derived table
// (unnest_subqueries), which the walk reads as the condition it stands for.
// Two things go wrong there, and are set right around it.
//
// A set operation (UNION, INTERSECT, EXCEPT) that is the whole subquery: the
// rewrite selects the first branch's columns from the table it makes of the
// operation, so only that branch counts; and where the branches are correlated
// with the outer query, it takes each correlated branch out of the operation on
// its own and loses the rest. So an uncorrelated operation is first made a
// derived table that the subquery selects from, as a CTE holding it would be
// read; a correlated one under IN or EXISTS becomes that test of each branch,
// the tests joined as the operation joins its rows.
//
// Its names: it names its tables `_u_0`, `_u_1`, ... whatever the query holds,
// so a CTE or alias of the user's named so clashes with them ("Alias already
// used") or would be read as part of the rewrite. Such names of the user's are
// moved out of its way while it runs and put back after it; the rewrite's own
// names are then renamed too, and recorded on the tree (kSubqueryRewrites).

bool has_rewrite_form(py::handle name) {
  std::string text;
  if (!utf8_of(name, text)) return false;
  return text.size() > 3 && (text.compare(0, 3, "_u_") == 0 || text.compare(0, 3, "_U_") == 0) &&
         std::all_of(text.begin() + 3, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct RewriteNames {
  py::object Subquery, Exists, In, Not, Paren, Or, And, Intersect, Except, From, Alias, to_identifier, SUBQUERY;
};

const RewriteNames& rn() {
  static const RewriteNames* n = [] {
    py::module_ exp = import_module("sqlglot.expressions");
    auto* out = new RewriteNames;  // never freed: lives as long as sqlglot's modules
    for (auto [field, name] : {std::pair{&out->Subquery, "Subquery"}, {&out->Exists, "Exists"}, {&out->In, "In"},
                               {&out->Not, "Not"}, {&out->Paren, "Paren"}, {&out->Or, "Or"}, {&out->And, "And"},
                               {&out->Intersect, "Intersect"}, {&out->Except, "Except"}, {&out->From, "From"},
                               {&out->Alias, "Alias"}, {&out->to_identifier, "to_identifier"}})
      *field = exp.attr(name);
    out->SUBQUERY = import_module("sqlglot.optimizer.scope").attr("ScopeType").attr("SUBQUERY");
    return out;
  }();
  return *n;
}

// Every identifier name of a tree.
py::set identifier_names(py::handle tree) {
  py::set out;
  for (py::handle ident : tree.attr("find_all")(sg().Identifier)) out.add(ident.attr("name"));
  return out;
}

// `base` with a suffix that makes it a name `taken` does not hold (then taken).
py::object fresh_name(py::handle base, py::set& taken) {
  for (int n = 1;; ++n) {
    py::object name = py::str("{}_{}").format(base, n);
    if (!taken.contains(name)) {
      taken.add(name);
      return name;
    }
  }
}

// The node inside the parentheses (unnamed subqueries) around it.
py::object unparenthesised(py::object node) {
  while (py::isinstance(node, rn().Subquery) && !truthy(node.attr("alias"))) node = node.attr("this");
  return node;
}

// Whether a set operation, or one of those it holds, orders or limits its rows:
// then its branches do not stand for it one by one.
bool limits_rows(py::handle op) {
  for (py::handle node : op.attr("walk")()) {
    if (!py::isinstance(node, sg().Union)) continue;
    for (const char* key : {"order", "limit", "offset"})
      if (truthy(node.attr("args").attr("get")(key))) return true;
  }
  return false;
}

// `test` of each branch of the set operation `op`, joined as the operation
// joins its rows: OR for UNION, AND for INTERSECT, AND NOT for EXCEPT's right side.
template <class Test>
py::object per_branch(py::object op, const Test& test) {
  const auto& r = rn();
  op = unparenthesised(op);
  if (!py::isinstance(op, sg().Union)) return test(op);
  py::object left = per_branch(op.attr("this"), test), right = per_branch(op.attr("expression"), test);
  py::object joined;
  if (py::isinstance(op, r.Except))
    joined = r.And(py::arg("this") = left, py::arg("expression") = r.Not(py::arg("this") = right));
  else if (py::isinstance(op, r.Intersect))
    joined = r.And(py::arg("this") = left, py::arg("expression") = right);
  else
    joined = r.Or(py::arg("this") = left, py::arg("expression") = right);
  return r.Paren(py::arg("this") = joined);
}

// Makes the uncorrelated set operation `op` a derived table (named anew, in
// `taken`) that a SELECT of its columns reads in its place. False when its
// columns have no names (a star left unexpanded).
bool select_from_set_operation(py::object op, py::set& taken) {
  const auto& s = sg();
  const auto& r = rn();
  py::list names;
  for (py::handle sel : op.attr("selects")) {
    py::object name = sel.attr("alias_or_name");
    if (truthy(sel.attr("is_star")) || !truthy(name)) return false;
    names.append(name);
  }
  py::object table = fresh_name(py::str("_set"), taken);
  py::list projections;
  for (py::handle name : names)
    projections.append(r.Alias(py::arg("this") = s.Column(py::arg("this") = r.to_identifier(name),
                                                          py::arg("table") = r.to_identifier(table)),
                               py::arg("alias") = r.to_identifier(name)));
  py::object wrapper = s.Select(py::arg("expressions") = projections);
  op.attr("replace")(wrapper);
  wrapper.attr("set")("from", r.From(py::arg("this") = r.Subquery(
                                          py::arg("this") = op,
                                          py::arg("alias") = s.TableAlias(py::arg("this") = r.to_identifier(table)))));
  return true;
}

void set_operations_in_conditions(py::handle ast_, py::handle sql) {
  const auto& s = sg();
  const auto& r = rn();
  bool any = false;  // the usual case: none
  for (const char* word : {"union", "intersect", "except", "minus"}) any = any || mentions(sql, word);
  if (!any || ast_.attr("find")(s.Union).is_none()) return;
  // Innermost first, as the scopes come.
  std::vector<std::pair<py::object, bool>> found;  // operation, correlated
  for (py::handle scope : s.traverse_scope(ast_)) {
    py::object op = scope.attr("expression");
    if (py::isinstance(op, s.Union) && py::object(scope.attr("scope_type")).is(r.SUBQUERY))
      found.emplace_back(op, truthy(scope.attr("external_columns")));
  }
  if (found.empty()) return;
  py::set taken = identifier_names(ast_);
  for (auto& [op, correlated] : found) {
    if (!correlated) {
      select_from_set_operation(op, taken);
      continue;
    }
    if (limits_rows(op)) continue;
    py::object parent = op.attr("parent");
    if (py::isinstance(parent, r.Exists)) {
      parent.attr("replace")(per_branch(op, [&](py::object branch) { return r.Exists(py::arg("this") = branch); }));
    } else if (py::isinstance(parent, r.Subquery) && py::isinstance(parent.attr("parent"), r.In) &&
               py::str(parent.attr("arg_key")).equal(py::str("query"))) {
      py::object in = parent.attr("parent");
      py::object value = in.attr("this");
      in.attr("replace")(per_branch(op, [&](py::object branch) {
        return r.In(py::arg("this") = value.attr("copy")(), py::arg("query") = r.Subquery(py::arg("this") = branch));
      }));
    }
  }
}

// The identifiers of a tree that name a table, a CTE or an alias: a table
// alias's, a table's own (when no schema qualifies it), a column's qualifier.
// The optimizer writes some aliases of tables and subqueries as a bare identifier.
std::vector<py::object> naming_identifiers(py::handle tree) {
  const auto& s = sg();
  const auto& r = rn();
  std::vector<py::object> out;
  auto add = [&](py::object ident) {
    if (py::isinstance(ident, s.Identifier)) out.push_back(std::move(ident));
  };
  for (py::handle node : tree.attr("find_all")(s.TableAlias, s.Table, s.Column, r.Subquery)) {
    py::object args = node.attr("args");
    if (py::isinstance(node, s.Column)) {
      add(args.attr("get")("table"));
      continue;
    }
    if (py::isinstance(node, s.TableAlias) || (py::isinstance(node, s.Table) && !truthy(args.attr("get")("db"))))
      add(args.attr("get")("this"));
    if (!py::isinstance(node, s.TableAlias)) add(args.attr("get")("alias"));
  }
  return out;
}

// The naming identifiers of a tree whose names have the rewrite's form, and
// those names.
std::vector<py::object> rewrite_form_identifiers(py::handle tree, py::set& names) {
  std::vector<py::object> out;
  for (py::object& ident : naming_identifiers(tree)) {
    if (!has_rewrite_form(ident.attr("name"))) continue;
    names.add(ident.attr("name"));
    out.push_back(std::move(ident));
  }
  return out;
}

// Moves the user's names that have the rewrite's form out of its way: the map
// of each new name to the user's.
py::dict move_rewrite_lookalikes(py::handle ast_, py::handle sql) {
  py::dict originals;
  if (!mentions(sql, "_u_")) return originals;  // the usual case
  py::set names;
  std::vector<py::object> idents = rewrite_form_identifiers(ast_, names);
  if (idents.empty()) return originals;
  py::set taken = identifier_names(ast_);
  py::dict moved;
  for (py::handle name : names) {
    moved[name] = fresh_name(name, taken);
    originals[moved[name]] = name;
  }
  for (py::handle ident : idents) ident.attr("set")("this", moved[ident.attr("name")]);
  return originals;
}

// After the rewrite: its names (every name of its form now) are renamed, so
// that the user's moved names can go back, and recorded on the tree.
void put_rewrite_lookalikes_back(py::handle ast_, py::dict originals) {
  if (py::len(originals) == 0) return;
  py::set names;
  std::vector<py::object> idents = rewrite_form_identifiers(ast_, names);
  py::set taken = identifier_names(ast_);
  for (py::handle name : originals.attr("values")()) taken.add(name);
  py::dict renamed;
  for (py::handle name : names) renamed[name] = fresh_name(name, taken);
  for (py::handle ident : idents) ident.attr("set")("this", renamed[ident.attr("name")]);
  for (const py::object& ident : naming_identifiers(ast_)) {
    py::object original = originals.attr("get")(ident.attr("name"));
    if (!original.is_none()) ident.attr("set")("this", original);
  }
  ast_.attr("meta")[kSubqueryRewrites] = py::frozenset(renamed.attr("values")());
}

// ---------------------------------------------------------------------------
// Per-model SQL processing

// The relation name and unique id behind a replacement name, for messages.
py::object relation_label(py::handle name, py::handle find_replace_dict, py::handle node_lookup_inv) {
  for (auto item : py::reinterpret_borrow<py::dict>(find_replace_dict)) {
    if (!py::reinterpret_borrow<py::object>(item.second).equal(name)) continue;
    py::object id = node_lookup_inv.attr("get")(item.first);
    return truthy(id) ? id : py::reinterpret_borrow<py::object>(item.first);
  }
  return py::reinterpret_borrow<py::object>(name);
}

// A `*` (or `t.*`) that qualification left unexpanded because it reads a
// project relation the catalog does not list: nothing says which columns it
// passes on, so each such relation gets a problem value that names it.
py::list unknown_star_columns(py::handle ast_, py::handle filtered_schema, py::handle find_replace_dict,
                              py::handle node_lookup_inv) {
  const auto& s = sg();
  py::list out;
  py::handle Star = s.Star;
  if (ast_.attr("find")(Star).is_none()) return out;  // the usual case: nothing to look at
  py::dict named;  // replacement name -> None, in the order met
  for (py::handle scope : s.traverse_scope(ast_)) {
    py::object select = scope.attr("expression");
    if (!py::isinstance(select, s.Select)) continue;
    py::object sources = scope.attr("sources");
    for (py::handle projection : select.attr("expressions")) {
      py::list read;
      if (py::isinstance(projection, Star)) {
        read = py::list(sources.attr("values")());
      } else if (py::isinstance(projection, s.Column) && py::isinstance(projection.attr("this"), Star)) {
        py::object source = sources.attr("get")(projection.attr("table"));
        if (!source.is_none()) read.append(source);
      }
      for (py::handle source : read) {
        if (!py::isinstance(source, s.Table)) continue;
        py::object name = source.attr("name");
        if (truthy(name.attr("__contains__")(kJoin)) && !filtered_schema.contains(name)) named[name] = py::none();
      }
    }
  }
  for (auto item : named) {
    py::object label = relation_label(item.first, find_replace_dict, node_lookup_inv);
    out.append(s.OptimizeError(py::str("The columns of {} are unknown (it is not in the catalog), so `*` from it gives "
                                       "no lineage: build it and run docs generation (the docs-generate command) to "
                                       "list them")
                                   .format(label)));
  }
  return out;
}

// sqlglot names an output column that the SQL leaves unnamed `_col_<position>`;
// the warehouse names it after its expression, by rules of its own. Where the
// catalog lists the model with as many columns as the query has, each such
// column takes the catalog's name at its position.
void name_unnamed_outputs(py::handle tree, py::handle own_columns) {
  if (own_columns.is_none() || !py::hasattr(tree, "selects")) return;
  py::list projections(tree.attr("selects"));
  py::list names(py::reinterpret_borrow<py::object>(own_columns));
  if (py::len(projections) != py::len(names)) return;
  const auto& s = sg();
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(projections)); ++i) {
    py::object projection = projections[i];
    py::object alias = projection.attr("args").attr("get")("alias");
    if (!py::isinstance(alias, s.Identifier) || !py::str(alias.attr("name")).equal(py::str("_col_{}").format(i)))
      continue;
    if (!py::object(names[i]).equal(alias.attr("name")))
      projection.attr("set")("alias", s.Identifier(py::arg("this") = names[i], py::arg("quoted") = true));
  }
}

// `* REPLACE (expr AS name)` gives every column of the star, with `expr` in
// place of the column `name`. sqlglot's qualification reads REPLACE as a
// renaming and so loses each `expr`. Before it runs, each replacement is set
// aside as a projection of its own right after its star, where it is qualified
// like any other; after it, each takes the place of the column of its name
// among those the star was expanded into (or goes back to a star that stayed).
//
// `* RENAME (name AS new)` gives every column of the star, the column `name`
// under the name `new`: what sqlglot makes of a REPLACE (and of a RENAME,
// nothing). While qualification runs, the renamings stand in the star's
// REPLACE, once its replacements proper are set aside; a star that stays
// unexpanded gets them back as its RENAME. Returns whether a star had one.
const char* const kStarReplacement = "star_replacement";
const char* const kStarRenaming = "star_renaming";

bool renamings_as_replace(py::handle star) {
  py::object rename = star.attr("args").attr("get")("rename");
  if (!truthy(rename)) return false;
  for (py::handle renaming : rename) renaming.attr("meta")[kStarRenaming] = py::bool_(true);
  star.attr("args").attr("pop")("rename");
  star.attr("set")("replace", rename);
  return true;
}

// The RENAME of each star that qualification left unexpanded.
void put_star_renamings_back(py::handle ast_) {
  for (py::handle star : ast_.attr("find_all")(sg().Star)) {
    py::object replace = star.attr("args").attr("get")("replace");
    if (!truthy(replace)) continue;
    py::list kept, rename;
    for (py::handle entry : replace)
      (truthy(entry.attr("meta").attr("pop")(kStarRenaming, py::none())) ? rename : kept).append(entry);
    if (py::len(rename) == 0) continue;
    star.attr("set")("replace", py::len(kept) > 0 ? py::object(kept) : py::object(py::none()));
    star.attr("set")("rename", rename);
  }
}

bool set_star_replacements_aside(py::handle ast_) {
  const auto& s = sg();
  if (ast_.attr("find")(s.Star).is_none()) return false;  // the usual case
  py::list stars(ast_.attr("find_all")(s.Star));
  for (py::handle star : stars) {
    py::object replace = star.attr("args").attr("get")("replace");
    if (!truthy(replace)) continue;
    py::object projection = py::isinstance(star.attr("parent"), s.Column) ? star.attr("parent") : py::reinterpret_borrow<py::object>(star);
    py::object select = projection.attr("parent");
    if (!py::isinstance(select, s.Select) || projection.attr("arg_key").cast<std::string>() != "expressions") continue;
    py::list projections(select.attr("expressions"));
    py::ssize_t at = projection.attr("index").cast<py::ssize_t>() + 1;
    for (py::handle replacement : replace) {
      replacement.attr("meta")[kStarReplacement] = py::bool_(true);
      projections.attr("insert")(at++, replacement);
    }
    star.attr("args").attr("pop")("replace");
    select.attr("set")("expressions", projections);
  }
  bool renames = false;
  for (py::handle star : stars) renames = renamings_as_replace(star) || renames;
  return renames;
}

void put_star_replacements_back(py::handle ast_) {
  const auto& s = sg();
  for (py::handle select : ast_.attr("find_all")(s.Select)) {
    py::list projections(select.attr("expressions"));
    auto marked = [](py::handle p) { return truthy(p.attr("meta").attr("get")(kStarReplacement)); };
    bool any = false;
    for (py::handle p : projections) any = any || marked(p);
    if (!any) continue;
    py::list out;
    for (py::handle p : projections) {
      if (!marked(p)) {
        out.append(p);
        continue;
      }
      p.attr("meta").attr("pop")(kStarReplacement);
      py::object name = p.attr("alias_or_name");
      bool placed = false;
      // Back over the star's columns (and the replacements set aside before
      // this one), up to the projection before the star.
      for (py::ssize_t j = static_cast<py::ssize_t>(py::len(out)) - 1; j >= 0 && !placed; --j) {
        py::object q = out[j];
        if (truthy(q.attr("is_star"))) {
          py::object star = py::isinstance(q, s.Column) ? q.attr("this") : q;
          py::list replace(star.attr("args").attr("get")("replace", py::list()));
          replace.append(p);
          star.attr("set")("replace", replace);
          placed = true;
        } else if (py::object(q.attr("alias_or_name")).equal(name)) {
          out[j] = p;
          placed = true;
        }
      }
      if (!placed) out.append(p);
    }
    select.attr("set")("expressions", out);
  }
}

// DISTINCT ON may name an output column, as ORDER BY may, and the output
// column wins over an input column of the same name. Qualification would read
// such a name as an input column, one that the relation may not have: the
// projection's expression takes its place before it runs.
void distinct_on_outputs(py::handle ast_, py::handle sql) {
  const auto& s = sg();
  if (!mentions(sql, "distinct")) return;  // the usual case
  py::object Distinct = import_module("sqlglot.expressions").attr("Distinct");
  auto key = [](py::handle ident) -> py::object {
    py::object name = ident.attr("name");
    return truthy(ident.attr("quoted")) ? name : py::object(name.attr("lower")());
  };
  for (py::handle distinct : py::list(ast_.attr("find_all")(Distinct))) {
    py::object on = distinct.attr("args").attr("get")("on");
    py::object select = distinct.attr("parent");
    if (!truthy(on) || !py::isinstance(select, s.Select)) continue;
    py::dict outputs;  // the name of each aliased projection -> its expression
    for (py::handle sel : select.attr("selects")) {
      py::object alias = sel.attr("args").attr("get")("alias");
      if (py::isinstance(sel, rn().Alias) && py::isinstance(alias, s.Identifier) && !outputs.contains(key(alias)))
        outputs[key(alias)] = sel.attr("this");
    }
    if (py::len(outputs) == 0) continue;
    for (py::handle col : py::list(on.attr("find_all")(s.Column))) {
      py::object name = col.attr("args").attr("get")("this");
      if (truthy(col.attr("table")) || !py::isinstance(name, s.Identifier) || !outputs.contains(key(name))) continue;
      col.attr("replace")(outputs[key(name)].attr("copy")());
    }
  }
}

// DuckDB reads an unquoted ALL that stands alone in an ORDER BY as the keyword
// (every output column in turn, as GROUP BY ALL), never as a column named all,
// which sqlglot reads there and qualification would then look for in the
// relations. It becomes the keyword, which qualification leaves alone.
void order_by_all_keyword(py::handle ast_, py::handle sql) {
  const auto& s = sg();
  if (!mentions(sql, "all")) return;  // the usual case
  py::module_ exp = import_module("sqlglot.expressions");
  for (py::handle order : py::list(ast_.attr("find_all")(exp.attr("Order")))) {
    py::list items(order.attr("expressions"));
    if (py::len(items) != 1) continue;
    py::object col = items[0].attr("this");
    if (!py::isinstance(col, s.Column) || truthy(col.attr("table"))) continue;
    py::object name = col.attr("this");
    if (py::isinstance(name, s.Identifier) && !truthy(name.attr("quoted")) &&
        py::object(name.attr("name").attr("lower")()).equal(py::str("all")))
      col.attr("replace")(exp.attr("var")("ALL"));
  }
}

py::object qualify_once(py::handle ast_, py::handle dialect, py::handle schema) {
  py::dict kw;
  kw["dialect"] = dialect;
  if (!schema.is_none()) kw["schema"] = schema;
  kw["validate_qualify_columns"] = false;
  kw["quote_identifiers"] = false;
  kw["identify"] = false;
  kw["infer_schema"] = true;
  bool renames = set_star_replacements_aside(ast_);
  py::object qualified = sg().qualify(ast_, **kw);
  put_star_replacements_back(qualified);
  if (renames) put_star_renamings_back(qualified);
  return qualified;
}

// Once more without a schema, so that what the catalog does not know is
// inferred. Without a schema sqlglot would also read a qualifier that names no
// table as a struct column of the scope's only table (`nowhere.x` becoming the
// field x of a column `nowhere`, a column nothing has): such columns stay as
// they were written, and stay reported.
//
// Each such pass is counted: a query qualified again may hold columns that
// sqlglot qualified by guessing, where the catalog did not say.
unsigned long long schema_less_passes = 0;

py::object qualify_again(py::object qualified, py::handle dialect) {
  ++schema_less_passes;
  const auto& s = sg();
  struct Kept {
    py::object column, parent, key, index;
  };
  std::vector<Kept> kept;
  for (py::handle scope : s.traverse_scope(qualified)) {
    if (!py::isinstance(scope.attr("expression"), s.Select)) continue;
    for (py::handle col : unresolved_in(scope))
      kept.push_back({py::reinterpret_borrow<py::object>(col), col.attr("parent"), col.attr("arg_key"),
                      col.attr("index")});
  }
  qualified = qualify_once(qualified, dialect, py::none());
  for (const Kept& k : kept) {
    if (!k.column.attr("parent").is_none() || k.parent.is_none()) continue;
    py::object slot = k.parent.attr("args").attr("get")(k.key);
    if (!k.index.is_none() && PyList_Check(slot.ptr())) slot = slot[k.index];
    if (!slot.is_none() && !slot.is(k.column)) slot.attr("replace")(k.column);
  }
  return qualified;
}

// PostgreSQL and DuckDB read a bare name that is no column of the sources of
// its query but names one of them as that source's whole row (`row_to_json(b)`,
// `md5(b::text)`, `b as whole`). sqlglot reads a column there, one that no
// source has. Such a name becomes the row of the source's columns, each
// qualified by the source, so its value is a transform of every one of them,
// traced on through a CTE or derived table. A source whose columns are unknown
// keeps the name as written. Returns whether any name was replaced.
bool whole_row_references(py::handle qualified, py::handle schema, py::handle dialect) {
  if (!dialect_is(dialect, "postgres") && !dialect_is(dialect, "duckdb")) return false;
  const auto& s = sg();
  py::object schema_object = py::none(), resolver_of = py::none(), column = py::none(), Tuple = py::none();
  bool replaced = false;
  for (py::handle scope : py::list(s.traverse_scope(qualified))) {
    py::object sources = scope.attr("selected_sources");
    py::object resolver = py::none();
    for (py::handle col : py::list(scope.attr("unqualified_columns"))) {
      py::object name = col.attr("name");
      if (!sources.contains(name)) continue;
      if (schema_object.is_none()) {
        schema_object = import_module("sqlglot.schema").attr("ensure_schema")(schema, py::arg("dialect") = dialect);
        resolver_of = import_module("sqlglot.optimizer.qualify_columns").attr("Resolver");
        py::module_ exp = import_module("sqlglot.expressions");
        column = exp.attr("column");
        Tuple = exp.attr("Tuple");
      }
      if (resolver.is_none()) resolver = resolver_of(scope, schema_object, py::arg("infer_schema") = false);
      py::list row;
      for (py::handle c : resolver.attr("get_source_columns")(name)) row.append(column(c, py::arg("table") = name));
      if (py::len(row) == 0) continue;
      col.attr("replace")(Tuple(py::arg("expressions") = row));
      replaced = true;
    }
  }
  return replaced;
}

py::tuple qualify_sql_item(py::object ast_, py::object filtered_schema, py::object dialect) {
  py::object qualified = qualify_once(ast_, dialect, filtered_schema);
  py::object problems = globals("validate_qualify_columns_errors")(qualified);
  if (py::len(problems) > 0 && whole_row_references(qualified, filtered_schema, dialect))
    problems = globals("validate_qualify_columns_errors")(qualified);
  if (py::len(problems) > 0) {
    qualified = qualify_again(qualified, dialect);
    problems = globals("validate_qualify_columns_errors")(qualified);
  }
  return py::make_tuple(qualified, problems);
}

py::object optimize_sql_item(py::object ast_, py::object filtered_schema, py::object dialect, py::object rules) {
  if (rules.equal(py::tuple())) return ast_;
  return sg().optimize(ast_, py::arg("schema") = filtered_schema, py::arg("dialect") = dialect,
                       py::arg("rules") = rules);
}

// ---------------------------------------------------------------------------
// Columns of project relations, held to the catalog

// A relation of the project as a source of a query: a table named by a
// replacement name (not a table function, not a pivot, whose columns are its own).
bool project_table(py::handle node) {
  const auto& s = sg();
  return py::isinstance(node, s.Table) && py::isinstance(node.attr("this"), s.Identifier) &&
         truthy(node.attr("name").attr("__contains__")(kJoin)) && !truthy(node.attr("args").attr("get")("pivots"));
}

// What the records of one model say about its relations, each relation named
// by its unique id (found once per relation).
struct RelationProblems {
  py::handle find_replace_dict, node_lookup_inv;
  py::list values;
  py::dict labels, said;

  RelationProblems(py::handle find_replace_dict_, py::handle node_lookup_inv_)
      : find_replace_dict(find_replace_dict_), node_lookup_inv(node_lookup_inv_) {}

  py::object label(py::handle relation) {
    if (!labels.contains(relation)) labels[relation] = relation_label(relation, find_replace_dict, node_lookup_inv);
    return labels[relation];
  }
  // A problem value with the text `format` filled with the relation's label and
  // `detail`, once per key.
  void add(py::handle key, const char* format, py::handle relation, py::handle detail) {
    if (said.contains(key)) return;
    said[key] = py::none();
    values.append(sg().OptimizeError(py::str(format).attr("format")(label(relation), detail)));
  }
};

bool ScopeSources::built() {
  if (!built_) {
    built_ = true;
    root_ = sg().build_scope(tree_);
    py::object id = builtin("id");
    if (!root_.is_none())
      for (py::handle scope : root_.attr("traverse")()) scope_of_[id(scope.attr("expression"))] = scope;
  }
  return !root_.is_none();
}

py::object ScopeSources::source_of(py::handle col) {
  if (!built()) return py::none();
  py::object id = builtin("id");
  py::object scope = py::none();
  for (py::object node = col.attr("parent"); !node.is_none() && scope.is_none(); node = node.attr("parent"))
    scope = scope_of_.attr("get")(id(node));
  if (scope.is_none()) scope = root_;
  py::object q = col.attr("table");
  for (; !scope.is_none(); scope = scope.attr("parent")) {
    py::object found = scope.attr("sources").attr("get")(q);
    if (!found.is_none()) return found;
  }
  return py::none();
}

// NATURAL JOIN joins on the columns that both of its sides have. sqlglot's
// qualification does not look for them and reads the join as one without a
// condition, so each becomes the join USING those columns (a cross join where
// there are none) before qualification. The columns are found on a qualified
// copy of the query, where the columns of every source are known (its stars
// expanded). A side whose columns are unknown (a relation the catalog does
// not list) leaves the join as written, with a problem value that names the
// relation.
const char* const kNaturalJoin = "natural_join";

void natural_joins_to_using(py::handle ast_, py::handle filtered_schema, py::handle dialect, py::handle text,
                            RelationProblems& problems) {
  if (!mentions(text, "natural")) return;  // the usual case
  const auto& s = sg();
  py::list naturals;
  for (py::handle join : ast_.attr("find_all")(s.Join)) {
    if (!py::str(join.attr("method")).equal(py::str("NATURAL"))) continue;
    join.attr("meta")[kNaturalJoin] = py::int_(py::len(naturals));
    naturals.append(join);
  }
  if (py::len(naturals) == 0) return;
  py::object copy = qualify_once(ast_.attr("copy")(), dialect, filtered_schema);
  py::object schema =
      import_module("sqlglot.schema").attr("ensure_schema")(filtered_schema, py::arg("dialect") = dialect);
  py::object Resolver = import_module("sqlglot.optimizer.qualify_columns").attr("Resolver");
  py::module_ exp = import_module("sqlglot.expressions");
  for (py::handle scope : s.traverse_scope(copy)) {
    py::object select = scope.attr("expression");
    py::object from = select.attr("args").attr("get")("from");
    py::object joins = select.attr("args").attr("get")("joins");
    if (from.is_none() || !truthy(joins)) continue;
    // The sources in join order, up to the last NATURAL JOIN: those whose
    // columns the NATURAL JOINs read.
    py::list sides, markers;
    sides.append(from.attr("this"));
    markers.append(py::none());
    py::ssize_t last = 0;
    for (py::handle join : joins) {
      sides.append(join.attr("this"));
      markers.append(join.attr("meta").attr("get")(kNaturalJoin));
      if (!markers[py::len(markers) - 1].is_none()) last = static_cast<py::ssize_t>(py::len(sides)) - 1;
    }
    if (last == 0) continue;
    py::object resolver = Resolver(scope, schema);
    py::object sources = scope.attr("sources");
    py::list left;  // the columns of the sources joined so far, each once
    py::set on_left;
    bool known = true;
    for (py::ssize_t i = 0; i <= last; ++i) {
      py::object source = sides[i];
      py::object name = source.attr("alias_or_name");
      py::object columns = py::none();
      if (sources.contains(name)) {
        py::list listed(resolver.attr("get_source_columns")(name));
        if (py::len(listed) > 0 && !listed.contains(py::str("*"))) columns = listed;
      }
      if (columns.is_none() && project_table(source) && !filtered_schema.contains(source.attr("name")))
        problems.add(py::make_tuple("natural", source.attr("name")),
                     "The columns of {} are unknown (it is not in the catalog), so the columns that a NATURAL JOIN "
                     "with it joins on are unknown and give no lineage: build it and run docs generation (the "
                     "docs-generate command) to list them",
                     source.attr("name"), py::none());
      py::object at = markers[i];
      if (!at.is_none() && known && !columns.is_none()) {
        py::set right(columns);
        py::list using_;
        for (py::handle c : left)
          if (right.contains(c)) using_.append(exp.attr("to_identifier")(c));
        py::object natural = naturals[at];
        natural.attr("args").attr("pop")("method");
        if (py::len(using_) > 0) natural.attr("set")("using", using_);
        else if (truthy(natural.attr("side"))) natural.attr("set")("on", exp.attr("true")());
        else natural.attr("set")("kind", py::str("CROSS"));
      }
      if (columns.is_none()) known = false;
      if (!known) continue;
      for (py::handle c : columns)
        if (!on_left.contains(c)) {
          on_left.add(c);
          left.append(c);
        }
    }
  }
  for (py::handle natural : naturals) natural.attr("meta").attr("pop")(kNaturalJoin, py::none());
}

// Two qualified stars that sqlglot's qualification reads otherwise than the
// warehouse does are expanded before it runs into the columns they stand for:
// - `t.*` where t is a source of a query that joins with USING: t's own
//   columns, the joined column as t has it. sqlglot gives the joined column as
//   the COALESCE of both sides, as for a bare `*` (which the warehouse does merge).
// - `s.*` where s is no source of the query but a struct column (DuckDB): the
//   fields of the struct, each read from the column. sqlglot takes s for a table
//   that is not there and fails the whole query. A name that is both a source
//   and a column is the source, as in DuckDB.
// The columns are found on a qualified copy of the query. A star's EXCLUDE,
// REPLACE and RENAME apply to them as to any star's.
const char* const kMisreadStar = "misread_star";

// The stars that `misread` picks among the projections of each SELECT, and a
// copy of the tree in which their counterparts carry their positions in `stars`.
struct MisreadStars {
  py::list stars;
  py::object copy = py::none();
  py::list in_copy;

  template <class Pick>
  MisreadStars(py::handle ast_, Pick misread) {
    const auto& s = sg();
    bool qualified = false;  // the usual case: no star is
    for (py::handle star : ast_.attr("find_all")(s.Star))
      qualified = qualified || py::isinstance(star.attr("parent"), s.Column);
    if (!qualified) return;
    for (py::handle scope : s.traverse_scope(ast_)) {
      py::object select = scope.attr("expression");
      if (!py::isinstance(select, s.Select)) continue;
      for (py::handle p : select.attr("expressions"))
        if (py::isinstance(p, s.Column) && py::isinstance(p.attr("this"), s.Star) && truthy(p.attr("table")) &&
            !truthy(p.attr("args").attr("get")("db")) && misread(scope, p)) {
          p.attr("meta")[kMisreadStar] = py::len(stars);
          stars.append(p);
        }
    }
    if (py::len(stars) == 0) return;
    copy = ast_.attr("copy")();
    for (py::size_t i = 0; i < py::len(stars); ++i) in_copy.append(py::none());
    for (py::handle col : copy.attr("find_all")(s.Column)) {
      py::object at = col.attr("meta").attr("get")(kMisreadStar);
      if (!at.is_none()) in_copy[at] = col;
    }
    for (py::handle star : stars) star.attr("meta").attr("pop")(kMisreadStar);
  }

  // Puts in place of star `at` the projections it stands for, given the names
  // of what it reads, in order.
  void expand(py::handle at, py::handle names, py::handle dialect) {
    py::module_ exp = import_module("sqlglot.expressions");
    py::object normalizer = import_module("sqlglot.dialects.dialect").attr("Dialect").attr("get_or_raise")(dialect);
    py::object star = stars[at];
    py::object modifiers = star.attr("this").attr("args");
    py::set excluded;
    py::dict replaced, renamed;
    auto entries = [&](const char* key) {
      py::object listed = modifiers.attr("get")(key);
      return truthy(listed) ? py::list(listed) : py::list();
    };
    for (py::handle e : entries("except")) excluded.add(e.attr("name"));
    for (py::handle e : entries("replace")) replaced[e.attr("alias")] = e;
    for (py::handle e : entries("rename")) renamed[e.attr("this").attr("name")] = e.attr("args")["alias"];
    py::list projections;
    for (py::handle name : names) {
      if (excluded.contains(name)) continue;
      if (replaced.contains(name)) {
        projections.append(replaced[name].attr("copy")());
        continue;
      }
      // The name must come out of qualification as it stands.
      py::object ident = exp.attr("to_identifier")(name);
      if (!truthy(ident.attr("quoted")) &&
          !py::object(normalizer.attr("normalize_identifier")(ident.attr("copy")()).attr("name")).equal(name))
        ident.attr("set")("quoted", true);
      py::object column = exp.attr("column")(ident, py::arg("table") = star.attr("args")["table"].attr("copy")());
      py::object alias = renamed.contains(name) ? py::object(renamed[name]).attr("copy")() : ident.attr("copy")();
      projections.append(exp.attr("alias_")(column, alias));
    }
    py::object select = star.attr("parent");
    py::list out;
    for (py::handle p : select.attr("expressions")) {
      if (p.is(star)) out.attr("extend")(projections);
      else out.append(p);
    }
    select.attr("set")("expressions", out);
  }
};

void expand_struct_stars(py::handle ast_, py::handle schema, py::handle dialect) {
  MisreadStars misread(ast_, [](py::handle scope, py::handle star) {
    py::object name = star.attr("table");
    return !scope.attr("selected_sources").contains(name) && !scope.attr("lateral_sources").contains(name);
  });
  if (py::len(misread.stars) == 0) return;
  // The struct column stands in for each star, named `*` so that the columns
  // of its query stay open to the names of the fields that queries around read.
  py::module_ exp = import_module("sqlglot.expressions");
  py::list stand_ins;
  for (py::handle star : misread.in_copy) {
    py::object stand_in = exp.attr("alias_")(exp.attr("column")(star.attr("args")["table"].attr("copy")()), "*");
    stand_in.attr("meta")[kMisreadStar] = py::len(stand_ins);
    star.attr("replace")(stand_in);
    stand_ins.append(stand_in);
  }
  py::object copy = qualify_once(misread.copy, dialect, schema);
  import_module("sqlglot.optimizer.annotate_types")
      .attr("annotate_types")(copy, py::arg("schema") = import_module("sqlglot.schema").attr("ensure_schema")(
                                        schema, py::arg("dialect") = dialect));
  for (py::handle stand_in : stand_ins) {
    py::object type = stand_in.attr("type");
    if (type.is_none() || !truthy(type.attr("is_type")("struct"))) continue;
    py::list fields;
    for (py::handle field : type.attr("expressions")) fields.append(field.attr("name"));
    if (py::len(fields) == 0 || fields.contains(py::str(""))) continue;
    misread.expand(stand_in.attr("meta")[kMisreadStar], fields, dialect);
  }
}

void expand_using_stars(py::handle ast_, py::handle schema, py::handle dialect) {
  const auto& s = sg();
  bool using_ = false;  // the usual case: no join is
  for (py::handle join : ast_.attr("find_all")(s.Join))
    using_ = using_ || truthy(join.attr("args").attr("get")("using"));
  if (!using_) return;
  MisreadStars misread(ast_, [](py::handle scope, py::handle star) {
    py::object joins = scope.attr("expression").attr("args").attr("get")("joins");
    if (!truthy(joins) || !scope.attr("selected_sources").contains(star.attr("table"))) return false;
    for (py::handle join : joins)
      if (truthy(join.attr("args").attr("get")("using"))) return true;
    return false;
  });
  if (py::len(misread.stars) == 0) return;
  py::object id = builtin("id");
  py::dict at_select;  // id of a SELECT of the copy -> the positions of its stars
  for (py::size_t i = 0; i < py::len(misread.in_copy); ++i) {
    py::object key = id(misread.in_copy[i].attr("parent"));
    if (!at_select.contains(key)) at_select[key] = py::list();
    at_select[key].attr("append")(i);
  }
  py::object copy = qualify_once(misread.copy, dialect, schema);
  py::object Resolver = import_module("sqlglot.optimizer.qualify_columns").attr("Resolver");
  py::object known = import_module("sqlglot.schema").attr("ensure_schema")(schema, py::arg("dialect") = dialect);
  py::object pseudocolumns =
      import_module("sqlglot.dialects.dialect").attr("Dialect").attr("get_or_raise")(dialect).attr("PSEUDOCOLUMNS");
  for (py::handle scope : s.traverse_scope(copy)) {
    py::object positions = at_select.attr("get")(id(scope.attr("expression")));
    if (positions.is_none()) continue;
    py::object resolver = Resolver(scope, known);
    for (py::handle at : positions) {
      py::list columns;
      py::object table = misread.stars[at].attr("table");
      for (py::handle c : resolver.attr("get_source_columns")(table, py::arg("only_visible") = true))
        if (!pseudocolumns.contains(c.attr("upper")())) columns.append(c);
      if (py::len(columns) > 0 && !columns.contains(py::str("*"))) misread.expand(at, columns, dialect);
    }
  }
}

// DuckDB's PIVOT (the PIVOT statement, and `FROM t PIVOT (...)`) makes one
// aggregate per value of the pivoted expressions, grouped by the other columns:
// `PIVOT t ON s IN ('a', 'b') USING sum(x) GROUP BY k` is
// `SELECT k, sum(x) FILTER (WHERE s = 'a') AS a, sum(x) FILTER (WHERE s = 'b')
// AS b FROM t GROUP BY k`, which qualification and the walk read like any
// other query. So each pivot becomes that query before qualification, its
// columns named as DuckDB names them: the value (or its alias), followed by
// `_` and the aggregate's alias or text where there are several aggregates or
// the one is aliased; values of several pivoted expressions are joined by `_`.
// Without GROUP BY it groups by every column of what it reads that neither the
// pivoted expressions nor the aggregates mention, found on a qualified copy of
// the query. Without an IN list the values come from the data: only the
// model's own columns in the catalog name them, so only a PIVOT statement that
// is the model's query is read then. A pivot whose columns stay unknown is left
// as written, with what is unknown on it (`kUntracedPivot`: "keys" or
// "values") for its record.
const char* const kPivotSource = "pivot_source";
const char* const kUntracedPivot = "untraced_pivot";

// The name DuckDB gives a value of an IN list: its alias, or the value as text.
py::object pivot_value_name(py::handle value, py::handle dialect) {
  py::module_ exp = import_module("sqlglot.expressions");
  if (py::isinstance(value, exp.attr("PivotAlias")) || py::isinstance(value, rn().Alias)) return value.attr("alias");
  py::object literal = py::reinterpret_borrow<py::object>(value);
  bool negative = py::isinstance(literal, exp.attr("Neg"));
  if (negative || py::isinstance(literal, exp.attr("Cast"))) literal = literal.attr("this");
  if (py::isinstance(literal, exp.attr("Literal")))
    return negative ? py::str("-{}").format(literal.attr("this")) : py::str(literal.attr("this"));
  if (py::isinstance(value, exp.attr("Boolean"))) return py::str(truthy(value.attr("this")) ? "true" : "false");
  if (py::isinstance(value, exp.attr("Null"))) return py::str("NULL");
  return value.attr("sql")(py::arg("dialect") = dialect);
}

// `aggregate` counting only the rows where `condition` holds: the FILTER goes
// on the aggregate function inside (joining one it has), or around the whole.
py::object filtered_by(py::object aggregate, py::handle condition) {
  py::module_ exp = import_module("sqlglot.expressions");
  py::object Filter = exp.attr("Filter"), Where = exp.attr("Where");
  py::object target = aggregate;
  py::object found = aggregate.attr("find")(exp.attr("AggFunc"));
  if (!found.is_none()) target = found;
  if (py::isinstance(target.attr("parent"), Filter)) target = target.attr("parent");
  if (py::isinstance(target, Filter)) {
    py::object where = target.attr("args")["expression"];
    where.attr("set")("this", exp.attr("and_")(where.attr("this"), condition, py::arg("copy") = false));
    return aggregate;
  }
  py::object filter = Filter(py::arg("expression") = Where(py::arg("this") = condition));
  if (target.is(aggregate)) {
    filter.attr("set")("this", aggregate);
    return filter;
  }
  target.attr("replace")(filter);
  filter.attr("set")("this", target);
  return aggregate;
}

// The names of the columns of what `pivot` reads, from a qualified copy of the
// query (None when they are unknown).
py::object pivot_source_columns(py::handle ast_, py::handle pivot, bool statement, py::handle filtered_schema,
                                py::handle dialect) {
  const auto& s = sg();
  pivot.attr("meta")[kPivotSource] = py::bool_(true);
  py::object copy = ast_.attr("copy")();
  pivot.attr("meta").attr("pop")(kPivotSource);
  py::object marked = py::none();
  for (py::handle p : copy.attr("find_all")(s.Pivot))
    if (truthy(p.attr("meta").attr("get")(kPivotSource))) marked = py::reinterpret_borrow<py::object>(p);
  if (marked.is_none()) return py::none();
  py::module_ exp = import_module("sqlglot.expressions");
  py::object star = exp.attr("select")(s.Star());
  star.attr("meta")[kPivotSource] = py::bool_(true);
  if (statement) {
    star.attr("from_")(marked.attr("this"), py::arg("copy") = false);
    if (marked.is(copy)) copy = star;
    else marked.attr("replace")(star);
  } else {
    py::object holder = marked.attr("parent");
    py::object source = holder.attr("copy")();
    source.attr("set")("pivots", py::none());
    star.attr("from_")(source, py::arg("copy") = false);
    holder.attr("replace")(star.attr("subquery")());
  }
  py::object qualified = qualify_once(copy, dialect, filtered_schema);
  for (py::handle select : qualified.attr("find_all")(s.Select)) {
    if (!truthy(select.attr("meta").attr("get")(kPivotSource))) continue;
    py::list names;
    for (py::handle sel : select.attr("selects")) {
      if (truthy(sel.attr("is_star"))) return py::none();
      names.append(sel.attr("alias_or_name"));
    }
    return names;
  }
  return py::none();
}

py::object pivots_to_filters(py::object ast_, py::handle filtered_schema, py::handle dialect, py::handle text,
                             py::handle own_columns) {
  if (!mentions(text, "pivot") || !dialect_is(dialect, "duckdb")) return ast_;  // the usual case
  const auto& s = sg();
  py::list pivots(ast_.attr("find_all")(s.Pivot));
  if (py::len(pivots) == 0) return ast_;
  pivots.attr("reverse")();  // the innermost first: an outer pivot reads what an inner one became
  py::module_ exp = import_module("sqlglot.expressions");
  py::object EQ = exp.attr("EQ"), In = exp.attr("In"), Literal = exp.attr("Literal"), Column = exp.attr("Column");
  py::str us("_");
  for (py::handle pivot : pivots) {
    if (truthy(pivot.attr("args").attr("get")("unpivot"))) continue;
    bool statement = !pivot.attr("args").attr("get")("this").is_none();
    py::object holder = pivot.attr("parent");
    if (!statement && (holder.is_none() || !py::str(pivot.attr("arg_key")).equal(py::str("pivots")) ||
                       py::len(holder.attr("args")["pivots"]) != 1))
      continue;
    py::list ons, aggregates;
    if (statement) {
      ons = py::list(pivot.attr("expressions"));
      py::object using_ = pivot.attr("args").attr("get")("using");
      if (!using_.is_none()) aggregates = py::list(using_);
      if (py::len(aggregates) == 0) aggregates.append(exp.attr("Count")(py::arg("this") = s.Star()));
    } else {
      if (!pivot.attr("args").attr("get")("field").is_none()) ons.append(pivot.attr("args")["field"]);
      aggregates = py::list(pivot.attr("expressions"));
    }
    if (py::len(ons) == 0 || py::len(aggregates) == 0) continue;
    // Each aggregate without its alias, and the suffix of its columns' names.
    std::vector<std::pair<py::object, py::object>> aggs;
    bool several = py::len(aggregates) > 1;
    for (py::handle a : aggregates) {
      if (py::isinstance(a, rn().Alias))
        aggs.emplace_back(a.attr("this"), us + py::str(a.attr("alias")));
      else if (!several)
        aggs.emplace_back(py::reinterpret_borrow<py::object>(a), py::str(""));
      else if (py::isinstance(a, exp.attr("Count")) && py::isinstance(a.attr("this"), s.Star))
        aggs.emplace_back(py::reinterpret_borrow<py::object>(a), py::str("_count_star()"));
      else
        aggs.emplace_back(py::reinterpret_borrow<py::object>(a),
                          us + a.attr("sql")(py::arg("dialect") = dialect, py::arg("normalize_functions") = "lower"));
    }
    // The group keys.
    py::list keys;
    py::object group = pivot.attr("args").attr("get")("group");
    if (!group.is_none()) {
      for (py::handle key : group.attr("expressions")) keys.append(key.attr("alias_or_name"));
    } else {
      py::object columns = pivot_source_columns(ast_, pivot, statement, filtered_schema, dialect);
      if (columns.is_none()) {
        pivot.attr("meta")[kUntracedPivot] = py::str("keys");
        continue;
      }
      py::set mentioned;
      for (py::list parts : {ons, aggregates})
        for (py::handle part : parts)
          for (py::handle col : part.attr("find_all")(Column)) mentioned.add(col.attr("name").attr("lower")());
      for (py::handle c : columns)
        if (!mentioned.contains(c.attr("lower")())) keys.append(c);
    }
    // Each value column: its condition, its aggregate and its name.
    struct Value {
      py::object condition, aggregate, name;
    };
    std::vector<Value> values;
    bool listed = true;
    for (py::handle on : ons) listed = listed && py::isinstance(on, In) && truthy(on.attr("expressions"));
    if (listed) {
      std::vector<std::pair<py::object, py::object>> combos{{py::none(), py::str("")}};  // condition, name
      for (py::handle on : ons) {
        std::vector<std::pair<py::object, py::object>> next;
        for (auto& [condition, name] : combos)
          for (py::handle value : on.attr("expressions")) {
            py::object bare = py::isinstance(value, exp.attr("PivotAlias")) ? value.attr("this")
                                                                            : py::reinterpret_borrow<py::object>(value);
            py::object eq = EQ(py::arg("this") = on.attr("this").attr("copy")(),
                               py::arg("expression") = bare.attr("copy")());
            next.emplace_back(condition.is_none() ? eq : exp.attr("and_")(condition.attr("copy")(), eq),
                              name.equal(py::str("")) ? pivot_value_name(value, dialect)
                                                      : name + us + pivot_value_name(value, dialect));
          }
        combos = std::move(next);
      }
      for (auto& [condition, name] : combos)
        for (auto& [aggregate, suffix] : aggs) values.push_back({condition, aggregate, name + suffix});
    } else {
      // The names after the group keys in the catalog, an aggregate after each
      // value in the order of the aggregates.
      py::list names;
      if (pivot.is(ast_) && !own_columns.is_none()) names = py::list(py::reinterpret_borrow<py::object>(own_columns));
      bool known = py::len(names) > py::len(keys);
      for (py::ssize_t i = 0; known && i < static_cast<py::ssize_t>(py::len(keys)); ++i)
        known = py::str(names[i]).attr("lower")().equal(py::str(keys[i]).attr("lower")());
      if (!known) {
        pivot.attr("meta")[kUntracedPivot] = py::str("values");
        continue;
      }
      py::list pivoted;
      for (py::handle on : ons) pivoted.append(py::isinstance(on, In) ? on.attr("this") : on);
      for (py::ssize_t i = py::len(keys), j = 0; i < static_cast<py::ssize_t>(py::len(names)); ++i, ++j) {
        auto& [aggregate, suffix] = aggs[static_cast<std::size_t>(j) % aggs.size()];
        py::str name(names[i]);
        py::object part = name;
        if (py::len(suffix) > 0 && truthy(name.attr("endswith")(suffix)))
          part = name[py::slice(0, py::len(name) - py::len(suffix), 1)];
        py::object subject = py::len(pivoted) == 1 ? pivoted[0].attr("copy")() : py::none();
        if (subject.is_none()) {
          py::list parts;
          parts.append(Literal.attr("string")(us));
          for (py::handle p : pivoted) parts.append(p.attr("copy")());
          subject = exp.attr("func")("concat_ws", *parts, py::arg("dialect") = dialect);
        }
        values.push_back({EQ(py::arg("this") = subject, py::arg("expression") = Literal.attr("string")(part)),
                          aggregate, name});
      }
    }
    py::list projections;
    for (py::handle key : keys) projections.append(exp.attr("column")(key));
    for (Value& v : values)
      projections.append(exp.attr("alias_")(filtered_by(v.aggregate.attr("copy")(), v.condition), v.name,
                                            py::arg("copy") = false));
    py::object select = exp.attr("select")(*projections);
    py::object source;
    if (statement) {
      source = pivot.attr("this");
    } else {
      source = holder.attr("copy")();
      source.attr("set")("pivots", py::none());
    }
    select.attr("from_")(source, py::arg("copy") = false);
    if (py::len(keys) > 0) {
      py::list by;
      for (py::handle key : keys) by.append(exp.attr("column")(key));
      select.attr("group_by")(*by, py::arg("copy") = false);
    }
    if (statement) {
      if (pivot.is(ast_)) ast_ = select;
      else pivot.attr("replace")(select);
    } else {
      py::object alias = pivot.attr("args").attr("get")("alias");
      holder.attr("replace")(select.attr("subquery")(alias.is_none() ? py::object(py::none()) : alias.attr("copy")()));
    }
  }
  return ast_;
}

// The columns that a query reads from a relation of the project, held to the
// relation's columns in the catalog:
// - A column that the catalog does not list for its relation gives a problem
//   value naming the column and the relation, and loses its qualifier, so that
//   it names no column of the relation (the walk leaves such a column out).
//   Before qualification this takes the columns that the query qualifies
//   itself (sqlglot would fail the whole query on one); after it, those that
//   sqlglot qualified by guessing, where the catalog did not say.
// - A column list on the relation's alias (`orders AS o(a, b)`) names the
//   relation's columns by position, where sqlglot takes its names for columns
//   of the relation: once qualified, each column read through it is put back
//   to the relation's own column at that position, and the list goes (the
//   query's output names stay). Without the relation's columns the list
//   cannot be read: a problem value names the relation, and the columns read
//   through the list lose their qualifier.
// A qualifier that names one relation wherever it stands is looked up once;
// only one that names different sources in different places is resolved in
// the column's own scope. Returns whether the query reads a relation through
// a column list.
bool hold_to_catalog(py::handle ast_, py::handle filtered_schema, py::handle dialect, bool qualified,
                     RelationProblems& problems) {
  const auto& s = sg();
  py::list columns;
  py::dict definers;  // source name -> the nodes that define it
  bool lists = false;
  for (py::handle node : ast_.attr("find_all")(s.Column, s.TableAlias, s.Table)) {
    if (py::isinstance(node, s.Column)) {
      if (truthy(node.attr("args").attr("get")("table")) && py::isinstance(node.attr("this"), s.Identifier))
        columns.append(node);
      continue;
    }
    bool alias = py::isinstance(node, s.TableAlias);
    if (!alias && truthy(node.attr("args").attr("get")("alias"))) continue;  // defined by its alias
    py::object name = node.attr("name");
    py::object definer = alias ? node.attr("parent") : py::reinterpret_borrow<py::object>(node);
    if (!definers.contains(name)) definers[name] = py::list();
    definers[name].attr("append")(definer);
    lists = lists || (alias && truthy(node.attr("args").attr("get")("columns")) && project_table(definer));
  }
  if (py::len(columns) == 0) return lists;

  // What a source that is a project table tells: (table, its relation, the
  // relation's columns or None, the column list of its alias as a map from
  // each name to the relation's column at its position or None, or None).
  py::dict facts;  // id of the table -> those
  py::object id = builtin("id");
  auto facts_of = [&](py::handle table) -> py::object {
    py::object key = id(table);
    if (facts.contains(key)) return facts[key];
    py::object relation = table.attr("name");
    py::object known = filtered_schema.attr("get")(relation);
    py::object alias = table.attr("args").attr("get")("alias");
    py::object listed = py::none();
    if (!alias.is_none() && truthy(alias.attr("args").attr("get")("columns"))) {
      py::list own = known.is_none() ? py::list() : py::list(known);
      py::dict by_name;
      py::ssize_t i = 0;
      for (py::handle c : alias.attr("columns")) {
        by_name[c.attr("name")] = i < static_cast<py::ssize_t>(py::len(own)) ? py::object(own[i]) : py::none();
        ++i;
      }
      listed = by_name;
    }
    py::object out = py::make_tuple(table, relation, known, listed);
    facts[key] = out;
    return out;
  };
  // Per qualifier: the facts of the project table it names everywhere, None
  // when it names none, or False when that depends on the column's scope.
  py::dict meaning;
  auto meaning_of = [&](py::handle q) -> py::object {
    if (meaning.contains(q)) return meaning[q];
    py::object out = py::none();
    py::object nodes = definers.attr("get")(q);
    if (!nodes.is_none()) {
      bool any = false, same = true;
      py::object first = py::none();
      for (py::handle node : nodes) {
        bool table = project_table(node);
        any = any || table;
        if (!table) {
          same = false;
          continue;
        }
        py::object facts = facts_of(node);
        if (first.is_none()) first = facts;
        else if (!py::object(first[py::int_(1)]).equal(facts[py::int_(1)]) || !facts[py::int_(3)].is_none() ||
                 !first[py::int_(3)].is_none())
          same = false;
      }
      if (any) out = same ? first : py::object(py::bool_(false));
    }
    meaning[q] = out;
    return out;
  };

  ScopeSources scopes(ast_);
  py::dict folded;  // relation -> its column names in lower case, made for the first column not found as written
  py::object pseudocolumns = py::none();
  py::object to_identifier = py::none();
  for (py::handle col : columns) {
    py::object facts = meaning_of(col.attr("table"));
    if (facts.is_none()) continue;
    if (PyBool_Check(facts.ptr())) {
      py::object source = scopes.source_of(col);
      if (!project_table(source)) continue;
      facts = facts_of(source);
    }
    auto [table, relation, known, listed] = unpack<4>(facts);
    py::object name = col.attr("name");
    if (!listed.is_none() && listed.contains(name)) {
      if (!qualified) continue;  // sqlglot reads the list itself
      py::object own = listed[name];
      if (!own.is_none()) {
        if (to_identifier.is_none()) to_identifier = import_module("sqlglot.expressions").attr("to_identifier");
        col.attr("set")("this", to_identifier(own));
        continue;
      }
      if (known.is_none()) {
        problems.add(py::make_tuple("list", relation, table.attr("alias")),
                     "The columns of {} are unknown (it is not in the catalog), so the column list of its alias '{}' "
                     "gives no lineage: build it and run docs generation (the docs-generate command) to list them",
                     relation, table.attr("alias"));
        col.attr("set")("table", py::none());
        continue;
      }
    }
    if (known.is_none() || known.contains(name)) continue;
    if (!folded.contains(relation)) {
      py::set lower;
      for (py::handle c : known) lower.add(py::str(c).attr("lower")());
      folded[relation] = lower;
      if (pseudocolumns.is_none())
        pseudocolumns = import_module("sqlglot.dialects.dialect").attr("Dialect").attr("get_or_raise")(dialect)
                            .attr("PSEUDOCOLUMNS");
    }
    if (folded[relation].contains(name.attr("lower")()) || pseudocolumns.contains(name.attr("upper")())) continue;
    problems.add(py::make_tuple("column", relation, name),
                 "Column '{1}' is not among the columns of {0} that the catalog lists, so it gives no lineage: check "
                 "the name, or build {0} and run docs generation (the docs-generate command) if the column is new",
                 relation, name);
    col.attr("set")("table", py::none());
  }
  if (!qualified) return lists;
  for (py::handle item : facts.attr("values")()) {
    py::object table = item[py::int_(0)];
    if (!item[py::int_(2)].is_none() && !item[py::int_(3)].is_none())
      table.attr("args")["alias"].attr("set")("columns", py::none());
  }
  return lists;
}

py::tuple process_sql_item(py::dict a) {
  py::object k = a["k"], v = a["v"], dialect = a["dialect"], find_replace_dict = a["find_replace_dict"];
  py::object schema_replaced = a["schema_replaced"], errors = a["errors"], node_lookup_inv = a["node_lookup_inv"];
  py::dict compiled_ast_replaced, compiled_sql_replaced;
  py::object func_rules = truthy(a["full_optimize"]) ? rules_constant() : globals("VALIDATE_RULES");
  py::object types = globals("VelloquinErrorType");
  const auto& s = sg();
  py::object adj_transform = globals("adj_sqlglot_transform");
  auto transform = [&](py::handle tree, py::handle callback) { adj_transform(tree, callback); };
  py::object v_new = v;
  py::object ast_;
  try {
    if (v.equal(py::str(""))) {
      py::object e = builtin("Exception")("Model has no contents");
      globals("build_cli_error")(errors, types.attr("NO_CONTENTS_ERROR"), node_lookup_inv, k, v, dialect, e, func_rules);
      return py::make_tuple(compiled_ast_replaced, compiled_sql_replaced, errors);
    }
    py::object unquote = globals("unquote_identifier");
    bool snowflake = dialect_is(dialect, "snowflake");
    bool quoting = dialect_is(dialect, "bigquery") || dialect_is(dialect, "databricks");
    if (snowflake) {
      // Relation names as dbt writes them (quoted where a name needs it) are
      // replaced before the first parse; those the compiled text quotes where
      // the name is bare, once the table names have lost their quotes.
      py::object first = s.maybe_parse(replace_relations(v, find_replace_dict), py::arg("dialect") = dialect);
      transform(first, globals("unquote_table_identifier"));
      v_new = first.attr("sql")(py::arg("dialect") = dialect);
    }
    v_new = replace_relations(v_new, find_replace_dict);
    bool keeps_case = keeps_quoted_case(dialect);
    if (snowflake)
      v_new = v_new.attr("upper")();
    else if (!quoting && !keeps_case)
      v_new = v_new.attr("lower")();
    ast_ = s.maybe_parse(v_new, py::arg("dialect") = dialect);
    // Unquoted names fold as the warehouse folds them; quoted ones stay.
    if (keeps_case)
      ast_ = import_module("sqlglot.optimizer.normalize_identifiers")
                 .attr("normalize_identifiers")(ast_, py::arg("dialect") = dialect);
    if (snowflake) transform(ast_, unquote);
    alias_bare_relations(ast_);
    distinct_on_outputs(ast_, v_new);
    if (dialect_is(dialect, "duckdb")) order_by_all_keyword(ast_, v_new);
    py::object filtered_schema = globals("filter_schema")(ast_, schema_replaced);
    // The catalog's names are the warehouse's own there: sqlglot must not fold them again.
    py::object exact_schema =
        keeps_case ? import_module("sqlglot.schema")
                         .attr("MappingSchema")(filtered_schema, py::arg("dialect") = dialect,
                                                py::arg("normalize") = false)
                   : filtered_schema;
    RelationProblems relation_problems(find_replace_dict, node_lookup_inv);
    natural_joins_to_using(ast_, filtered_schema, dialect, v_new, relation_problems);
    ast_ = pivots_to_filters(ast_, filtered_schema, dialect, v_new,
                             schema_replaced.attr("get")(find_replace_dict.attr("get")(k, k)));
    expand_struct_stars(ast_, exact_schema, dialect);
    expand_using_stars(ast_, exact_schema, dialect);
    bool lists = hold_to_catalog(ast_, filtered_schema, dialect, false, relation_problems);
    unsigned long long passes = schema_less_passes;
    auto [qualified, problems] =
        unpack<2>(globals("qualify_sql_item")(ast_, exact_schema, py::arg("dialect") = dialect));
    ast_ = qualified;
    py::list unknown = unknown_star_columns(ast_, filtered_schema, find_replace_dict, node_lookup_inv);
    // Only a query that qualification guessed columns for, or that reads a
    // relation through a column list, has columns to hold to the catalog again.
    if (lists || schema_less_passes != passes) hold_to_catalog(ast_, filtered_schema, dialect, true, relation_problems);
    unknown.attr("extend")(relation_problems.values);
    if (py::len(problems) > 0 || py::len(unknown) > 0) {
      problems = py::list(problems);
      problems.attr("extend")(unknown);
      errors = globals("process_qualification_errors")(errors, problems, k, v_new, dialect, func_rules,
                                                       node_lookup_inv);
    }
    if (snowflake) transform(ast_, unquote);
    bool rewrites = truthy(a["full_optimize"]);
    py::dict moved;
    if (rewrites) {
      set_operations_in_conditions(ast_, v_new);
      moved = move_rewrite_lookalikes(ast_, v_new);
    }
    ast_ = globals("optimize_sql_item")(ast_, exact_schema, py::arg("dialect") = dialect,
                                        py::arg("rules") = func_rules);
    if (rewrites) put_rewrite_lookalikes_back(ast_, moved);
    if (snowflake || quoting) transform(ast_, unquote);
    py::object key = find_replace_dict.attr("get")(k, k);
    name_unnamed_outputs(ast_, schema_replaced.attr("get")(key));
    // The text and the comment-free tree are made here too: a tree too deep to
    // print fails this model alone.
    py::object sql = ast_.attr("sql")(py::arg("dialect") = dialect);
    transform(ast_, globals("remove_comments"));
    compiled_sql_replaced[key] = sql;
    compiled_ast_replaced[key] = ast_;
  } catch (py::error_already_set& e) {
    if (!caught_by_except_exception(e)) throw;
    const char* kind = e.matches(s.OptimizeError) ? "OPTIMIZE_ERROR"
                       : e.matches(s.ParseError)  ? "PARSE_ERROR"
                                                  : "MISCELLANEOUS_ERROR";
    compiled_ast_replaced.clear();
    compiled_sql_replaced.clear();
    globals("build_cli_error")(errors, types.attr(kind), node_lookup_inv, k, v_new, dialect, e.value(), func_rules);
  }
  return py::make_tuple(compiled_ast_replaced, compiled_sql_replaced, errors);
}

// ---------------------------------------------------------------------------
// Lineage preparation

namespace offered {
// One selection at a time: lineage runs on one thread. Null when none is held.
PyObject* state = nullptr;  // tuple (proj, node_ids, pred, succ, selection)
}  // namespace offered

void offer_selection(py::handle proj, py::handle node_ids, py::handle pred, py::handle succ, py::handle selection) {
  withdraw_selection();
  offered::state = py::make_tuple(proj, node_ids, pred, succ, selection).release().ptr();
}

void withdraw_selection() { Py_CLEAR(offered::state); }

py::object select_models(py::handle proj, py::handle node_ids, py::handle pred, py::handle succ) {
  if (offered::state != nullptr) {
    py::tuple held = py::reinterpret_steal<py::tuple>(offered::state);
    offered::state = nullptr;
    bool same = held[0].ptr() == proj.ptr() && held[1].ptr() == node_ids.ptr() &&
                py::object(held[2]).equal(pred) && py::object(held[3]).equal(succ);
    if (same) return held[4];
  }
  check_graph_inputs(proj);
  proj.attr("build_model_graph")(py::arg("include_sources") = true);
  return globals("filter_model_graph")(proj.attr("model_graph"), node_ids, pred, succ);
}

// The loaded manifest or catalog, read so that a file that lacks what lineage
// needs fails with its path and what is wrong with it, not with a bare key.
struct Artifact {
  py::object path;
  const char* kind;     // "manifest" or "catalog"
  const char* command;  // the command that writes it again

  Artifact(py::handle proj, const char* path_attr, const char* kind_, const char* command_)
      : path(py::getattr(proj, path_attr, py::str(path_attr))), kind(kind_), command(command_) {}

  [[noreturn]] void fail(const py::object& what) const {
    raise(PyExc_ValueError,
          py::str("{}: {}, so it is not a {} that dbt wrote (the {} command writes it again)")
              .format(path, what, kind, command)
              .cast<std::string>());
  }
  // The map `value`, described as `what` when it is not one.
  py::dict map(py::handle value, const py::object& what) const {
    if (!PyDict_Check(value.ptr())) fail(what + py::str(" is not a map"));
    return py::reinterpret_borrow<py::dict>(value);
  }
  // `owner[key]`; `owner_name` says whose entry it is ("it" for the file itself).
  py::object get(py::handle owner, const char* key, const py::object& owner_name) const {
    py::dict d = map(owner, owner_name);
    if (!d.contains(key)) fail(owner_name + py::str(" has no \"") + py::str(key) + py::str("\""));
    return d[key];
  }
  py::dict get_map(py::handle owner, const char* key, const py::object& owner_name) const {
    return map(get(owner, key, owner_name), py::str("\"") + py::str(key) + py::str("\" of ") + owner_name);
  }
};

py::object quoted(py::handle text) { return py::str("\"") + py::str(text) + py::str("\""); }

Artifact manifest_of(py::handle proj) { return Artifact(proj, "manifest_path", "manifest", "parse"); }

// What the model graph is built from, checked before it is built.
void check_graph_inputs(py::handle proj) {
  proj.attr("mount_manifest")();
  Artifact manifest = manifest_of(proj);
  py::object it = py::str("it");
  py::object loaded = proj.attr("manifest");
  for (auto item : manifest.get_map(loaded, "parent_map", it)) {
    if (!PyList_Check(item.second.ptr()))
      manifest.fail(py::str("\"parent_map\" of ") + quoted(item.first) + py::str(" is not a list"));
  }
  manifest.get_map(loaded, "nodes", it);
  manifest.get_map(loaded, "sources", it);
}

// The ids of the versions of the model that `id` names without a version
// (a versioned model's id ends with ".v" and its version), in manifest order.
py::list versions_of(py::handle nodes, py::handle id) {
  py::list out;
  if (!PyUnicode_Check(id.ptr())) return out;
  py::str prefix = py::str(id) + py::str(".");
  for (auto item : py::reinterpret_borrow<py::dict>(nodes)) {
    if (!truthy(py::str(item.first).attr("startswith")(prefix)) || !PyDict_Check(item.second.ptr())) continue;
    py::object version = item.second.attr("get")("version");
    if (!version.is_none() && py::str(item.first).equal(prefix + py::str("v") + py::str(version)))
      out.append(item.first);
  }
  return out;
}

// A record for each requested id that the model graph does not hold: the id
// is left out of the selection, and the record says why.
void unknown_id_records(py::handle proj, py::handle node_ids, py::list errors) {
  if (node_ids.is_none()) return;
  py::object graph = proj.attr("model_graph");
  py::object manifest = proj.attr("manifest");
  py::object disabled = manifest.attr("get")("disabled");
  py::object nodes = manifest["nodes"];
  py::set seen;
  for (py::handle id : node_ids) {
    if (graph.contains(id) || seen.contains(id)) continue;
    seen.add(id);
    py::str msg;
    py::list versions = versions_of(nodes, id);
    if (PyDict_Check(disabled.ptr()) && disabled.contains(id))
      msg = py::str("{} is disabled, so it is not in the project's manifest and has no lineage").format(id);
    else if (nodes.contains(id))
      msg = py::str("{} has no lineage: only models, snapshots, seeds, sources and analyses have one").format(id);
    else if (py::len(versions) > 0)
      msg = py::str("{} is a versioned model: ask for one of its versions ({})")
                .format(id, py::str(", ").attr("join")(versions));
    else
      msg = py::str("{} is not in the project's manifest: check the id, or run the parse command to refresh the "
                    "manifest (a model added since it was last written is not in it yet)")
                .format(id);
    errors.append(globals("VelloquinCliError")(
        py::arg("node_id") = id, py::arg("type") = globals("VelloquinErrorType").attr("MISCELLANEOUS_ERROR"),
        py::arg("msg") = msg, py::arg("dialect") = proj.attr("dialect")));
  }
}

// A snapshot's SQL: dbt 1.9 writes no compiled file for one, but a compile
// leaves the compiled code in the manifest. Without either, compiling again
// would not help, so the record says what would.
py::object snapshot_sql(py::handle proj, py::handle node, py::handle unique_id, py::list errors) {
  py::object code = node.attr("get")("compiled_code");
  if (PyUnicode_Check(code.ptr()) && truthy(code)) return code;
  py::list ignored;
  py::object text = proj.attr("get_compiled_sql")(unique_id, py::arg("errors") = ignored,
                                                  py::arg("run_if_necessary") = false);
  if (!text.is_none()) return text;
  errors.append(globals("VelloquinCliError")(
      py::arg("node_id") = unique_id, py::arg("type") = globals("VelloquinErrorType").attr("FILE_NOT_FOUND"),
      py::arg("msg") = py::str("Compiled SQL not found for {}: dbt writes no compiled file for a snapshot, and the "
                               "manifest holds no compiled code for it (the compile command puts it there)")
                           .format(py::str(unique_id).attr("split")(".")[py::int_(-1)]),
      py::arg("dialect") = proj.attr("dialect")));
  return py::none();
}

Prepared prepare(py::handle proj, py::handle node_ids, py::handle selection, py::handle recompile_if_necessary) {
  Prepared p;
  py::object dialect = proj.attr("dialect");
  bool snowflake = dialect_is(dialect, "snowflake"), keeps_case = keeps_quoted_case(dialect);

  auto [table_dag, table_dag_with_parents, full_node_list, full_node_list_with_parents, of_children] =
      unpack<5>(selection);
  (void)of_children;
  p.table_dag = table_dag;
  p.table_dag_with_parents = table_dag_with_parents;
  // Membership is asked for every manifest node: sets beside the ordered lists.
  py::set parsed_ids(full_node_list), table_ids(full_node_list_with_parents);

  Artifact manifest_file = manifest_of(proj);
  py::object it = py::str("it");
  py::object manifest = proj.attr("manifest");
  py::dict manifest_nodes =
      merged(manifest_file.get_map(manifest, "nodes", it), manifest_file.get_map(manifest, "sources", it));
  py::object get_relation_name = proj.attr("get_relation_name");
  unknown_id_records(proj, node_ids, p.errors);

  for (auto item : manifest_nodes) {
    py::object resource_type = manifest_file.get(item.second, "resource_type", quoted(item.first));
    if (!globals("SUPPORTED_RESOURCE_TYPES").contains(resource_type)) continue;
    py::object relation = get_relation_name(item.first);
    if (!relation.is_none()) p.node_lookup[item.first] = relation;
  }
  for (py::handle relation : p.node_lookup.attr("values")())
    p.find_replace_dict[relation] = replacement_name(py::reinterpret_borrow<py::object>(relation), dialect);
  SharedRelations shared = shared_relations(p.node_lookup, p.find_replace_dict);
  bool any_shared = py::len(shared.owner) < py::len(p.node_lookup);

  // node_lookup holds the supported nodes that have a relation, in manifest order.
  py::str snapshot("snapshot");
  for (auto item : p.node_lookup) {
    py::handle relation = item.second;
    py::object node = manifest_nodes[item.first];
    py::object unique_id = manifest_file.get(node, "unique_id", quoted(item.first));
    if (table_ids.contains(unique_id))
      p.paths[unique_id] = manifest_file.get(node, "original_file_path", quoted(item.first));
    if (!parsed_ids.contains(unique_id)) continue;
    if (py::object(node["resource_type"]).equal(snapshot))
      p.compiled_sql[relation] = snapshot_sql(proj, node, unique_id, p.errors);
    else
      p.compiled_sql[relation] = proj.attr("get_compiled_sql")(unique_id, py::arg("errors") = p.errors,
                                                               py::arg("run_if_necessary") = recompile_if_necessary);
    // As the SQL, the last model of a relation decides how it reads the others.
    py::dict names = any_shared ? read_as(node, shared, p.node_lookup, p.find_replace_dict) : py::dict();
    if (py::len(names) > 0) p.reads_as[relation] = names;
    else if (p.reads_as.contains(relation)) p.reads_as.attr("pop")(relation);
  }

  Artifact catalog_file(proj, "catalog_path", "catalog", "docs-generate");
  py::object catalog = proj.attr("catalog");
  py::dict schema;
  py::dict entries =
      merged(catalog_file.get_map(catalog, "nodes", it), catalog_file.get_map(catalog, "sources", it));
  for (auto item : entries) {
    py::object entry_name = quoted(item.first);
    py::object unique_id = catalog_file.get(item.second, "unique_id", entry_name);
    if (!p.node_lookup.contains(unique_id)) continue;
    py::dict columns;
    schema[p.node_lookup[unique_id]] = columns;
    for (auto col : catalog_file.get_map(item.second, "columns", entry_name)) {
      py::object name = py::reinterpret_borrow<py::object>(col.first);
      py::object column_name = py::str("column ") + quoted(name) + py::str(" of ") + entry_name;
      py::object type_text = py::str(catalog_file.get(col.second, "type", column_name));
      const char* change = snowflake ? "upper" : "lower";
      columns[keeps_case ? name : py::object(name.attr(change)())] = type_text.attr(change)();
    }
  }
  for (auto item : schema) {
    py::object name = p.find_replace_dict[item.first];
    p.schema_replaced[name.attr(snowflake ? "upper" : "lower")()] = item.second;
  }
  // A node that shares a relation without keeping its name has the relation's
  // columns under a name of its own; records name the node that keeps it.
  if (any_shared) {
    for (auto item : shared.name_of) {
      py::object relation = p.node_lookup[item.first];
      if (!py::object(shared.owner[relation]).equal(item.first) && schema.contains(relation))
        p.schema_replaced[item.second] = schema[relation];
    }
  }
  for (auto item : shared.owner) p.node_lookup_inv[item.first] = item.second;
  return p;
}

py::tuple polyparse(py::dict a) {
  RecursionRoom room;
  py::object proj = a["proj"];
  py::object dialect = proj.attr("dialect");
  Prepared p = prepare(proj, a["node_ids"],
                       select_models(proj, a["node_ids"], a["adj_predecessor_depth"], a["adj_successor_depth"]),
                       a["recompile_if_necessary"]);

  py::dict compiled_sql_replaced, compiled_ast_replaced;
  py::object process = globals("process_sql_item");
  py::object errors_now = p.errors;
  for (auto item : p.compiled_sql) {
    if (!has_contents(item.second)) continue;
    auto [asts, sqls, returned] =
        unpack<3>(process(item.first, item.second, dialect, p.find_replace_dict, p.schema_replaced, errors_now,
                          p.node_lookup_inv, py::arg("full_optimize") = a["use_for_lineage"]));
    py::object names = p.reads_as.attr("get")(item.first);
    if (!names.is_none())
      for (py::handle tree : asts.attr("values")()) read_relations_as(tree, names);
    compiled_sql_replaced.attr("update")(sqls);
    compiled_ast_replaced.attr("update")(asts);
    errors_now = returned;
  }
  return py::make_tuple(compiled_sql_replaced, compiled_ast_replaced, p.schema_replaced, p.table_dag,
                        p.table_dag_with_parents, errors_now, p.find_replace_dict, p.node_lookup, p.paths);
}

bool has_contents(py::handle sql) { return !sql.is_none() && truthy(sql); }

RecursionRoom::RecursionRoom() : previous_(Py_GetRecursionLimit()) {
  if (previous_ < kRecursionRoom) Py_SetRecursionLimit(kRecursionRoom);
}

RecursionRoom::~RecursionRoom() {
  // Put back only what this one changed (and nobody changed since).
  if (previous_ < kRecursionRoom && Py_GetRecursionLimit() == kRecursionRoom) Py_SetRecursionLimit(previous_);
}

py::object walk_failure_record(py::handle node_id, py::handle error, py::handle sql, py::handle dialect) {
  py::object record = globals("VelloquinCliError")(
      py::arg("node_id") = node_id, py::arg("type") = globals("VelloquinErrorType").attr("MISCELLANEOUS_ERROR"),
      py::arg("msg") = message_of(error), py::arg("dialect") = dialect);
  record.attr("attach_context")(py::arg("sql") = sql, py::arg("func_rules") = py::list());
  return record;
}

const char* untraceable(py::handle tree, py::handle dialect) {
  const auto& s = sg();
  py::object pivoted = tree.attr("find")(s.Pivot);
  if (!pivoted.is_none()) {
    py::object left = pivoted.attr("meta").attr("get")(kUntracedPivot);
    if (!left.is_none())
      return left.equal(py::str("keys"))
                 ? "PIVOT without GROUP BY groups by the columns of what it reads that it neither pivots nor "
                   "aggregates, and those are unknown: build what it reads and run docs generation (the "
                   "docs-generate command) to list them"
                 : "PIVOT without IN (...) takes its columns from the values in the data, and the catalog does not "
                   "list them: build the model and run docs generation (the docs-generate command) to list them";
    return truthy(pivoted.attr("args").attr("get")("unpivot"))
               ? "UNPIVOT turns columns into the values of one, which lineage does not follow"
               : "PIVOT turns the values of a column into columns, which lineage does not follow";
  }
  if (dialect_is(dialect, "duckdb"))
    for (py::handle call : tree.attr("find_all")(s.Anonymous))
      if (py::str(call.attr("name")).attr("lower")().equal(py::str("columns")))
        return "COLUMNS(...) chooses its columns by a pattern or a function, which lineage does not follow";
  return nullptr;
}

py::object untraceable_record(py::handle node_id, const char* why, py::handle sql, py::handle dialect) {
  py::object record = globals("VelloquinCliError")(
      py::arg("node_id") = node_id, py::arg("type") = globals("VelloquinErrorType").attr("MISCELLANEOUS_ERROR"),
      py::arg("msg") = py::str("The columns of {} could not be traced: {}").format(node_id, why),
      py::arg("dialect") = dialect);
  record.attr("attach_context")(py::arg("sql") = sql, py::arg("func_rules") = py::list());
  return record;
}

py::object unique_id_of(py::handle name, py::handle node_lookup, py::handle find_replace_dict) {
  for (auto item : shared_relations(node_lookup, find_replace_dict).name_of)
    if (py::reinterpret_borrow<py::object>(item.second).equal(name)) return py::reinterpret_borrow<py::object>(item.first);
  return py::reinterpret_borrow<py::object>(name);
}

// ---------------------------------------------------------------------------
// Name reverting

py::list revert_names(py::object names, py::object find_replace, py::object lookup, py::object lower) {
  py::list parts_of;
  for (py::handle name : names) parts_of.append(name.attr("split")("."));
  for (py::handle parts : parts_of) {
    py::object first = parts[py::int_(0)];
    if (!find_replace.contains(first)) continue;
    py::object relation = find_replace[first];
    if (lookup.contains(relation)) parts[py::int_(0)] = lookup[relation];
  }
  if (truthy(lower))
    for (py::handle parts : parts_of) parts[py::int_(-1)] = parts[py::int_(-1)].attr("lower")();
  py::list out;
  py::str dot(".");
  for (py::handle parts : parts_of) out.append(dot.attr("join")(parts));
  return out;
}

// ---------------------------------------------------------------------------
// Declarations

void define(py::module_& m) {
  const Typing& t = typing();
  py::object list_str = t.List[t.str];
  py::object opt_list_str = t.Optional[list_str];
  py::object dict_str_str = t.Dict[py::make_tuple(t.str, t.str)];
  py::object schema_t = t.Dict[py::make_tuple(t.str, dict_str_str)];
  py::object errors_t = t.List[py::str("VelloquinCliError")];
  py::object rules_t = py::str("Sequence[Callable[..., Any]]");
  py::object E = py::str("E");
  py::object none = py::none();

  py::list supported;
  for (const char* type : {"source", "seed", "model", "analysis", "snapshot"}) supported.append(type);
  m.attr("SUPPORTED_RESOURCE_TYPES") = supported;
  m.attr("VALIDATE_RULES") = py::tuple();

  make_bound_function(
      m, "polyparse", [](py::dict a) -> py::object { return polyparse(a); },
      {ann("proj", py::str("DBTProject")), ann("node_ids", opt_list_str, none),
       ann("adj_predecessor_depth", t.int_, py::int_(0)), ann("adj_successor_depth", t.int_, py::int_(1)),
       ann("use_for_lineage", t.bool_, py::bool_(true)), ann("recompile_if_necessary", t.bool_, py::bool_(true))});
  make_bound_function(
      m, "get_node_list", [](py::dict a) { return get_node_list(a["node_ids"], a["table_dag_adj"]); },
      {ann("node_ids", opt_list_str), ann("table_dag_adj", py::str("DiGraph"))});
  make_bound_function(
      m, "filter_model_graph",
      [](py::dict a) {
        return filter_model_graph(a["table_dag_adj"], a["node_ids"], a["adj_predecessor_depth"],
                                  a["adj_successor_depth"]);
      },
      {ann("table_dag_adj", py::str("DiGraph")), ann("node_ids", opt_list_str),
       ann("adj_predecessor_depth", t.int_, py::int_(0)), ann("adj_successor_depth", t.int_, py::int_(0))});
  make_bound_function(
      m, "get_table_lineage_only",
      [](py::dict a) {
        return get_table_lineage_only(a["proj"], a["node_ids"], a["predecessor_depth"], a["successor_depth"]);
      },
      {ann("proj", py::str("DBTProject")), arg("node_ids", none), arg("predecessor_depth", py::int_(0)),
       arg("successor_depth", py::int_(1))});
  make_bound_function(
      m, "process_sql_item", [](py::dict a) -> py::object { return process_sql_item(a); },
      {ann("k", t.str), ann("v", t.str), ann("dialect", py::str("DBTDialect")),
       ann("find_replace_dict", dict_str_str), ann("schema_replaced", t.Dict[py::make_tuple(t.str, t.Any)]),
       ann("errors", errors_t), ann("node_lookup_inv", dict_str_str), ann("full_optimize", t.bool_, py::bool_(true))});
  make_bound_function(
      m, "qualify_sql_item",
      [](py::dict a) -> py::object { return qualify_sql_item(a["ast_"], a["filtered_schema"], a["dialect"]); },
      {ann("ast_", E), ann("filtered_schema", schema_t), ann("dialect", py::str("DBTDialect"))});
  make_bound_function(
      m, "optimize_sql_item",
      [](py::dict a) { return optimize_sql_item(a["ast_"], a["filtered_schema"], a["dialect"], a["rules"]); },
      {ann("ast_", E), ann("filtered_schema", schema_t), ann("dialect", py::str("DBTDialect")),
       ann("rules", rules_t)});

  // Node callbacks of sqlglot's transform: called once per node of a tree.
  make_function(m, "remove_comments", py::cpp_function(&remove_comments, py::arg("node")), {ann("node", E)});
  make_function(m, "unquote_identifier", py::cpp_function(&unquote_identifier, py::arg("node")), {ann("node", E)});
  make_function(m, "unquote_table_identifier", py::cpp_function(&unquote_table_identifier, py::arg("node")),
                {ann("node", E)});
  make_bound_function(
      m, "adj_sqlglot_transform",
      [](py::dict a) -> py::object {
        adj_sqlglot_transform(a["ast_"], a["transform_func"]);
        return py::none();
      },
      {ann("ast_", py::str("Expression")), ann("transform_func", py::str("function"))});
  make_bound_function(
      m, "get_parents", [](py::dict a) -> py::object { return get_parents(py::tuple(a["tpl"])); }, {arg("tpl")});
  make_bound_function(
      m, "get_lowest_cte", [](py::dict a) { return get_lowest_cte(py::tuple(a["tpl"])); }, {arg("tpl")});
  make_bound_function(
      m, "filter_schema", [](py::dict a) -> py::object { return filter_schema(a["parsed_sql"], a["schema"]); },
      {ann("parsed_sql", E), ann("schema", schema_t)});
  make_bound_function(
      m, "validate_qualify_columns_errors",
      [](py::dict a) -> py::object { return validate_qualify_columns_errors(a["expression"]); },
      {ann("expression", E)});
  make_bound_function(
      m, "process_qualification_errors",
      [](py::dict a) {
        return process_qualification_errors(a["errors"], a["qualification_errors_it"], a["k"], a["v_new"],
                                            a["dialect"], a["func_rules"], a["node_lookup_inv"]);
      },
      {arg("errors"), arg("qualification_errors_it"), arg("k"), arg("v_new"), arg("dialect"), arg("func_rules"),
       arg("node_lookup_inv")});
  make_bound_function(
      m, "build_cli_error",
      [](py::dict a) -> py::object {
        build_cli_error(a["errors"], a["error_type"], a["node_lookup_inv"], a["k"], a["v_new"], a["dialect"], a["e"],
                        a["func_rules"]);
        return py::none();
      },
      {ann("errors", errors_t), ann("error_type", py::str("VelloquinErrorType")),
       ann("node_lookup_inv", dict_str_str), ann("k", t.str), ann("v_new", t.str),
       ann("dialect", py::str("DBTDialect")), ann("e", py::str("Exception")), ann("func_rules", rules_t)});
  make_bound_function(
      m, "revert_names",
      [](py::dict a) -> py::object { return revert_names(a["names"], a["find_replace"], a["lookup"], a["lower"]); },
      {ann("names", list_str), ann("find_replace", dict_str_str), ann("lookup", dict_str_str),
       ann("lower", t.bool_, py::bool_(true))});

  // RULES holds sqlglot's functions: made when first asked for, so that loading
  // this module does not import sqlglot.
  m.attr("__getattr__") = py::cpp_function(
      [](py::str name) -> py::object {
        if (name.equal(py::str("RULES"))) {
          py::object rules = make_rules();
          globals.module().attr("RULES") = rules;
          return rules;
        }
        PyErr_SetObject(PyExc_AttributeError, py::str("module '{}' has no attribute '{}'").format(kModule, name).ptr());
        throw py::error_already_set();
      },
      py::arg("name"));
}

}  // namespace vq::cli_lineage_parse

VQ_MODULE("velloquin.cli.lineage.parse") {
  vq::import_names(m, "velloquin.cli.dbt.dialect", {"DBTDialect"});
  vq::import_names(m, "velloquin.cli.lib.errors", {"VelloquinCliError", "VelloquinErrorType"});
  vq::import_names(m, "velloquin.cli.project", {"DBTProject"});
  vq::import_names(m, "velloquin.cli.utils.graphs", {"add_parents"});
  vq::cli_lineage_parse::define(m);
}
