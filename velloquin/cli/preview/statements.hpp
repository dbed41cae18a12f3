// Whether a model's SQL is one complete statement, read as its warehouse reads it.
//
// A preview or validation puts the model's SQL inside a statement of the
// tool's own (inside the brackets of "select * from ( ... )" or "EXPLAIN ( ... )"),
// so SQL that ends that statement, or closes its bracket, could make the
// warehouse run statements of its choosing (a preview of rows that creates a
// table, a validation that becomes EXPLAIN (ANALYZE) DELETE ...); SQL that the
// check misreads the other way round is valid SQL refused. So the SQL must be
// one statement with balanced brackets, and the semicolons and brackets are
// found by the warehouse's own rules: PostgreSQL's lexical rules, with the
// server's standard_conforming_strings where it matters; the same rules with
// DuckDB's own differences for DuckDB, whose tokeniser and statement splitter
// then have the last word; and the SQL tokeniser's dialect for the other
// warehouses.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extension/idioms.hpp"

namespace vq::preview_statements {
namespace py = pybind11;

// What reading SQL text found. Offsets are bytes of its UTF-8 text.
struct Reading {
  std::string unreadable;         // why it cannot be read; empty when it can
  std::string unbalanced;         // why its brackets do not balance; empty when they do
  bool has_query = false;         // anything but blanks, comments and semicolons
  std::size_t second_line = 0;    // line of a semicolon with more after it; 0 when none
  std::size_t end = std::string::npos;  // the first of the semicolons that end it; npos when none
  // Where the semicolons and brackets stand (outside strings, names and comments).
  std::vector<std::size_t> marks;
  // DuckDB: the Unicode spaces read as blanks, as (offset, length).
  std::vector<std::pair<std::size_t, std::size_t>> blanks;

  // Whether a warehouse that reads the text either way runs the same: both
  // readings refuse it, or both take the same text as one statement.
  bool same_outcome(const Reading& other) const {
    if (accepted() != other.accepted()) return false;
    return !accepted() || end == other.end;
  }
  bool accepted() const { return unreadable.empty() && unbalanced.empty() && second_line == 0 && has_query; }
};

// How the warehouse reads the text.
struct Rules {
  // A backslash escapes the next character in plain strings too: PostgreSQL
  // with standard_conforming_strings off.
  bool backslash_in_plain_strings = false;
  // DuckDB: Unicode spaces between tokens are blanks; a string continued on a
  // later line goes on as a plain string; '' doubles a quote in B'' and X''
  // strings too.
  bool duckdb = false;
};

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Letters, underscore and every byte of a non-ASCII character start a name.
inline bool starts_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The length of the Unicode space that DuckDB reads as a blank at `at` (U+00A0,
// U+2000 to U+200B, U+202F, U+205F, U+2060, U+3000, U+FEFF), or 0.
inline std::size_t duckdb_unicode_space(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned b0 = byte(at), b1 = byte(at + 1), b2 = byte(at + 2);
  if (b0 == 0xC2 && b1 == 0xA0) return 2;
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8B) || b2 == 0xAF)) return 3;
  if (b0 == 0xE2 && b1 == 0x81 && (b2 == 0x9F || b2 == 0xA0)) return 3;
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;
  if (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF) return 3;
  return 0;
}

// The offsets of the Unicode spaces that DuckDB itself turns into blanks
// before it reads a text. Its scan for them knows '' and "" quotes (a doubled
// quote stays inside), -- comments and $tag$ strings (a tag also where it
// stands inside a name, as in a$b$c), but not /* */ comments nor the backslash
// escapes of E'' strings, so a quote or tag there throws it off: it takes what
// follows for the inside of a string, and a Unicode space there stays what its
// reader then takes it for, a letter of a name.
inline std::vector<std::size_t> duckdb_own_blanks(std::string_view s) {
  std::vector<std::size_t> found;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\'' || c == '"') {
      for (++i; i < s.size(); ++i) {
        if (s[i] != c) continue;
        if (i + 1 < s.size() && s[i + 1] == c) {
          ++i;
          continue;
        }
        ++i;
        break;
      }
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
    } else if (c == '$') {
      std::size_t j = i + 1;
      if (j < s.size() && starts_name(s[j]))
        while (j < s.size() && (starts_name(s[j]) || is_digit(s[j]))) ++j;
      if (j < s.size() && s[j] == '$') {
        std::size_t close = s.find(s.substr(i, j + 1 - i), j + 1);
        i = close == std::string_view::npos ? s.size() : close + (j + 1 - i);
      } else {
        ++i;
      }
    } else if (std::size_t n = duckdb_unicode_space(s, i)) {
      found.push_back(i);
      i += n;
    } else {
      ++i;
    }
  }
  return found;
}

