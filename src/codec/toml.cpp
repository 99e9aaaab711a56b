/*
 * Converts between TOML text and buffered Content in both directions. Reading lets toml++ parse
 * the text, then copies its tree into a Document, whose Content and SourceTree have the same
 * shape, so that a later decoding failure can be traced to a line and column. Writing decodes CBOR
 * into Content and lays it out recursively, choosing between headers, inline tables and arrays by
 * the shape of each value. Inner helpers report trouble as a DecodeFailure, which parse_toml and
 * write_toml turn into an Error.
 */
#include "codec/toml.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "codec/text_forms.h"

namespace zelk::codec {

namespace {

// ---- reading ----

SourcePos toml_pos(const toml::source_region& where) {
  if (where.begin.line == 0) return {};
  return {static_cast<std::uint32_t>(where.begin.line),
          static_cast<std::uint32_t>(where.begin.column)};
}

template <class V>
std::string toml_text_of(const V& v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// A date or time becomes a map with the single key kTomlDatetimeKey and the TOML text as its
// value. The writing half recognises that form with is_toml_datetime and puts the text back
// without quotes.
Content toml_datetime(std::string text) {
  Content c = Content::of(Content::Kind::map);
  c.pairs.push_back(
      {Content::string(std::string(kTomlDatetimeKey)), Content::string(std::move(text))});
  return c;
}

// Tables nest through dotted keys without limit in TOML; the program's documents are shallow.
constexpr int kTomlMaxDepth = 128;

// Fills out and where in step: where.kids[i] holds the position of out.pairs[i] or out.items[i],
// so a path through the content also leads through the positions. The root is at depth 0, so
// values down to depth 128 are accepted and one at 129 fails.
void toml_convert(const toml::node& n, Content& out, SourceTree& where, int depth = 0) {
  if (depth > kTomlMaxDepth) fail("recursion limit exceeded", Errc::limit_exceeded);
  where.pos = toml_pos(n.source());
  switch (n.type()) {
    case toml::node_type::table: {
      // toml++ keeps a table's keys sorted; put them back in document order.
      std::vector<std::pair<const toml::key*, const toml::node*>> entries;
      for (auto&& [k, v] : *n.as_table()) entries.emplace_back(&k, &v);
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.first->source().begin < b.first->source().begin;
      });
      out = Content::of(Content::Kind::map);
      out.pairs.reserve(entries.size());
      where.kids.resize(entries.size());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // The key is copied into its own string because the toml++ table is local to parse_toml
        // and gone by the time the Document is read.
        out.pairs.push_back({Content::string(std::string(entries[i].first->str())), Content{}});
        toml_convert(*entries[i].second, out.pairs.back().value, where.kids[i], depth + 1);
      }
      return;
    }
    case toml::node_type::array: {
      const toml::array& a = *n.as_array();
      out = Content::of(Content::Kind::seq);
      out.items.resize(a.size());
      where.kids.resize(a.size());
      for (std::size_t i = 0; i < a.size(); ++i)
        toml_convert(*a.get(i), out.items[i], where.kids[i], depth + 1);
      return;
    }
    case toml::node_type::string:
      out = Content::string(std::string(n.as_string()->get()));
      return;
    case toml::node_type::integer: {
      const std::int64_t v = n.as_integer()->get();
      // Only negative integers are held as signed: 5 becomes unsigned 5, while -5 stays signed.
      out = v >= 0 ? Content::unsigned_int(static_cast<std::uint64_t>(v)) : Content::signed_int(v);
      return;
    }
    case toml::node_type::floating_point:
      out = Content::float64(n.as_floating_point()->get());
      return;
    case toml::node_type::boolean:
      out = Content::boolean(n.as_boolean()->get());
      return;
    case toml::node_type::date:
      out = toml_datetime(toml_text_of(n.as_date()->get()));
      return;
    case toml::node_type::time:
      out = toml_datetime(toml_text_of(n.as_time()->get()));
      return;
    case toml::node_type::date_time:
      out = toml_datetime(toml_text_of(n.as_date_time()->get()));
      return;
    case toml::node_type::none:
      out = Content::of(Content::Kind::none);
      return;
  }
}

