#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"

// The command line as data. Every command is declared once, as a `Command<T>` whose
// arguments are bound to the members of its argument structure `T`: the same declaration
// gives the parser its tree (names, aliases, help texts, value kinds, defaults) and fills the
// structure from the parse result. See "How to declare a command" in DEVELOPERS.md.
namespace zelk::cli::parser {

struct MemberBytesProbe;

// What an argument accepts.
enum class Kind : std::uint8_t {
  flag,        // no value; present sets true
  text,        // any valid UTF-8 string, unchanged
  path,        // any string, taken as a file-system path (invalid UTF-8 allowed)
  port,        // 0 to 65535
  u32,         // 0 to 4294967295
  u64,         // 0 to 18446744073709551615
  count,       // unsigned decimal of machine word size
  f32,         // a decimal floating-point number
  one_of,      // one of a fixed list of words (text member)
  value_enum,  // one of the names of a value set (enum member, see ValueNames)
};

// How occurrences of an argument are collected.
enum class Action : std::uint8_t {
  set,       // one value, at most once
  append,    // each occurrence adds one value
  flag,      // no value, at most once
  trailing,  // positional list that takes every later word verbatim, hyphen words included
};

// A pointer to a data member, kept as its bytes so that a declaration stays one type for
// every structure (copied back into the pointer's own type before use).
using MemberBytes = std::array<unsigned char, sizeof(int MemberBytesProbe::*)>;

template <class P>
MemberBytes member_bytes(P member) {
  static_assert(sizeof(P) == sizeof(MemberBytes) && std::is_trivially_copyable_v<P>);
  MemberBytes out;
  std::memcpy(out.data(), &member, sizeof member);
  return out;
}

template <class P>
P member_from(const MemberBytes& bytes) {
  P member;
  std::memcpy(&member, bytes.data(), sizeof member);
  return member;
}

// The parse result of one command of the chosen path: the raw values of its arguments by id
// (in command-line order; a flag that is given holds "true") and the chosen subcommand.
struct CommandDecl;
struct Matches {
  const CommandDecl* command = nullptr;
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::unique_ptr<Matches> subcommand;
};

// A usage error, or a help/version request, found while parsing or filling.
enum class ErrorKind : std::uint8_t {
  display_help,             // -h, --help, help: to standard output, status 0
  display_version,          // -V, --version: to standard output, status 0
  missing_subcommand_help,  // a command that needs a subcommand got no word: its help
  unknown_argument,         // an option or word the command does not accept
  invalid_subcommand,       // a word in the place of a subcommand names none
  invalid_value,            // a value that does not fit its kind or value set
  missing_value,            // an option without its value
  invalid_utf8,             // a text value that is not UTF-8
  argument_conflict,        // two conflicting arguments given together
  repeated_argument,        // a set-once argument given twice
  missing_required,         // a required argument missing
  missing_subcommand,       // (filler) no subcommand where one must be filled
};

struct Failure {
  ErrorKind kind = ErrorKind::unknown_argument;
  std::string message;  // one line, the parser's report without usage ("unexpected argument ...")
  std::string output;   // the full text to print: the report with usage, or the help text
  // For the semantic fallback: the command words that chose known commands, as typed, and
  // the word that no command knows (an unknown subcommand word or option). Values of
  // options are never among them.
  std::vector<std::string> command_words;
  std::vector<std::string> unrecognised;

  bool to_stdout() const {
    return kind == ErrorKind::display_help || kind == ErrorKind::display_version;
  }
  int exit_code() const { return to_stdout() ? 0 : 2; }
};

// A help text of a declaration. A text written in place (a string literal, the usual case)
// is kept as a view and not read until help is printed: copying every help text of a command
// at start touched a page of constant data per text, and a heap block, in every process. Any
// other text is kept as a copy of its own (shared by copies of the declaration).
class DeclText {
 public:
  DeclText() = default;
  // A string literal (a text with static storage: never a local array).
  template <std::size_t N>
  static DeclText literal(const char (&text)[N]) {
    DeclText t;
    t.view_ = std::string_view(text, N - 1);
    return t;
  }
  static DeclText copy(std::string text) {
    DeclText t;
    t.owned_ = std::make_shared<const std::string>(std::move(text));
    t.view_ = *t.owned_;
    return t;
  }

