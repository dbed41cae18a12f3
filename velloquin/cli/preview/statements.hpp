// How many statements a model's SQL holds, read as its warehouse reads it.
//
// A preview or validation puts the model's SQL inside a statement of the
// tool's own, so SQL that closes that statement could make the warehouse run
// statements of its choosing (a preview of rows that creates a table); SQL
// that the check misreads the other way round is valid SQL refused. So the
// semicolons are found by the warehouse's own rules: PostgreSQL's lexical
// rules (which DuckDB's parser shares) for those two, with DuckDB's own
// statement splitter as the last word where it can parse the SQL, and the SQL
// tokeniser's dialect for the other warehouses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "extension/idioms.hpp"

namespace vq::preview_statements {
namespace py = pybind11;

// What reading SQL text found. Offsets are bytes of its UTF-8 text.
struct Reading {
  std::string unreadable;         // why it cannot be read; empty when it can
  bool has_query = false;         // anything but blanks, comments and semicolons
  std::size_t second_line = 0;    // line of a semicolon with more after it; 0 when none
  std::size_t end = std::string::npos;  // the first of the semicolons that end it; npos when none
};

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Letters, underscore and every byte of a non-ASCII character start a name.
inline bool starts_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// A reader of one text under PostgreSQL's lexical rules: strings ('' doubles a
// quote; a backslash is a plain character, as with standard_conforming_strings
// on, the server's default), E'' strings (a backslash escapes the next
// character), B'', X'', N'' and U&'' strings, quoted names ("" doubles a
// quote), $tag$ strings, -- comments to the end of the line and /* */ comments
// that nest.
class PostgresReader {
 public:
  explicit PostgresReader(std::string_view text) : s_(text) {}

  Reading read() {
    std::size_t run = std::string::npos, run_line = 0;  // the current run of semicolons
    while (i_ < s_.size() && reading_.unreadable.empty()) {
      char c = s_[i_];
      if (is_blank(c)) {
        step();
      } else if (c == '-' && next_is('-')) {
        while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
      } else if (c == '/' && next_is('*')) {
        comment();
      } else if (c == ';') {
        if (run == std::string::npos) {
          run = i_;
          run_line = line_;
        }
        ++i_;
      } else {
        if (run != std::string::npos && reading_.second_line == 0) reading_.second_line = run_line;
        run = std::string::npos;
        reading_.has_query = true;
        token();
      }
    }
    reading_.end = run;
    return reading_;
  }

 private:
  bool next_is(char c) const { return i_ + 1 < s_.size() && s_[i_ + 1] == c; }
  void step() {
    if (s_[i_] == '\n') ++line_;
    ++i_;
  }
  void cannot_read(const std::string& what, std::size_t line) {
    reading_.unreadable = what + " that starts on line " + std::to_string(line) + " does not end";
  }

  void comment() {
    std::size_t start = line_, depth = 0;
    do {
      if (s_[i_] == '/' && next_is('*')) {
        ++depth;
        i_ += 2;
      } else if (s_[i_] == '*' && next_is('/')) {
        --depth;
        i_ += 2;
      } else {
        step();
      }
    } while (depth > 0 && i_ < s_.size());
    if (depth > 0) cannot_read("a /* comment", start);
  }

  // From the opening quote at i_ to past the closing one.
  void quoted(char quote, bool backslash_escapes, const char* what) {
    std::size_t start = line_;
    ++i_;
    while (i_ < s_.size()) {
      if (s_[i_] == quote) {
        if (!next_is(quote)) {
          ++i_;
          return;
        }
        i_ += 2;
      } else if (backslash_escapes && s_[i_] == '\\' && i_ + 1 < s_.size()) {
        ++i_;
        step();
      } else {
        step();
      }
    }
    cannot_read(what, start);
  }

  // $tag$ ... $tag$ (the tag may be empty); a $ that starts no such string
  // (a parameter such as $1) is a character of its own.
  void dollar_quoted() {
    std::size_t j = i_ + 1;
    if (j < s_.size() && starts_name(s_[j]))
      while (j < s_.size() && (starts_name(s_[j]) || is_digit(s_[j]))) ++j;
    if (j >= s_.size() || s_[j] != '$') {
      ++i_;
      return;
    }
    std::string_view tag = s_.substr(i_, j + 1 - i_);
    std::size_t start = line_, close = s_.find(tag, j + 1);
    if (close == std::string_view::npos) {
      cannot_read("a " + std::string(tag) + " string", start);
      return;
    }
    while (i_ < close + tag.size()) step();
  }

  void token() {
    char c = s_[i_];
    if (c == '\'') return quoted('\'', false, "a string");
    if (c == '"') return quoted('"', false, "a quoted name");
    if (c == '$') return dollar_quoted();
    if (!starts_name(c)) {
      ++i_;
      return;
    }
    // A name (which takes in digits and $ too); one that is just E, B, X, N or
    // U& with a quote right after it is the prefix of a string.
    std::size_t j = i_;
    while (j < s_.size() && (starts_name(s_[j]) || is_digit(s_[j]) || s_[j] == '$')) ++j;
    char first = static_cast<char>(c | 0x20);
    if (j - i_ == 1 && j < s_.size() && s_[j] == '\'' && first == 'e') {
      i_ = j;
      return quoted('\'', true, "an E'' string");
    }
    if (j - i_ == 1 && first == 'u' && j + 1 < s_.size() && s_[j] == '&' && (s_[j + 1] == '\'' || s_[j + 1] == '"')) {
      i_ = j + 1;
      return quoted(s_[i_], false, s_[i_] == '"' ? "a quoted name" : "a string");
    }
    i_ = j;  // B'', X'' and N'' read on as plain strings
  }