// The brackets of a text as they open and close: why they do not balance, or
// nothing when they do.
class Brackets {
 public:
  void open(char c, std::size_t line) { open_.emplace_back(c, line); }
  void close(char c, std::size_t line) {
    if (!why_.empty()) return;
    char opener = c == ')' ? '(' : '[';
    if (open_.empty())
      why_ = std::string("a ") + c + " on line " + std::to_string(line) + " closes no bracket";
    else if (open_.back().first != opener)
      why_ = std::string("a ") + c + " on line " + std::to_string(line) + " closes the " + open_.back().first +
             " of line " + std::to_string(open_.back().second);
    else
      open_.pop_back();
  }
  void add(char c, std::size_t line) { c == '(' || c == '[' ? open(c, line) : close(c, line); }
  // Why they do not balance at the end of the text.
  std::string unbalanced() const {
    if (!why_.empty() || open_.empty()) return why_;
    return std::string("a ") + open_.front().first + " on line " + std::to_string(open_.front().second) +
           " is never closed";
  }

 private:
  std::vector<std::pair<char, std::size_t>> open_;  // not yet closed, with their lines
  std::string why_;
};

// A reader of one text under PostgreSQL's lexical rules: strings ('' doubles a
// quote; a backslash is a plain character, as with standard_conforming_strings
// on, the server's default), E'' strings (a backslash escapes the next
// character), B'', X'', N'' and U&'' strings, strings continued after blanks
// that hold a line break, quoted names ("" doubles a quote), $tag$ strings,
// -- comments to the end of the line and /* */ comments that nest.
class SqlReader {
 public:
  SqlReader(std::string_view text, Rules rules) : s_(text), rules_(rules) {}