  std::string_view view() const { return view_; }
  bool empty() const { return view_.empty(); }
  operator std::string() const { return std::string(view_); }

 private:
  std::string_view view_;
  std::shared_ptr<const std::string> owned_;
};

// The declaration of one argument (untyped; built through `opt`/`pos` below).
struct ArgDecl {
  std::string id;         // field id: the member it fills
  std::string long_name;  // without the hyphens; empty for a positional argument
  char short_name = 0;
  std::string value_name;
  Kind kind = Kind::text;
  Action action = Action::set;
  bool required = false;
  std::optional<std::string> default_text;
  DeclText help;
  std::vector<std::string> hidden_aliases;  // more long names: accepted, never listed
  std::vector<std::string> conflicts;       // ids of this command's arguments
  bool global = false;                      // also accepted after any subcommand
  std::vector<std::string> choices;         // one_of / value_enum names, in order
  std::string env;        // environment fallback; help shows the variable's name, never its value
  bool multiple = false;  // positional list (action set with several values)

  bool positional() const { return long_name.empty() && short_name == 0; }
  bool takes_value() const { return action != Action::flag; }

  // Moves this argument's values out of the matches into its member of `object` (the
  // structure of the argument's own command, or its base when `to_base` is set). Plain
  // function pointers, not std::function: a program declares a thousand arguments, and every
  // callable type that std::function holds costs a relocated type record in each process.
  using Fill = Result<void> (*)(const ArgDecl& self, Matches&, void* object);
  Fill fill = nullptr;
  // The member that `opt`'s filler writes (a pointer to member, kept as its bytes).
  MemberBytes member{};
  // For an argument of a base structure: the command's structure to that base.
  void* (*to_base)(void* object) = nullptr;

  Result<void> fill_into(Matches& m, void* object) const {
    return fill(*this, m, to_base ? to_base(object) : object);
  }
};

// The declaration of one command (untyped; built through `Command<T>` below).
struct CommandDecl {
  std::string name;
  std::vector<std::string> visible_aliases;
  std::vector<std::string> hidden_aliases;
  bool hidden = false;
  bool subcommand_required = false;
  bool help_flag = true;  // false: no -h/--help here nor below (`bridge`)
  DeclText about;
  DeclText long_about;
  DeclText after_help;
  std::string version;  // the root's only
  std::vector<ArgDecl> args;
  std::vector<CommandDecl> subcommands;

  // Fills the members of this command's structure (`object`, a T*) from its matches: every
  // argument in declaration order, then the chosen subcommand into its member.
  Result<void> (*fill)(Matches&, void* object) = nullptr;
  // Set when this command is added to a parent: builds the structure, fills it and stores
  // it into the parent's subcommand member (`parent`, the parent's structure), the member
  // kept in `place_member`. `m.command` is this declaration.
  Result<void> (*place)(Matches&, void* parent) = nullptr;
  MemberBytes place_member{};