  std::string_view s_;
  std::size_t i_ = 0, line_ = 1;
  Reading reading_;
};

}  // namespace vq::preview_statements

namespace vq::preview_batch {
namespace py = pybind11;
namespace statements = vq::preview_statements;

// The starts of the messages of SQL that a preview or validation refuses to
// run; none of it reaches the warehouse.
inline constexpr const char* kNotOneStatement = "The model's SQL is not a single statement";
inline constexpr const char* kUnreadable = "The model's SQL could not be read";
inline constexpr const char* kNoQuery = "The model's SQL holds no query";

inline bool is_refusal(py::handle out) {
  if (!py::isinstance<py::str>(out)) return false;
  return truthy(out.attr("startswith")(py::make_tuple(kNotOneStatement, kUnreadable, kNoQuery)));
}

inline py::str not_one_statement(py::handle line) {
  return py::str("{}: a semicolon on line {} ends a statement and more follows. Only a single statement is run, "
                 "and nothing was run.")
      .format(kNotOneStatement, line);
}

inline py::str unreadable(py::handle why) { return py::str("{}: {}, and nothing was run.").format(kUnreadable, why); }

inline py::str no_query() { return py::str("{}, only comments or blanks, and nothing was run.").format(kNoQuery); }

// Reading under PostgreSQL's rules (PostgreSQL, DuckDB): (SQL, None) or
// (None, the refusal's message).
inline std::pair<py::object, py::object> one_postgres_statement(py::handle proj, py::handle sql) {
  // surrogatepass: a lone surrogate (a file read with surrogateescape) is kept,
  // not an error; the SQL goes back to text the same way.
  py::bytes encoded = py::reinterpret_borrow<py::object>(sql).attr("encode")("utf-8", "surrogatepass");
  std::string_view bytes(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  statements::Reading reading = statements::PostgresReader(bytes).read();
  if (!reading.unreadable.empty()) return {py::none(), unreadable(py::str(reading.unreadable))};
  if (reading.second_line != 0) return {py::none(), not_one_statement(py::int_(reading.second_line))};
  if (!reading.has_query) return {py::none(), no_query()};
  if (reading.end == std::string::npos) return {py::reinterpret_borrow<py::object>(sql), py::none()};
  // Semicolons that only end the SQL are dropped, with whatever follows them:
  // inside the wrapper they would end it early.
  py::object kept = py::bytes(bytes.data(), reading.end).attr("decode")("utf-8", "surrogatepass");
  return {kept, py::none()};
}

// DuckDB's own splitter, where it can parse the SQL on its own, has the last
// word on how many statements it holds. SQL it cannot parse (a syntax error,
// or syntax of an extension the project's database loads) goes on as the
// reading above found it: one statement, whose error the warehouse reports.
inline py::object duckdb_refusal(py::handle sql) {
  py::module_ duckdb = import_module("duckdb");
  py::object parsed;
  try {
    parsed = duckdb.attr("extract_statements")(sql);
  } catch (py::error_already_set& e) {
    if (!e.matches(duckdb.attr("ParserException"))) throw;
    return py::none();
  }
  py::ssize_t count = py::len(parsed);
  if (count == 1) return py::none();
  if (count == 0) return no_query();
  return py::str("{}: DuckDB reads {} statements in it. Only a single statement is run, and nothing was run.")
      .format(kNotOneStatement, count);
}

// Reading with the SQL tokeniser of the project's dialect: a semicolon
// followed by anything but more semicolons is refused.
inline std::pair<py::object, py::object> one_tokenised_statement(py::handle proj, py::handle sql) {
  py::object text = py::reinterpret_borrow<py::object>(sql);
  py::object tokens;
  try {
    py::object dialect = import_module("sqlglot.dialects.dialect").attr("Dialect").attr("get_or_raise")(
        proj.attr("dialect"));
    tokens = dialect.attr("tokenize")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(import_module("sqlglot.errors").attr("TokenError"))) throw;
    return {py::none(), unreadable(e.value().attr("__str__")())};
  }
  py::object semicolon = import_module("sqlglot.tokens").attr("TokenType").attr("SEMICOLON");
  py::object first_trailing = py::none();  // the first semicolon after the last other token
  py::object first_inner = py::none();     // the first semicolon with another token after it
  bool has_query = false;
  for (py::handle token : tokens) {
    if (py::object(token.attr("token_type")).is(semicolon)) {
      if (first_trailing.is_none()) first_trailing = py::reinterpret_borrow<py::object>(token);
    } else {
      has_query = true;
      if (!first_trailing.is_none()) {
        if (first_inner.is_none()) first_inner = first_trailing;
        first_trailing = py::none();
      }
    }
  }
  if (!first_inner.is_none()) return {py::none(), not_one_statement(first_inner.attr("line"))};
  if (!has_query) return {py::none(), no_query()};
  if (!first_trailing.is_none()) text = text[py::slice(0, first_trailing.attr("start").cast<py::ssize_t>(), 1)];
  return {text, py::none()};
}

// The model's SQL as the one statement that a preview or validation wraps and
// runs, or its refusal: (SQL, None) or (None, the refusal's message).
inline std::pair<py::object, py::object> one_statement(py::handle proj, py::handle sql) {
  py::object dialect = proj.attr("dialect");
  bool duckdb = dialect.equal(py::str("duckdb"));
  if (!duckdb && !dialect.equal(py::str("postgres"))) return one_tokenised_statement(proj, sql);
  auto result = one_postgres_statement(proj, sql);
  if (duckdb && result.second.is_none()) {
    py::object refusal = duckdb_refusal(result.first);
    if (!refusal.is_none()) return {py::none(), refusal};
  }
  return result;
}

}  // namespace vq::preview_batch