std::string toml_error_text(SourcePos at, std::string_view what) {
  return "TOML parse error at line " + std::to_string(at.line) + ", column " +
         std::to_string(at.column) + ": " + std::string(what);
}

// ---- writing ----

bool toml_is_table(const Content& c) {
  // A date-time is a map in Content but a plain value in TOML, so it must not get a header of its
  // own.
  return c.kind == Content::Kind::map && !is_toml_datetime(c);
}

bool toml_is_table_array(const Content& c) {
  // An empty array has no element to write a [[...]] header for, so it counts as a value and comes
  // out as []. An array that mixes tables with other values is also written as a value, its tables
  // inline.
  if (c.kind != Content::Kind::seq || c.items.empty()) return false;
  return std::all_of(c.items.begin(), c.items.end(), toml_is_table);
}

bool toml_bare_key(std::string_view k) {
  // An empty key has to be quoted, and so does one with a dot: a.b written bare would be read as
  // key b inside table a.
  if (k.empty()) return false;
  return std::all_of(k.begin(), k.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '-';
  });
}

// A basic string, or a multi-line basic string for a text with line breaks (never for a
// key); either reads back as exactly the text.
void toml_append_string(std::string& out, std::string_view s, bool allow_multiline = true) {
  const bool multiline = allow_multiline && s.find('\n') != std::string_view::npos;
  // TOML drops a line break that directly follows the opening quotes, so the one added here does
  // not become part of the text. Quotes inside are escaped below, so a run of three cannot end the
  // string early.
  out += multiline ? "\"\"\"\n" : "\"";
  for (char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += multiline ? "\n" : "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // The test uses the unsigned value because char may be signed: bytes of 0x80 and above
        // would then look negative and be escaped one by one, breaking up UTF-8 characters.
        if (u < 0x20 || u == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", u);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out += multiline ? "\"\"\"" : "\"";
}

void toml_append_key(std::string& out, std::string_view k) {
  if (toml_bare_key(k))
    out += k;
  else
    toml_append_string(out, k, false);
}

std::string toml_key_text(const Content& key) {
  if (key.kind != Content::Kind::string) fail("map key must be a string", Errc::unsupported);
  return std::string(key.text());
}

void toml_append_float(std::string& out, double v) {
  // Handled before positional_float, which spells this "NaN", while TOML accepts only the
  // lowercase form.
  if (std::isnan(v))
    out += "nan";
  else if (std::isinf(v))
    out += v > 0 ? "inf" : "-inf";
  else
    out += positional_float(v);
}

// Declared ahead because values, inline tables and arrays call one another.
void toml_append_value(std::string& out, const Content& c);

void toml_append_inline_table(std::string& out, const Content& c) {
  if (c.pairs.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  for (std::size_t i = 0; i < c.pairs.size(); ++i) {
    if (i) out += ", ";
    toml_append_key(out, toml_key_text(c.pairs[i].key));
    out += " = ";
    toml_append_value(out, c.pairs[i].value);
  }
  out += " }";
}

// An array as a value: on the key's line with up to one element, else one element a line.
void toml_append_array(std::string& out, const Content& c, bool nested) {
  // Only an outermost array is spread over lines. [[1, 2], [3]] puts "[1, 2]," and "[3]," on lines
  // of their own, each inner array staying on one line.
  if (c.items.size() <= 1 || nested) {
    out.push_back('[');
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      if (i) out += ", ";
      toml_append_value(out, c.items[i]);
    }
    out.push_back(']');
    return;
  }
  out += "[\n";
  for (const Content& e : c.items) {
    out += "    ";
    if (e.kind == Content::Kind::seq)
      toml_append_array(out, e, true);
    else
      toml_append_value(out, e);
    out += ",\n";
  }
  out.push_back(']');
}

void toml_append_value(std::string& out, const Content& c) {
  using K = Content::Kind;
  switch (c.kind) {
    case K::boolean:
      out += c.b ? "true" : "false";
      return;
    case K::u64:
      // TOML integers are written within the signed 64-bit range, so 9223372036854775807 is the
      // largest that passes.
      if (c.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        fail("out-of-range value for u64 type");
      out += std::to_string(c.u);
      return;
    case K::i64:
      out += std::to_string(c.i);
      return;
    case K::f32:
    case K::f64:
      toml_append_float(out, c.f);
      return;
    case K::string:
      toml_append_string(out, c.text());
      return;
    case K::seq:
      toml_append_array(out, c, true);
      return;
    case K::map:
      if (is_toml_datetime(c))
        out += c.pairs[0].value.text();
      else
        toml_append_inline_table(out, c);
      return;
    case K::bytes:
      fail("unsupported bytes value", Errc::unsupported);
    case K::none:
    case K::unit:
      fail("unsupported None value", Errc::unsupported);
  }
}

// Collects the document text. path holds the keys from the root to the table being written; body
// pushes a key before descending and pops it afterwards, so siblings start from the same prefix.
struct TomlLayout {
  std::string out;

  void header(const std::vector<std::string>& path, bool array_element) {
    if (!out.empty()) out.push_back('\n');
    out += array_element ? "[[" : "[";
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i) out.push_back('.');
      toml_append_key(out, path[i]);
    }
    out += array_element ? "]]\n" : "]\n";
  }

  // A table's own keys, then the tables nested in it, depth first.
  void body(std::vector<std::string>& path, const Content& table) {
    // Plain values must come first: a key belongs to the latest header above it, so one written
    // after a nested table would be read back as part of that table. For {t: {b: 2}, a: 1} the
    // text is "a = 1", an empty line, "[t]", "b = 2".
    for (const auto& [k, v] : table.pairs) {
      if (toml_is_table(v) || toml_is_table_array(v)) continue;
      toml_append_key(out, toml_key_text(k));
      out += " = ";
      if (v.kind == Content::Kind::seq)
        toml_append_array(out, v, false);
      else
        toml_append_value(out, v);
      out.push_back('\n');
    }
    for (const auto& [k, v] : table.pairs) {
      if (!toml_is_table(v) && !toml_is_table_array(v)) continue;
      path.push_back(toml_key_text(k));
      if (toml_is_table(v)) {
        header(path, false);
        body(path, v);
      } else {
        // Each element is finished, nested tables included, before the next header, because a
        // header such as [x.y] after [[x]] attaches to the latest element of x.
        for (const Content& element : v.items) {
          header(path, true);
          body(path, element);
        }
      }
      path.pop_back();
    }
  }
};

}  // namespace