  const CommandDecl* find_subcommand(std::string_view word) const;
  const ArgDecl* find_arg(std::string_view id) const;
};

// --- Value sets -------------------------------------------------------------------------
//
// An enum member is a value enum: specialise ValueNames for it with its names in order.
//   template <> struct ValueNames<cmds::ChatMode> {
//     static constexpr std::array<std::pair<std::string_view, cmds::ChatMode>, 2> entries{
//         {{"sticky", cmds::ChatMode::sticky}, {"route", cmds::ChatMode::route}}};
//   };
template <class E>
struct ValueNames;

template <class E>
std::vector<std::string> value_names() {
  std::vector<std::string> out;
  for (const auto& [name, value] : ValueNames<E>::entries) out.emplace_back(name);
  return out;
}

// The member whose name equals `text` exactly, or the invalid-value error listing the names.
template <class E>
Result<E> parse_value(std::string_view text) {
  for (const auto& [name, value] : ValueNames<E>::entries)
    if (name == text) return value;
  std::string names;
  for (const auto& [name, value] : ValueNames<E>::entries)
    names += (names.empty() ? "" : ", ") + std::string(name);
  return Error("invalid value '" + std::string(text) + "' [possible values: " + names + "]",
               Errc::invalid_data);
}

template <class E>
std::string_view value_name_of(E v) {
  for (const auto& [name, value] : ValueNames<E>::entries)
    if (value == v) return name;
  return {};
}

namespace detail {

template <class M>
struct Shape {
  using value = M;
  static constexpr bool optional = false, list = false;
};
template <class M>
struct Shape<std::optional<M>> {
  using value = M;
  static constexpr bool optional = true, list = false;
};
template <class M>
struct Shape<std::vector<M>> {
  using value = M;
  static constexpr bool optional = false, list = true;
};

template <class V>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<V, bool>)
    return Kind::flag;
  else if constexpr (std::is_same_v<V, std::uint16_t>)
    return Kind::port;
  else if constexpr (std::is_same_v<V, std::uint32_t>)
    return Kind::u32;
  else if constexpr (std::is_same_v<V, std::uint64_t>)
    return Kind::u64;
  else if constexpr (std::is_same_v<V, float>)
    return Kind::f32;
  else if constexpr (std::is_enum_v<V>)
    return Kind::value_enum;
  else {
    static_assert(std::is_same_v<V, std::string>, "unsupported argument member type");
    return Kind::text;
  }
}

// Reads one checked value text by its kind (the parser has already refused what does not
// fit, so a failure here is a fault of the declaration or of a default text).
Result<bool> read_flag(std::string_view text);
Result<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max);
Result<float> read_f32(std::string_view text);

template <class V>
Result<V> read_as(const ArgDecl& a, std::string_view text) {
  if constexpr (std::is_same_v<V, bool>) {
    return read_flag(text);
  } else if constexpr (std::is_same_v<V, float>) {
    return read_f32(text);
  } else if constexpr (std::is_enum_v<V>) {
    return parse_value<V>(text);
  } else if constexpr (std::is_unsigned_v<V>) {
    auto n = read_unsigned(text, std::numeric_limits<V>::max());
    if (!n) return std::move(n).error();
    return static_cast<V>(*n);
  } else {
    (void)a;
    return std::string(text);
  }
}

Error mismatch(const ArgDecl& a, const Error& why);
Error missing_required_field(std::string_view id);

template <class M>
Result<void> fill_member(const ArgDecl& a, Matches& m, M& member) {
  using S = Shape<M>;
  using V = typename S::value;
  std::vector<std::string> vals;
  if (auto it = m.values.find(a.id); it != m.values.end())
    vals = std::move(it->second), m.values.erase(it);
  if (vals.empty() && a.default_text) vals.push_back(*a.default_text);
  if constexpr (S::list) {
    member.clear();
    for (const std::string& v : vals) {
      auto r = read_as<V>(a, v);
      if (!r) return mismatch(a, r.error());
      member.push_back(std::move(*r));
    }
    return {};
  } else {
    if (vals.empty()) {
      if constexpr (S::optional) {
        member.reset();
        return {};
      } else if constexpr (std::is_same_v<V, bool>) {
        member = false;  // a flag always has a value
        return {};
      } else {
        return missing_required_field(a.id);
      }
    }
    auto r = read_as<V>(a, vals.back());
    if (!r) return mismatch(a, r.error());
    member = std::move(*r);
    return {};
  }
}

std::string upper_id(std::string_view id);
std::string hyphen_id(std::string_view id);

}  // namespace detail

// --- Typed builders ---------------------------------------------------------------------