  Reading read() {
    std::size_t run = std::string::npos, run_line = 0;  // the current run of semicolons
    while (i_ < s_.size() && reading_.unreadable.empty()) {
      char c = s_[i_];
      if (blank_at(i_) != 0) {
        blank();
      } else if (c == '-' && next_is('-')) {
        line_comment();
      } else if (c == '/' && next_is('*')) {
        comment();
      } else if (c == ';') {
        reading_.marks.push_back(i_);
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
    reading_.unbalanced = brackets_.unbalanced();
    return reading_;
  }

 private:
  // plain: '' doubles a quote (and a backslash escapes with
  // standard_conforming_strings off); escaped: E'', a backslash escapes;
  // unicode: U&'', whose backslashes mean code points once it is read; bits:
  // B'' and X'', where PostgreSQL ends the string at any quote.
  enum class Kind { plain, escaped, unicode, bits };

  bool next_is(char c) const { return i_ + 1 < s_.size() && s_[i_ + 1] == c; }
  // The length of a blank at `at`: one byte, or a Unicode space on DuckDB.
  std::size_t blank_at(std::size_t at) const {
    if (at >= s_.size()) return 0;
    if (is_blank(s_[at])) return 1;
    return rules_.duckdb ? duckdb_unicode_space(s_, at) : 0;
  }
  void blank() {
    std::size_t n = blank_at(i_);
    if (n > 1) reading_.blanks.emplace_back(i_, n);
    if (s_[i_] == '\n') ++line_;
    i_ += n;
  }
  void step() {
    if (s_[i_] == '\n') ++line_;
    ++i_;
  }
  void cannot_read(const std::string& what, std::size_t line) {
    reading_.unreadable = what + " that starts on line " + std::to_string(line) + " does not end";
  }

  void line_comment() {
    while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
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

  // Past the blanks, holding a line break, and -- comments between the end of
  // a string and a quote that goes on with it ('a'<line break>'b' is 'ab');
  // false, with i_ unchanged, when no such quote follows.
  bool continues() {
    std::size_t j = i_;
    bool line_break = false;
    std::vector<std::pair<std::size_t, std::size_t>> spaces;
    while (j < s_.size()) {
      std::size_t n = blank_at(j);
      if (n > 1) spaces.emplace_back(j, n);
      if (n > 0) {
        line_break = line_break || s_[j] == '\n' || s_[j] == '\r';
        j += n;
      } else if (s_[j] == '-' && j + 1 < s_.size() && s_[j + 1] == '-') {
        while (j < s_.size() && s_[j] != '\n' && s_[j] != '\r') ++j;
      } else {
        break;
      }
    }
    if (!line_break || j >= s_.size() || s_[j] != '\'') return false;
    reading_.blanks.insert(reading_.blanks.end(), spaces.begin(), spaces.end());
    while (i_ < j) step();
    return true;
  }

  // From the opening quote at i_ to past the closing one (and past the parts
  // of the string continued on later lines).
  void string(Kind kind, const char* what) {
    std::size_t start = line_;
    ++i_;
    while (i_ < s_.size()) {
      bool escapes = kind == Kind::escaped || (kind == Kind::plain && rules_.backslash_in_plain_strings);
      if (s_[i_] == '\'') {
        if ((kind != Kind::bits || rules_.duckdb) && next_is('\'')) {
          i_ += 2;
          continue;
        }
        ++i_;
        if (!continues()) return;
        // DuckDB goes on with a plain string; PostgreSQL with the same kind.
        if (rules_.duckdb) kind = Kind::plain;
        ++i_;
      } else if (escapes && s_[i_] == '\\' && i_ + 1 < s_.size()) {
        ++i_;
        step();
      } else {
        step();
      }
    }
    cannot_read(what, start);
  }

  // "" doubles a quote; nothing else is special.
  void quoted_name() {
    std::size_t start = line_;
    ++i_;
    while (i_ < s_.size()) {
      if (s_[i_] == '"') {
        if (!next_is('"')) {
          ++i_;
          return;
        }
        i_ += 2;
      } else {
        step();
      }
    }
    cannot_read("a quoted name", start);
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

  // A name goes on with letters, digits, $ and non-ASCII characters, but not
  // with a Unicode space that DuckDB reads as a blank.
  bool continues_name(std::size_t at) const {
    char c = s_[at];
    if (!(starts_name(c) || is_digit(c) || c == '$')) return false;
    return !rules_.duckdb || duckdb_unicode_space(s_, at) == 0;
  }

  void token() {
    char c = s_[i_];
    if (c == '\'') return string(Kind::plain, "a string");
    if (c == '"') return quoted_name();
    if (c == '$') return dollar_quoted();
    if (c == '(' || c == ')' || c == '[' || c == ']') {
      reading_.marks.push_back(i_);
      brackets_.add(c, line_);
      ++i_;
      return;
    }
    if (!starts_name(c)) {
      ++i_;
      return;
    }
    // A name; one that is just E, B, X, N or U& with a quote right after it is
    // the prefix of a string.
    std::size_t j = i_;
    while (j < s_.size() && continues_name(j)) ++j;
    char first = static_cast<char>(c | 0x20);
    if (j - i_ == 1 && j < s_.size() && s_[j] == '\'') {
      i_ = j;
      if (first == 'e') return string(Kind::escaped, "an E'' string");
      if (first == 'b' || first == 'x') return string(Kind::bits, "a string");
      return;  // N'' reads on as a plain string
    }
    if (j - i_ == 1 && first == 'u' && j + 1 < s_.size() && s_[j] == '&' && (s_[j + 1] == '\'' || s_[j + 1] == '"')) {
      i_ = j + 1;
      return s_[i_] == '"' ? quoted_name() : string(Kind::unicode, "a string");
    }
    i_ = j;
  }

  std::string_view s_;
  Rules rules_;
  std::size_t i_ = 0, line_ = 1;
  Brackets brackets_;
  Reading reading_;
};

}  // namespace vq::preview_statements

namespace vq::preview_batch {
namespace py = pybind11;
namespace statements = vq::preview_statements;

// The starts of the messages of SQL that a preview or validation refuses to
// run; none of it reaches the warehouse.
inline constexpr const char* kNotOneStatement = "The model's SQL is not a single statement";
inline constexpr const char* kUnbalanced = "The model's SQL does not balance its brackets";
inline constexpr const char* kUnreadable = "The model's SQL could not be read";
inline constexpr const char* kNoQuery = "The model's SQL holds no query";

inline bool is_refusal(py::handle out) {
  if (!py::isinstance<py::str>(out)) return false;
  return truthy(out.attr("startswith")(py::make_tuple(kNotOneStatement, kUnbalanced, kUnreadable, kNoQuery)));
}

inline py::str not_one_statement(py::handle line) {
  return py::str("{}: a semicolon on line {} ends a statement and more follows. Only a single statement is run, "
                 "and nothing was run.")
      .format(kNotOneStatement, line);
}

inline py::str unreadable(py::handle why) { return py::str("{}: {}, and nothing was run.").format(kUnreadable, why); }

inline py::str no_query() { return py::str("{}, only comments or blanks, and nothing was run.").format(kNoQuery); }

// The refusal of what `reading` found, or None when it found one statement.
inline py::object refusal_of(const statements::Reading& reading) {
  if (!reading.unreadable.empty()) return unreadable(py::str(reading.unreadable));
  if (reading.second_line != 0) return not_one_statement(py::int_(reading.second_line));
  if (!reading.unbalanced.empty())
    return py::str("{}: {}. Only a single complete statement is run, and nothing was run.")
        .format(kUnbalanced, reading.unbalanced);
  if (!reading.has_query) return no_query();
  return py::none();
}

// The UTF-8 bytes of `sql`; surrogatepass: a lone surrogate (a file read with
// surrogateescape) is kept, not an error, and the SQL goes back to text the same way.
inline std::string utf8(py::handle sql) {
  py::bytes encoded = py::reinterpret_borrow<py::object>(sql).attr("encode")("utf-8", "surrogatepass");
  return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

inline py::object from_utf8(std::string_view bytes) {
  return py::bytes(bytes.data(), bytes.size()).attr("decode")("utf-8", "surrogatepass");
}

// The SQL that an accepted reading takes as the one statement: semicolons
// that only end it are dropped, with whatever follows them (inside the
// wrapper they would end it early).
inline py::object kept(std::string_view bytes, const statements::Reading& reading) {
  return from_utf8(bytes.substr(0, reading.end == std::string::npos ? bytes.size() : reading.end));
}

// PostgreSQL's standard_conforming_strings for the project's connections:
// false when the server reads a backslash in a plain string as an escape (a
// database or role setting), as the server reports it on connecting.
inline bool postgres_standard_strings(py::handle proj) {
  proj.attr("get_dbt_connection")();
  py::object connection = proj.attr("connection");
  py::object handle = connection.attr("handle");
  py::object setting = with_cleanup([&] { return handle.attr("get_parameter_status")("standard_conforming_strings"); },
                                    [&] {
                                      handle.attr("close")();
                                      py::delattr(proj, "connection");
                                    });
  return !setting.equal(py::str("off"));
}

// PostgreSQL: (SQL, None) or (None, the refusal's message). Where the SQL reads
// the same whether or not a backslash escapes in plain strings, the server's
// setting does not matter; elsewhere it is read from the server.
inline std::pair<py::object, py::object> one_postgres_statement(py::handle proj, py::handle sql) {
  std::string bytes = utf8(sql);
  statements::Reading standard = statements::SqlReader(bytes, {}).read();
  statements::Reading escaping = statements::SqlReader(bytes, {true, false}).read();
  bool standard_strings = true;
  if (!standard.same_outcome(escaping)) {
    try {
      standard_strings = postgres_standard_strings(proj);
    } catch (py::error_already_set& e) {
      if (!caught_by_except_exception(e)) throw;
      return {py::none(), unreadable(py::str("how it reads depends on whether a backslash in a string escapes the "
                                             "next character (standard_conforming_strings), and the server could "
                                             "not be asked: {}")
                                         .format(e.value()))};
    }
  }
  const statements::Reading& reading = standard_strings ? standard : escaping;
  py::object refusal = refusal_of(reading);
  if (!refusal.is_none()) return {py::none(), refusal};
  if (reading.end == std::string::npos) return {py::reinterpret_borrow<py::object>(sql), py::none()};
  return {kept(bytes, reading), py::none()};
}

// The line of byte `at` of `bytes`.
inline std::size_t line_at(std::string_view bytes, std::size_t at) {
  std::size_t line = 1;
  for (std::size_t k = 0; k < at && k < bytes.size(); ++k)
    if (bytes[k] == '\n') ++line;
  return line;
}

// Where DuckDB's own tokeniser reads `text` (the SQL as it will be sent)
// otherwise than `reading` did: the first offset at which a semicolon or
// bracket of one reading is not one of the other, or a Unicode space stands
// outside a string, quoted name or comment (DuckDB would take it for a blank
// of its own accord); npos when they agree.
inline std::size_t duckdb_disagrees(std::string_view text, const statements::Reading& reading) {
  py::module_ duckdb = import_module("duckdb");
  py::object token_type = duckdb.attr("token_type");
  py::object string_const = token_type.attr("string_const"), comment = token_type.attr("comment");
  py::object identifier = token_type.attr("identifier"), op = token_type.attr("operator");
  std::vector<std::size_t> marks;
  std::vector<std::pair<std::size_t, bool>> starts;  // each token's offset, and whether it quotes its text
  for (py::handle token : duckdb.attr("tokenize")(from_utf8(text))) {
    auto [offset, kind] = unpack<2>(token);
    std::size_t at = offset.cast<std::size_t>();
    if (at >= text.size()) continue;
    char c = text[at];
    if (kind.equal(op) && (c == ';' || c == '(' || c == ')' || c == '[' || c == ']')) marks.push_back(at);
    bool quoting = kind.equal(string_const) || kind.equal(comment) || (kind.equal(identifier) && c == '"');
    starts.emplace_back(at, quoting);
  }
  std::size_t first = std::string::npos;
  // The reading's marks past the end of the text sent (trailing semicolons) are not sent.
  std::vector<std::size_t> sent(reading.marks.begin(), reading.marks.end());
  while (!sent.empty() && sent.back() >= text.size()) sent.pop_back();
  auto [ours, theirs] = std::mismatch(sent.begin(), sent.end(), marks.begin(), marks.end());
  if (ours != sent.end()) first = *ours;
  if (theirs != marks.end()) first = std::min(first, *theirs);
  std::size_t token = 0;
  for (std::size_t at = 0; at < text.size() && at < first; ++at) {
    if (statements::duckdb_unicode_space(text, at) == 0) continue;
    while (token + 1 < starts.size() && starts[token + 1].first <= at) ++token;
    if (starts.empty() || starts[token].first > at || !starts[token].second) first = at;
  }
  return first;
}

// DuckDB: (SQL, None) or (None, the refusal's message). The SQL is read with
// DuckDB's blanks, and sent with those Unicode spaces as plain blanks: DuckDB
// itself turns them into blanks before it reads the text, but only where its
// own scan of quotes (which knows no E'' escapes and no /* */ comments) finds
// them outside a string, so sent as written a blank could start an E'' string
// that hides a statement from the reading. Then DuckDB's own tokeniser and
// statement splitter, where it can parse the SQL on its own, have the last word.
inline std::pair<py::object, py::object> one_duckdb_statement(py::handle sql) {
  std::string bytes = utf8(sql);
  statements::Reading reading = statements::SqlReader(bytes, {false, true}).read();
  py::object refusal = refusal_of(reading);
  if (!refusal.is_none()) return {py::none(), refusal};
  std::vector<std::size_t> own = statements::duckdb_own_blanks(bytes);
  for (auto [at, length] : reading.blanks)
    if (at < reading.end && !std::binary_search(own.begin(), own.end(), at))
      return {py::none(), unreadable(py::str("DuckDB takes the Unicode space on line {} for part of a name, not for "
                                             "a blank (a quote or $ before it that it takes for the start of a "
                                             "string throws its reading of blanks off)")
                                         .format(line_at(bytes, at)))};
  for (auto [at, length] : reading.blanks) bytes.replace(at, length, length, ' ');
  std::string_view text(bytes.data(), reading.end == std::string::npos ? bytes.size() : reading.end);
  std::size_t differs = duckdb_disagrees(text, reading);
  if (differs != std::string::npos)
    return {py::none(),
            unreadable(py::str("DuckDB's own tokeniser reads line {} otherwise").format(line_at(text, differs)))};
  py::object statement = from_utf8(text);
  py::module_ duckdb = import_module("duckdb");
  py::object parsed;
  try {
    parsed = duckdb.attr("extract_statements")(statement);
  } catch (py::error_already_set& e) {
    // SQL it cannot parse (a syntax error, or syntax of an extension the
    // project's database loads) goes on as the reading found it: one
    // statement, whose error the warehouse reports.
    if (!e.matches(duckdb.attr("ParserException"))) throw;
    return {statement, py::none()};
  }
  py::ssize_t count = py::len(parsed);
  if (count == 1) return {statement, py::none()};
  if (count == 0) return {py::none(), no_query()};
  return {py::none(),
          py::str("{}: DuckDB reads {} statements in it. Only a single statement is run, and nothing was run.")
              .format(kNotOneStatement, count)};
}

// Reading with the SQL tokeniser of the project's dialect: a semicolon
// followed by anything but more semicolons is refused, and so are brackets
// that do not balance. The tokeniser reads what follows a command word (as
// ANALYZE) as one text up to the next semicolon, which the warehouse does
// not: here every word is read as a token.
inline std::pair<py::object, py::object> one_tokenised_statement(py::handle proj, py::handle sql) {
  py::object text = py::reinterpret_borrow<py::object>(sql);
  py::object tokens;
  try {
    py::object dialect = import_module("sqlglot.dialects.dialect").attr("Dialect").attr("get_or_raise")(
        proj.attr("dialect"));
    py::object tokenizer = dialect.attr("tokenizer_class");
    py::dict no_commands;
    no_commands["COMMANDS"] = py::set();
    py::object reader = builtin("type")(tokenizer.attr("__name__"), py::make_tuple(tokenizer), no_commands);
    tokens = reader(py::arg("dialect") = dialect).attr("tokenize")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(import_module("sqlglot.errors").attr("TokenError"))) throw;
    return {py::none(), unreadable(e.value().attr("__str__")())};
  }
  py::object types = import_module("sqlglot.tokens").attr("TokenType");
  py::object semicolon = types.attr("SEMICOLON");
  std::pair<py::object, char> kinds[] = {{types.attr("L_PAREN"), '('}, {types.attr("R_PAREN"), ')'},
                                         {types.attr("L_BRACKET"), '['}, {types.attr("R_BRACKET"), ']'}};
  statements::Reading reading;
  statements::Brackets brackets;
  py::object first_trailing = py::none();  // the first semicolon after the last other token
  for (py::handle token : tokens) {
    py::object type = token.attr("token_type");
    if (type.is(semicolon)) {
      if (first_trailing.is_none()) first_trailing = py::reinterpret_borrow<py::object>(token);
      continue;
    }
    reading.has_query = true;
    if (!first_trailing.is_none()) {
      if (reading.second_line == 0) reading.second_line = first_trailing.attr("line").cast<std::size_t>();
      first_trailing = py::none();
    }
    for (auto& [kind, c] : kinds)
      if (type.is(kind)) brackets.add(c, token.attr("line").cast<std::size_t>());
  }
  reading.unbalanced = brackets.unbalanced();
  py::object refusal = refusal_of(reading);
  if (!refusal.is_none()) return {py::none(), refusal};
  if (!first_trailing.is_none()) text = text[py::slice(0, first_trailing.attr("start").cast<py::ssize_t>(), 1)];
  return {text, py::none()};
}

// The model's SQL as the one statement that a preview or validation wraps and
// runs, or its refusal: (SQL, None) or (None, the refusal's message).
inline std::pair<py::object, py::object> one_statement(py::handle proj, py::handle sql) {
  py::object dialect = proj.attr("dialect");
  if (dialect.equal(py::str("duckdb"))) return one_duckdb_statement(sql);
  if (dialect.equal(py::str("postgres"))) return one_postgres_statement(proj, sql);
  return one_tokenised_statement(proj, sql);
}

}  // namespace vq::preview_batch