Result<Document> parse_toml(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Error(toml_error_text(toml_pos(e.source()), e.description()), Errc::invalid_data);
  }
  Document doc;
  try {
    toml_convert(root, doc.root, doc.where);
  } catch (DecodeFailure& f) {
    return Error(std::move(f.message), f.kind);
  }
  doc.where.pos = {};
  return doc;
}

Error toml_failure(const Document& doc, const DecodeFailure& f) {
  const std::string path = path_text(f.path);
  // A failure with an empty path text shows its message alone, without a leading colon.
  return Error(toml_error_text(locate(doc.where, f.path),
                               path.empty() ? f.message : path + ": " + f.message),
               f.kind);
}

Result<std::string> write_toml(std::span<const std::uint8_t> cbor) {
  try {
    CborReader r(cbor);
    // The whole value is buffered first because body goes over each table twice, which a single
    // forward read of the CBOR could not serve.
    const Content root = r.read_content();
    // This also turns away a root that is a lone date-time, since toml_is_table does not count it
    // as a table.
    if (!toml_is_table(root)) fail("a TOML document must be a table", Errc::unsupported);
    TomlLayout layout;
    std::vector<std::string> path;
    layout.body(path, root);
    return std::move(layout.out);
  } catch (DecodeFailure& f) {
    return Error(std::move(f.message), f.kind);
  }
}

}  // namespace zelk::codec