// One argument bound to a member of structure T.
template <class T>
class Arg {
 public:
  Arg& long_name(std::string v) {
    d.long_name = std::move(v);
    return *this;
  }
  Arg& short_name(char c) {
    d.short_name = c;
    return *this;
  }
  Arg& value_name(std::string v) {
    d.value_name = std::move(v);
    return *this;
  }
  template <std::size_t N>
  Arg& help(const char (&v)[N]) {
    d.help = DeclText::literal(v);
    return *this;
  }
  Arg& help(std::string v) {
    d.help = DeclText::copy(std::move(v));
    return *this;
  }
  Arg& default_text(std::string v) {
    d.default_text = std::move(v);
    return *this;
  }
  Arg& required(bool r = true) {
    d.required = r;
    return *this;
  }
  Arg& hidden_alias(std::string long_name) {
    d.hidden_aliases.push_back(std::move(long_name));
    return *this;
  }
  Arg& conflicts_with(std::string id) {
    d.conflicts.push_back(std::move(id));
    return *this;
  }
  Arg& global(bool g = true) {
    d.global = g;
    return *this;
  }
  Arg& env(std::string var) {
    d.env = std::move(var);
    return *this;
  }
  // A text member restricted to a fixed list of words.
  Arg& one_of(std::vector<std::string> words) {
    d.kind = Kind::one_of;
    d.choices = std::move(words);
    return *this;
  }
  // Kind overrides for members whose C++ type does not say it: path (std::string) and count
  // (std::size_t, the same type as std::uint64_t here).
  Arg& path() {
    d.kind = Kind::path;
    return *this;
  }
  Arg& count() {
    d.kind = Kind::count;
    return *this;
  }
  // A positional list that takes everything after its first value verbatim.
  Arg& trailing() {
    d.action = Action::trailing;
    return *this;
  }

  ArgDecl d;
};

// An option `--<id with hyphens>` bound to `member`. The kind comes from the member's type
// (bool flag, std::uint16_t port, std::uint32_t, std::uint64_t, float, std::string text, an
// enum with ValueNames); std::optional<X> makes it optional, std::vector<X> repeatable.
template <class T, class M>
Arg<T> opt(std::string id, M T::*member) {
  using S = detail::Shape<M>;
  using V = typename S::value;
  Arg<T> a;
  a.d.id = std::move(id);
  a.d.long_name = detail::hyphen_id(a.d.id);
  a.d.kind = detail::kind_of<V>();
  if constexpr (std::is_enum_v<V>) a.d.choices = value_names<V>();
  if constexpr (std::is_same_v<V, bool>) {
    a.d.action = Action::flag;
  } else {
    a.d.value_name = detail::upper_id(a.d.id);
    a.d.action = S::list ? Action::append : Action::set;
  }
  a.d.member = member_bytes(member);
  a.d.fill = [](const ArgDecl& self, Matches& m, void* obj) -> Result<void> {
    return detail::fill_member(self, m, static_cast<T*>(obj)->*member_from<M T::*>(self.member));
  };
  return a;
}

// A positional argument bound to `member`; required unless the member is optional, a list
// or given a default text.
template <class T, class M>
Arg<T> pos(std::string id, M T::*member) {
  using S = detail::Shape<M>;
  Arg<T> a = opt(std::move(id), member);
  a.d.long_name.clear();
  a.d.action = Action::set;
  a.d.multiple = S::list;
  a.d.required = !S::optional && !S::list;
  return a;
}

// One command whose arguments fill structure T.
template <class T>
class Command {
 public:
  explicit Command(std::string name) {
    d.name = std::move(name);
    d.fill = [](Matches& m, void* obj) -> Result<void> {
      const CommandDecl& c = *m.command;
      for (const ArgDecl& a : c.args) ZELK_TRY(a.fill_into(m, obj));
      return {};
    };
  }

