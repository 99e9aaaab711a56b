/*
 * Turns one YAML text into a Content tree with the source position of its values, and writes a
 * Content tree back as YAML, with libyaml doing the tokenising and the emitting. On the way in,
 * parse_yaml pulls parser events one at a time into a YamlLoader, which resolves scalars to kinds
 * and assembles nested nodes on a stack. On the way out, write_yaml decodes CBOR into Content and
 * YamlWriter walks it recursively, feeding events to the emitter. Both directions share the scalar
 * recognisers, so the writer can quote a text that the reader would resolve to another kind.
 * Failures inside travel as DecodeFailure exceptions and become Error values at the two public
 * entry points.
 */
#include "codec/yaml.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>

#include <yaml.h>

#include "codec/text_forms.h"

namespace zelk::codec {

namespace {

// ---- what a plain scalar stands for ----

bool yaml_null_word(std::string_view s) {
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> yaml_bool_word(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Empty input is refused, so a lone sign is no integer. Other characters map to 99, above each
// base in use, and a digit too large for the base fails the same test: 8 is refused in base 8.
bool yaml_all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char ch : s) {
    int d = (ch >= '0' && ch <= '9')   ? ch - '0'
            : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
            : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
                                       : 99;
    if (d >= base) return false;
  }
  return true;
}

// An integer as YAML writes one: decimal digits (no leading zero) or 0x, 0o, 0b and digits,
// after an optional sign. `magnitude` is set when the value fits 128 bits.
struct YamlInt {
  bool negative = false;
  bool decimal = true;
  std::optional<unsigned __int128> magnitude;
};

// No value means the text is not an integer at all; a well-formed integer too large for 128 bits
// comes back with an empty `magnitude`. For "-0x1F" the sign sets `negative`, the prefix selects
// base 16 and clears `decimal`, and the magnitude is 31.
std::optional<YamlInt> yaml_integer(std::string_view s) {
  YamlInt out;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test demands a digit after the prefix. A bare "0x" drops to the leading-zero branch
  // and is refused there.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
    out.decimal = false;
  } else if (s.size() > 1 && s[0] == '0') {
    return std::nullopt;  // 007 is no number
  }
  if (!yaml_all_digits(s, base)) return std::nullopt;
  unsigned __int128 v = 0;
  const auto max = ~static_cast<unsigned __int128>(0);
  bool fits = true;
  for (char ch : s) {
    // The digits were checked above, so anything past '9' is a letter. Setting bit 0x20 lowers its
    // case: 'F' becomes 'f' and gives 15.
    int d = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
    // Tested before multiplying, since unsigned overflow would wrap silently. With a maximum of
    // 255, base 10 and digit 6, the bound is 249 / 10 = 24, so 25 followed by 6 is stopped before
    // it could become 256.
    if (v > (max - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) {
      fits = false;
      break;
    }
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  if (fits) out.magnitude = v;
  return out;
}

// Digits with a leading zero (007, -012): YAML 1.1 octal, a text in YAML 1.2.
bool yaml_leading_zero_digits(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s.size() > 1 && s[0] == '0' && yaml_all_digits(s, 10);
}

// The NaN words are compared before a plus sign is dropped, so "+.nan" does not match, while
// "+.inf" does.
std::optional<double> yaml_special_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  return std::nullopt;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? with a finite value.
std::optional<double> yaml_float(std::string_view s) {
  // The grammar is walked by hand because strtod alone takes more than YAML does, such as
  // hexadecimal floats, "inf" and leading blanks.
  if (auto special = yaml_special_float(s)) return special;
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
    // One side of the point may be empty, but not both: "1." and ".5" pass, "." does not.
    if (whole == 0 && fraction == 0) return std::nullopt;
  } else if (whole == 0) {
    return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The copy supplies the terminating null strtod needs. Reading s[0] is valid because an empty
  // text has already returned for lack of digits.
  const std::string text(s[0] == '+' ? s.substr(1) : s);
  const double v = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(v)) return std::nullopt;  // 1e999 is no number
  return v;
}

Content yaml_integer_content(const YamlInt& n, std::string_view text) {
  if (n.magnitude) {
    const unsigned __int128 m = *n.magnitude;
    if (!n.negative && m <= UINT64_MAX) return Content::unsigned_int(static_cast<std::uint64_t>(m));
    // The lowest 64-bit integer has magnitude 2^63, one more than INT64_MAX, hence the + 1.
    // Negating in 128 bits keeps that value from overflowing. "-0" becomes an unsigned 0.
    if (n.negative && m <= static_cast<unsigned __int128>(INT64_MAX) + 1)
      return m == 0 ? Content::unsigned_int(0)
                    : Content::signed_int(static_cast<std::int64_t>(-static_cast<__int128>(m)));
  }
  // Beyond 64 bits: a decimal number is still a number (too large for an integer member).
  if (n.decimal) return Content::float64(std::strtod(std::string(text).c_str(), nullptr));
  // A hexadecimal, octal or binary number beyond 64 bits stays a text.
  return Content::string(std::string(text));
}

// A plain scalar by the YAML core schema (empty value, null words, booleans, integers,
// floats, else a text); the text as written is kept for members that want a text.
Content yaml_plain(std::string s) {
  Content c;
  if (s.empty()) {
    // An empty value and a null word get different kinds, so readers of the content can tell them
    // apart.
    c = Content::of(Content::Kind::none);
  } else if (yaml_null_word(s)) {
    c = Content::of(Content::Kind::unit);
  } else if (auto b = yaml_bool_word(s)) {
    c = Content::boolean(*b);
  } else if (auto n = yaml_integer(s)) {
    // Integers are tried before floats because yaml_float accepts "12" as well and would turn it
    // into 12.0.
    c = yaml_integer_content(*n, s);
  } else if (yaml_leading_zero_digits(s)) {
    // This test too must precede yaml_float, whose grammar matches 007 and would give 7.
    c = Content::string(s);
  } else if (auto f = yaml_float(s)) {
    c = Content::float64(*f);
  } else {
    c = Content::string(s);
  }
  // Moved last, since the branches above still read `s`.
  c.owned = std::move(s);
  return c;
}

// A scalar with an explicit tag: the standard tags choose the kind, any other tag a text.
Content yaml_tagged(std::string s, std::string_view tag) {
  constexpr std::string_view prefix = "tag:yaml.org,2002:";
  // The text is the fallback: when the value does not fit its tag, as in !!int abc, the result
  // stays a string and no error is raised. A tag can also change the kind, so !!float 3 gives a
  // float where a plain 3 gives an integer.
  Content c = Content::string(s);
  if (tag.substr(0, prefix.size()) == prefix) {
    const std::string_view kind = tag.substr(prefix.size());
    if (kind == "null" && (s.empty() || yaml_null_word(s))) {
      c = Content::of(Content::Kind::unit);
    } else if (kind == "bool") {
      if (auto b = yaml_bool_word(s)) c = Content::boolean(*b);
    } else if (kind == "int") {
      if (auto n = yaml_integer(s)) c = yaml_integer_content(*n, s);
    } else if (kind == "float") {
      if (auto f = yaml_float(s)) c = Content::float64(*f);
    }
  }
  c.owned = std::move(s);
  return c;
}

// ---- reading a document ----

constexpr std::size_t kYamlMaxDepth = 128;

// The position tree mirrors the content: `where` has one child per list item or per mapping pair.
// A pair's child belongs to its value; the position of the key is not kept.
struct YamlNode {
  Content c;
  SourceTree where;
};

// Counts the node itself and all below it, keys included: {a: [1, 2]} is the map, the key, the
// list and two numbers, so 5.
std::size_t yaml_count(const Content& c) {
  std::size_t n = 1;
  for (const Content& e : c.items) n += yaml_count(e);
  for (const auto& [k, v] : c.pairs) n += yaml_count(k) + yaml_count(v);
  return n;
}

// libyaml counts lines and columns from 0, people from 1.
std::string yaml_mark_text(const yaml_mark_t& m) {
  return "line " + std::to_string(m.line + 1) + " column " + std::to_string(m.column + 1);
}

SourcePos yaml_pos(const yaml_mark_t& m) {
  return {static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

// libyaml leaves the anchor or tag pointer null when a node has none; here that becomes an empty
// string, which complete() takes as "no anchor".
std::string yaml_text(const yaml_char_t* p) {
  return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

// Builds the tree from events. A collection stays on `stack_` while it is open, and each finished
// node passes through complete(), which hangs it on the innermost open collection or makes it the
// root.
class YamlLoader {
 public:
  // The budget caps the number of nodes, including those copied through aliases. It is 1,000,000
  // for inputs up to 62,500 bytes and 16 nodes per byte above that.
  explicit YamlLoader(std::size_t input_size)
      : budget_(std::max<std::size_t>(1'000'000, input_size * 16)) {}

  // Takes one event; returns false once the stream has ended.
  bool take(const yaml_event_t& ev) {
    switch (ev.type) {
      case YAML_DOCUMENT_START_EVENT:
        // The counter is compared before it is raised, so the first document passes and a second
        // one fails.
        if (documents_++ > 0)
          fail("deserializing from YAML containing more than one document is not supported");
        return true;
      case YAML_STREAM_END_EVENT:
        return false;
      case YAML_SCALAR_EVENT: {
        const auto& sc = ev.data.scalar;
        // Built with the explicit length because a double-quoted scalar may contain a null byte.
        std::string value(reinterpret_cast<const char*>(sc.value), sc.length);
        YamlNode n;
        // A tag outranks the style. Without one, only plain scalars are resolved, so a quoted "12"
        // remains a text.
        if (sc.tag)
          n.c = yaml_tagged(std::move(value), yaml_text(sc.tag));
        else if (sc.style == YAML_PLAIN_SCALAR_STYLE)
          n.c = yaml_plain(std::move(value));
        else
          n.c = Content::string(std::move(value));
        n.where.pos = yaml_pos(ev.start_mark);
        spend(1);
        complete(std::move(n), yaml_text(sc.anchor));
        return true;
      }
      case YAML_SEQUENCE_START_EVENT:
        open(Content::Kind::seq, ev.start_mark, yaml_text(ev.data.sequence_start.anchor));
        return true;
      case YAML_MAPPING_START_EVENT:
        open(Content::Kind::map, ev.start_mark, yaml_text(ev.data.mapping_start.anchor));
        return true;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The parser pairs end events with start events, so a frame is there to take. It must be
        // popped before complete() runs, or the collection would be attached to itself.
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        complete(std::move(f.node), std::move(f.anchor));
        return true;
      }
      case YAML_ALIAS_EVENT: {
        // Anchors are recorded once their node is complete, so an alias inside a collection cannot
        // refer to that unfinished collection, and no cycle can form.
        auto it = anchors_.find(yaml_text(ev.data.alias.anchor));
        if (it == anchors_.end())
          fail("unknown anchor at " + yaml_mark_text(ev.start_mark), Errc::invalid_data);
        // The full size of the copy is charged before copying. Otherwise nested aliases could
        // multiply a small text into a huge tree: ten aliases to a list of ten aliases, and so on,
        // grow tenfold per level.
        spend(yaml_count(it->second.c));
        // The node is copied with its positions, so a later failure inside it points at the
        // anchored original and not at the alias.
        complete(it->second, {});
        return true;
      }
      default:
        return true;
    }
  }

  bool has_document() const { return root_.has_value(); }
  // Call only after has_document() has returned true; the root is moved out, so take it once.
  YamlNode take_root() { return std::move(*root_); }

 private:
  struct Frame {
    YamlNode node;
    std::string anchor;
    // Used by mappings: says whether the next finished node is a value for `key` or a new key.
    bool have_key = false;
    Content key;
  };

  void spend(std::size_t n) {
    // Compared before subtracting because the budget is unsigned and would wrap.
    if (n > budget_) fail("repetition limit exceeded", Errc::limit_exceeded);
    budget_ -= n;
  }

  void open(Content::Kind kind, const yaml_mark_t& mark, std::string anchor) {
    // With 128 collections open, the next one fails. This also bounds the recursion of functions
    // that walk the nesting as written.
    if (stack_.size() >= kYamlMaxDepth) fail("recursion limit exceeded", Errc::limit_exceeded);
    spend(1);
    Frame f;
    f.node.c = Content::of(kind);
    f.node.where.pos = yaml_pos(mark);
    f.anchor = std::move(anchor);
    stack_.push_back(std::move(f));
  }

  void complete(YamlNode n, std::string anchor) {
    // Stored as a copy, before `n` is moved below. Reusing an anchor name replaces the earlier
    // node for the aliases that follow.
    if (!anchor.empty()) anchors_.insert_or_assign(std::move(anchor), n);
    if (stack_.empty()) {
      root_ = std::move(n);
      return;
    }
    Frame& top = stack_.back();
    if (top.node.c.kind == Content::Kind::seq) {
      top.node.c.items.push_back(std::move(n.c));
      top.node.where.kids.push_back(std::move(n.where));
    } else if (!top.have_key) {
      // Keys are texts as written (a key 0 names no member by position).
      const bool scalar = n.c.kind != Content::Kind::seq && n.c.kind != Content::Kind::map;
      // Uses the text kept in `owned`, so a key written 0 or true becomes the string "0" or
      // "true". A list or mapping used as a key is kept whole.
      top.key = scalar ? Content::string(std::move(n.c.owned)) : std::move(n.c);
      top.have_key = true;
    } else {
      top.node.c.pairs.push_back({std::move(top.key), std::move(n.c)});
      top.node.where.kids.push_back(std::move(n.where));
      top.have_key = false;
    }
  }

  std::vector<Frame> stack_;
  std::map<std::string, YamlNode> anchors_;
  std::optional<YamlNode> root_;
  std::size_t documents_ = 0;
  std::size_t budget_;
};

std::string yaml_parser_error(const yaml_parser_t& p) {
  std::string out = p.problem ? p.problem : "invalid YAML";
  // A reader error, such as invalid UTF-8, comes with a byte offset and no line or column.
  if (p.error == YAML_READER_ERROR) return out + " at byte " + std::to_string(p.problem_offset);
  out += " at " + yaml_mark_text(p.problem_mark);
  if (p.context) out += ", " + std::string(p.context) + " at " + yaml_mark_text(p.context_mark);
  return out;
}

// ---- writing ----

// Whether a YAML reader takes the text, written plain, for something else than a text.
bool yaml_reads_as_other(std::string_view s) {
  // The optional from yaml_bool_word is tested for having a value, not for its truth, so "false"
  // counts here too.
  if (s.empty() || yaml_null_word(s) || yaml_bool_word(s)) return true;
  if (auto n = yaml_integer(s)) return n->magnitude.has_value();
  if (yaml_leading_zero_digits(s)) return true;
  return yaml_float(s).has_value();
}

yaml_scalar_style_t yaml_text_style(std::string_view s) {
  // Line breaks are checked first: a literal block is not a plain scalar, so its content needs no
  // further test.
  if (s.find('\n') != std::string_view::npos) return YAML_LITERAL_SCALAR_STYLE;
  if (yaml_reads_as_other(s)) return YAML_SINGLE_QUOTED_SCALAR_STYLE;
  // Leaves the choice to the emitter, which writes plain where the syntax allows and quotes a text
  // such as "a: b".
  return YAML_ANY_SCALAR_STYLE;
}

std::string yaml_float_text(const Content& c) {
  if (std::isnan(c.f)) return ".nan";
  if (std::isinf(c.f)) return c.f > 0 ? ".inf" : "-.inf";
  std::string out;
  // Narrowing back to float lets the digits be chosen at that precision; 0.1 stored as a float
  // widens to about 0.100000001490116 as a double.
  if (c.kind == Content::Kind::f32)
    append_json_float(out, static_cast<float>(c.f));
  else
    append_json_float(out, c.f);
  return out;
}

class YamlWriter {
 public:
  YamlWriter() {
    yaml_emitter_initialize(&e_);
    yaml_emitter_set_output(&e_, &YamlWriter::sink, &out_);
    // Without this the emitter would escape non-ASCII characters. The width of -1 below turns line
    // folding off.
    yaml_emitter_set_unicode(&e_, 1);
    yaml_emitter_set_width(&e_, -1);
    yaml_emitter_set_indent(&e_, 2);
  }
  ~YamlWriter() { yaml_emitter_delete(&e_); }
  // The emitter holds a pointer to this object's `out_`, so a copy would write into the wrong
  // string.
  YamlWriter(const YamlWriter&) = delete;
  YamlWriter& operator=(const YamlWriter&) = delete;

  // The emitter demands this event order. The final 1 in the document events marks them implicit,
  // which omits the "---" and "..." markers. The output is moved out, so a writer serves one
  // document.
  std::string document(const Content& root) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    emit(ev);
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    emit(ev);
    node(root);
    yaml_document_end_event_initialize(&ev, 1);
    emit(ev);
    yaml_stream_end_event_initialize(&ev);
    emit(ev);
    return std::move(out_);
  }

 private:
  static int sink(void* data, unsigned char* buffer, size_t size) {
    // The emitter hands over its buffer in pieces, so they are appended; returning 1 reports
    // success.
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  // The emitter takes over the event and frees it even when it fails, so callers must not delete
  // it.
  void emit(yaml_event_t& ev) {
    if (!yaml_emitter_emit(&e_, &ev))
      fail(e_.problem ? e_.problem : "YAML writer failed", Errc::invalid_data);
  }

  void scalar(std::string_view text, yaml_scalar_style_t style) {
    yaml_event_t ev;
    auto* p = reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data()));
    // The event copies the text, so it need not outlive the call, and the const_cast only
    // satisfies the signature. The two 1 flags let the scalar go without a tag, plain or quoted.
    if (!yaml_scalar_event_initialize(&ev, nullptr, nullptr, p, static_cast<int>(text.size()), 1, 1,
                                      style))
      fail("YAML writer out of memory", Errc::other);
    emit(ev);
  }

  void node(const Content& c) {
    using K = Content::Kind;
    yaml_event_t ev;
    switch (c.kind) {
      case K::boolean:
        scalar(c.b ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
        return;
      case K::u64:
        scalar(std::to_string(c.u), YAML_PLAIN_SCALAR_STYLE);
        return;
      case K::i64:
        scalar(std::to_string(c.i), YAML_PLAIN_SCALAR_STYLE);
        return;
      case K::f32:
      case K::f64:
        scalar(yaml_float_text(c), YAML_PLAIN_SCALAR_STYLE);
        return;
      case K::string:
        scalar(std::string(c.text()), yaml_text_style(c.text()));
        return;
      case K::none:
      case K::unit:
        scalar("null", YAML_PLAIN_SCALAR_STYLE);
        return;
      case K::bytes:
        fail("unsupported bytes value", Errc::unsupported);
      case K::seq:
        // An empty list has no item lines to show in block style, so it is written in flow style;
        // mappings below do the same.
        yaml_sequence_start_event_initialize(
            &ev, nullptr, nullptr, 1,
            c.items.empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
        emit(ev);
        for (const Content& e : c.items) node(e);
        yaml_sequence_end_event_initialize(&ev);
        emit(ev);
        return;
      case K::map:
        yaml_mapping_start_event_initialize(
            &ev, nullptr, nullptr, 1,
            c.pairs.empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
        emit(ev);
        for (const auto& [k, v] : c.pairs) {
          // The emitter tells keys from values by their alternation, so both must be emitted in
          // this order.
          node(k);
          node(v);
        }
        yaml_mapping_end_event_initialize(&ev);
        emit(ev);
        return;
    }
  }

  yaml_emitter_t e_;
  std::string out_;
};

}  // namespace

Result<Document> parse_yaml(std::string_view text) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return Error("YAML reader out of memory");
  // libyaml reads from the caller's buffer without copying it, so `text` must stay alive until the
  // loop ends.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  YamlLoader loader(text.size());
  std::optional<Error> failure;
  try {
    for (bool more = true; more;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser, &ev)) {
        // The message is copied out now because the parser is deleted before returning.
        failure = Error(yaml_parser_error(parser), Errc::invalid_data);
        break;
      }
      try {
        more = loader.take(ev);
      } catch (...) {
        // The event owns memory that the exception would skip past, so it is freed before the
        // outer handler sees the failure.
        yaml_event_delete(&ev);
        throw;
      }
      yaml_event_delete(&ev);
    }
  } catch (DecodeFailure& f) {
    failure = Error(std::move(f.message), f.kind);
  }
  yaml_parser_delete(&parser);
  if (failure) return std::move(*failure);
  // An empty or comment-only text ends the stream without a root. A lone "---" does not get here,
  // as the parser reports an empty scalar for it.
  if (!loader.has_document()) return Error("EOF while parsing a value", Errc::unexpected_eof);
  YamlNode root = loader.take_root();
  return Document{std::move(root.c), std::move(root.where)};
}

Error yaml_failure(const Document& doc, const DecodeFailure& f) {
  // The path is empty when the root itself failed; the message then starts without a prefix.
  const std::string path = path_text(f.path);
  const SourcePos at = locate(doc.where, f.path);
  return Error((path.empty() ? "" : path + ": ") + f.message + " at line " +
                   std::to_string(at.line) + " column " + std::to_string(at.column),
               f.kind);
}

Result<std::string> write_yaml(std::span<const std::uint8_t> cbor) {
  // One handler covers both halves: malformed CBOR and content that YAML cannot be given, such as
  // bytes.
  try {
    CborReader r(cbor);
    const Content root = r.read_content();
    YamlWriter w;
    return w.document(root);
  } catch (DecodeFailure& f) {
    return Error(std::move(f.message), f.kind);
  }
}

}  // namespace zelk::codec