  // Every builder has a twin for a temporary, so that a declaration written as one chain
  // (`return command<T>("name").about(...).arg(...);`) is moved out of the chain instead of
  // copied with all its arguments, in every process at start.
  template <std::size_t N>
  Command& about(const char (&v)[N]) & {
    d.about = DeclText::literal(v);
    return *this;
  }
  template <std::size_t N>
  Command&& about(const char (&v)[N]) && {
    return std::move(about(v));
  }
  Command& about(std::string v) & {
    d.about = DeclText::copy(std::move(v));
    return *this;
  }
  Command&& about(std::string v) && { return std::move(about(std::move(v))); }
  template <std::size_t N>
  Command& long_about(const char (&v)[N]) & {
    d.long_about = DeclText::literal(v);
    return *this;
  }
  template <std::size_t N>
  Command&& long_about(const char (&v)[N]) && {
    return std::move(long_about(v));
  }
  Command& long_about(std::string v) & {
    d.long_about = DeclText::copy(std::move(v));
    return *this;
  }
  Command&& long_about(std::string v) && { return std::move(long_about(std::move(v))); }
  template <std::size_t N>
  Command& after_help(const char (&v)[N]) & {
    d.after_help = DeclText::literal(v);
    return *this;
  }
  template <std::size_t N>
  Command&& after_help(const char (&v)[N]) && {
    return std::move(after_help(v));
  }
  Command& after_help(std::string v) & {
    d.after_help = DeclText::copy(std::move(v));
    return *this;
  }
  Command&& after_help(std::string v) && { return std::move(after_help(std::move(v))); }
  Command& hidden(bool h = true) & {
    d.hidden = h;
    return *this;
  }
  Command&& hidden(bool h = true) && { return std::move(hidden(h)); }
  Command& alias(std::string v) & {
    d.visible_aliases.push_back(std::move(v));
    return *this;
  }
  Command&& alias(std::string v) && { return std::move(alias(std::move(v))); }
  Command& hidden_alias(std::string v) & {
    d.hidden_aliases.push_back(std::move(v));
    return *this;
  }
  Command&& hidden_alias(std::string v) && { return std::move(hidden_alias(std::move(v))); }
  Command& subcommand_required(bool r = true) & {
    d.subcommand_required = r;
    return *this;
  }
  Command&& subcommand_required(bool r = true) && { return std::move(subcommand_required(r)); }
  Command& no_help_flag() & {
    d.help_flag = false;
    return *this;
  }
  Command&& no_help_flag() && { return std::move(no_help_flag()); }
  Command& version(std::string v) & {
    d.version = std::move(v);
    return *this;
  }
  Command&& version(std::string v) && { return std::move(version(std::move(v))); }

  // An argument bound to a member of T (or of a base of T).
  template <class S>
  Command& arg(Arg<S> a) & {
    static_assert(std::is_base_of_v<S, T>, "the argument belongs to another structure");
    if (a.d.required && a.d.default_text) a.d.required = false;
    if constexpr (!std::is_same_v<S, T>) {
      a.d.to_base = [](void* obj) -> void* { return static_cast<S*>(static_cast<T*>(obj)); };
    }
    d.args.push_back(std::move(a.d));
    return *this;
  }
  template <class S>
  Command&& arg(Arg<S> a) && {
    return std::move(arg(std::move(a)));
  }

  // A subcommand whose structure C becomes the value of `member`: a std::variant holding C
  // (the subcommand is then required by the filler) or a std::optional of one (absent when
  // no subcommand is given).
  template <class V, class C>
  Command& subcommand(V T::*member, Command<C> child) & {
    child.d.place_member = member_bytes(member);
    child.d.place = [](Matches& m, void* parent) -> Result<void> {
      C value{};
      ZELK_TRY(m.command->fill(m, &value));
      static_cast<T*>(parent)->*member_from<V T::*>(m.command->place_member) = std::move(value);
      return {};
    };
    d.subcommands.push_back(std::move(child.d));
    if (!sub_bound_) {
      sub_bound_ = true;
      constexpr bool optional_member = detail::Shape<V>::optional;
      d.fill = [](Matches& m, void* obj) -> Result<void> {
        const CommandDecl& c = *m.command;
        for (const ArgDecl& a : c.args) ZELK_TRY(a.fill_into(m, obj));
        if (!m.subcommand) {
          if (optional_member) return {};
          return Error("a subcommand is required but one was not provided", Errc::not_found);
        }
        Matches& sub = *m.subcommand;
        if (!sub.command || !sub.command->place)
          return Error("the subcommand wasn't recognized", Errc::unsupported);
        return sub.command->place(sub, obj);
      };
    }
    return *this;
  }
  template <class V, class C>
  Command&& subcommand(V T::*member, Command<C> child) && {
    return std::move(subcommand(member, std::move(child)));
  }

  CommandDecl d;

 private:
  bool sub_bound_ = false;
};

template <class T>
Command<T> command(std::string name) {
  return Command<T>(std::move(name));
}

}  // namespace zelk::cli::parser
