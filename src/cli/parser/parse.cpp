/*
 * Reads the words of a command line against a tree of declarations and gives back either raw
 * values per command or a ready-to-print failure. An engine walks the words once, left to right,
 * with a stack that has one level per command chosen so far; a word can supply a value, open a
 * deeper level or end the parse with a report. After the last word it applies environment
 * fallbacks, then checks conflicts, required arguments and a missing subcommand. The resulting
 * matches go to the filler, which moves the values into the caller's structure. Usage and help
 * texts are rendered from the same declarations.
 */
#include "cli/parser/parse.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "codec/text_forms.h"

namespace zelk::cli::parser {

namespace {

// A word as text for a report: invalid UTF-8 sequences become U+FFFD.
std::string lossy(std::string_view s) {
  if (codec::is_valid_utf8(s)) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 0x6, so two bytes. A stray
    // continuation byte gives 0 and goes to the replacement branch.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    // The bounds test comes first, since substr would silently shorten a sequence cut off at the
    // end of the word.
    if (len && i + len <= s.size() && codec::is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken lead byte is kept:
      // "a", 0xFF, "b" becomes "a", U+FFFD, "b".
      ++i;
    }
  }
  return out;
}

// The name of an argument as reports and help show it: "<FILE>..." for a positional list, "--port
// <PORT>" for an option with a value, "-x" for a flag that has only a letter.
std::string arg_display(const ArgDecl& a) {
  if (a.positional()) {
    std::string v = "<" + a.value_name + ">";
    if (a.multiple || a.action == Action::trailing) v += "...";
    return v;
  }
  std::string s = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
  if (a.takes_value()) s += " <" + a.value_name + ">";
  return s;
}

std::string path_name(std::span<const CommandDecl* const> path) {
  std::string s;
  for (const CommandDecl* c : path) s += (s.empty() ? "" : " ") + c->name;
  return s;
}

// One command without the help flag turns help off for itself and for everything below it, so the
// whole path is searched.
bool help_enabled(std::span<const CommandDecl* const> path) {
  for (const CommandDecl* c : path)
    if (!c->help_flag) return false;
  return true;
}

// Checks one value against its argument's kind; the error text, or nothing when it fits.
std::optional<std::pair<ErrorKind, std::string>> check_value(const ArgDecl& a, std::string_view v) {
  // Numbers and choices are checked here too, so only path values can reach the matches with
  // invalid UTF-8.
  if (a.kind != Kind::path && !codec::is_valid_utf8(v))
    return std::pair{ErrorKind::invalid_utf8,
                     std::string("invalid UTF-8 was detected in one or more arguments")};
  auto invalid = [&](std::string why) {
    return std::pair{ErrorKind::invalid_value,
                     "invalid value '" + lossy(v) + "' for '" + arg_display(a) + "': " + why};
  };
  switch (a.kind) {
    case Kind::port:
    case Kind::u32:
    case Kind::u64:
    case Kind::count: {
      // count shares the 64-bit limit of u64.
      std::uint64_t max = a.kind == Kind::port  ? 65535
                          : a.kind == Kind::u32 ? 4294967295ull
                                                : ~std::uint64_t{0};
      auto r = detail::read_unsigned(v, max);
      if (!r) {
        // This depends on the wording of read_unsigned's error. With that prefix, a port of 65536
        // is reported as "65536 is not in 0..=65535"; other errors keep their own text.
        if (a.kind == Kind::port && r.error().message().starts_with("number too large"))
          return invalid(std::string(v) + " is not in 0..=65535");
        return invalid(r.error().message());
      }
      return std::nullopt;
    }
    case Kind::f32: {
      auto r = detail::read_f32(v);
      if (!r) return invalid(r.error().message());
      return std::nullopt;
    }
    case Kind::one_of:
    case Kind::value_enum: {
      // Names are compared exactly, including case, as parse_value does when the member is filled.
      for (const std::string& c : a.choices)
        if (c == v) return std::nullopt;
      std::string names;
      for (const std::string& c : a.choices) names += (names.empty() ? "" : ", ") + c;
      return std::pair{ErrorKind::invalid_value, "invalid value '" + lossy(v) + "' for '" +
                                                     arg_display(a) +
                                                     "'\n  [possible values: " + names + "]"};
    }
    // Text and path values have no further form to check.
    default:
      return std::nullopt;
  }
}

// The parse state of one command on the chosen path. `matches` points into the result tree, whose
// nodes stay in place because a subcommand is held by unique_ptr and the root is a member of the
// engine.
struct Level {
  const CommandDecl* decl;
  Matches* matches;
  std::string typed;  // the word that chose this command (empty for the root)
  // Index among the positional arguments in declaration order. A positional list does not advance
  // it, so the list keeps receiving later words.
  size_t next_positional = 0;
  // Once set, the remaining words go unread into the trailing list, "--" and "--help" included.
  bool trailing = false;
  // Lets finish tell a bare command, which gets its help, from one that was given options or words
  // but no subcommand.
  bool any_word = false;
  // After a positional value, plain words are no longer tried as subcommand names.
  bool took_positional = false;
  std::set<std::string> given;  // ids given on the command line (not defaults or env)
};

// Holds one parse. The first level points at the engine's own root_, so an engine must not be
// copied or moved while parsing, and it serves for a single run.
class Engine {
 public:
  Engine(const CommandDecl& root, std::span<const std::string> words) : words_(words) {
    root_.command = &root;
    levels_.push_back({&root, &root_});
  }

  // Ends because step either returns a failure or moves i_ forward by at least one word.
  std::variant<Matches, Failure> run() {
    while (i_ < words_.size()) {
      if (auto f = step()) return std::move(*f);
    }
    if (auto f = finish()) return std::move(*f);
    return std::move(root_);
  }

 private:
  std::vector<const CommandDecl*> path() const {
    std::vector<const CommandDecl*> p;
    for (const Level& l : levels_) p.push_back(l.decl);
    return p;
  }

  // Builds the report from the levels as they stand now: usage describes the deepest one, and
  // command_words holds the words as typed, so an alias is not replaced by the command's name.
  Failure report(ErrorKind kind, std::string message) const {
    Failure f;
    f.kind = kind;
    f.message = message;
    for (const Level& l : levels_)
      if (!l.typed.empty()) f.command_words.push_back(l.typed);
    auto p = path();
    f.output = "error: " + message + "\n\n" + render_usage(p) + "\n";
    if (help_enabled(p)) f.output += "\nFor more information, try '--help'.\n";
    return f;
  }

  Failure help(bool long_help, std::span<const CommandDecl* const> p) const {
    Failure f;
    f.kind = ErrorKind::display_help;
    f.output = render_help(p, long_help);
    return f;
  }

  // Walks the declarations to the positional whose turn it is; null when they are all used up or
  // there are none.
  const ArgDecl* next_positional_decl(const Level& l) const {
    size_t idx = 0;
    for (const ArgDecl& a : l.decl->args) {
      if (!a.positional()) continue;
      if (idx == l.next_positional) return &a;
      ++idx;
    }
    return nullptr;
  }

  // Finds an option by long name (or short letter) in the current command, then among the
  // global options of the commands above it; returns the argument and the level it fills.
  std::pair<const ArgDecl*, Level*> find_option(std::string_view long_name, char short_name) {
    auto match = [&](const ArgDecl& a) {
      if (a.positional()) return false;
      // A non-zero letter decides alone; long_name is then ignored.
      if (short_name) return a.short_name == short_name;
      if (!a.long_name.empty() && a.long_name == long_name) return true;
      for (const std::string& h : a.hidden_aliases)
        if (h == long_name) return true;
      return false;
    };
    Level& cur = levels_.back();
    // The command's own options come first, so they hide a global option of the same name from
    // above.
    for (const ArgDecl& a : cur.decl->args)
      if (match(a)) return {&a, &cur};
    // Goes from the parent up to the root: with three levels k takes the values 1 and 0, and the
    // nearest command wins. With only the root the loop does not run.
    for (size_t k = levels_.size() - 1; k-- > 0;)
      for (const ArgDecl& a : levels_[k].decl->args)
        if (a.global && match(a)) return {&a, &levels_[k]};
    return {nullptr, nullptr};
  }

  // Stores one occurrence at the level that owns the argument, which for a global option may be
  // above the current command. Only single-value arguments and flags are refused a second time;
  // lists collect.
  std::optional<Failure> record(const ArgDecl& a, Level& level, std::string value) {
    if (level.given.count(a.id) && a.action != Action::append && !a.multiple &&
        a.action != Action::trailing)
      return report(ErrorKind::repeated_argument,
                    "the argument '" + arg_display(a) + "' cannot be used multiple times");
    if (a.takes_value()) {
      if (auto bad = check_value(a, value)) return report(bad->first, bad->second);
    }
    // `given` and `values` change together and only after the check, since the later conflict and
    // required checks look at `given` alone.
    level.given.insert(a.id);
    level.matches->values[a.id].push_back(std::move(value));
    return std::nullopt;
  }

  // A word beginning with a hyphen that no option of the command takes: the first value of a
  // trailing list when one is next, else an unexpected argument.
  std::optional<Failure> unknown_option(const std::string& w) {
    // i_ must still be at this word, because it is consumed here when a trailing list takes it.
    // The word is then stored whole, hyphens and any "=value" included.
    Level& cur = levels_.back();
    const ArgDecl* p = next_positional_decl(cur);
    if (p && p->action == Action::trailing) {
      cur.trailing = true;
      ++i_;
      return record(*p, cur, w);
    }
    Failure f = report(ErrorKind::unknown_argument, "unexpected argument '" + lossy(w) + "' found");
    // Only the option's name: what follows '=' (or the letter of a short option) is a value,
    // possibly a secret.
    f.unrecognised.push_back(w.starts_with("--") ? w.substr(0, w.find('=')) : w.substr(0, 2));
    return f;
  }

  // The value of an option that takes one: after '=', the rest of a short cluster, or the
  // next word, which must not look like an option ("-1" is read as an option, not a value).
  std::optional<Failure> take_value(const ArgDecl& a, Level& level,
                                    std::optional<std::string> inline_value) {
    // The caller has already moved i_ past the option. An inline value may be empty: "--name="
    // gives an empty string and does not take the next word.
    if (inline_value) return record(a, level, std::move(*inline_value));
    if (i_ < words_.size()) {
      const std::string& next = words_[i_];
      // A lone "-" and an empty word are accepted as values; "--" is not.
      if (!(next.size() > 1 && next[0] == '-')) {
        ++i_;
        return record(a, level, next);
      }
    }
    return report(ErrorKind::missing_value,
                  "a value is required for '" + arg_display(a) + "' but none was supplied");
  }

  // Handles the word at i_. The order of the tests matters: a trailing list comes before
  // everything, then "--", long options, short clusters and last plain words.
  std::optional<Failure> step() {
    Level& cur = levels_.back();
    const std::string& w = words_[i_];
    auto p = path();
    if (cur.trailing) {
      ++i_;
      // The declaration is there, because next_positional is not advanced when a trailing list
      // starts.
      return record(*next_positional_decl(cur), cur, w);
    }
    // Only the first "--" is dropped; a second one is an ordinary positional value. From here on
    // no subcommand can be chosen either.
    if (!only_positional_ && w == "--") {
      ++i_;
      only_positional_ = true;
      cur.any_word = true;
      return std::nullopt;
    }
    if (!only_positional_ && w.size() > 2 && w.starts_with("--")) {
      cur.any_word = true;
      std::string name = w.substr(2);
      std::optional<std::string> inline_value;
      // Splits at the first "=" only, so "--set=a=b" has the name "set" and the value "a=b".
      if (auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
      if (!codec::is_valid_utf8(name))
        return report(ErrorKind::invalid_utf8,
                      "invalid UTF-8 was detected in one or more arguments");
      // Help and version end the parse at once: later words are not looked at and required
      // arguments are not checked. They also win over a declared option of the same name.
      if (name == "help" && help_enabled(p)) return help(true, p);
      if (name == "version" && levels_.size() == 1 && !cur.decl->version.empty()) return version();
      auto [a, level] = find_option(name, 0);
      if (!a) return unknown_option(w);
      ++i_;
      if (!a->takes_value()) {
        // A flag takes no value, so "--flag=true" is refused as well.
        if (inline_value)
          return report(ErrorKind::invalid_value, "unexpected value '" + lossy(*inline_value) +
                                                      "' for '--" + name +
                                                      "' found; no more were expected");
        return record(*a, *level, "true");
      }
      return take_value(*a, *level, std::move(inline_value));
    }
    // A lone "-" is not an option and falls through to the plain words.
    if (!only_positional_ && w.size() > 1 && w[0] == '-') {
      cur.any_word = true;
      // A cluster of short options: flags, the last one may take the rest as its value.
      for (size_t j = 1; j < w.size(); ++j) {
        char c = w[j];
        if (c == 'h' && help_enabled(p)) return help(false, p);
        if (c == 'V' && levels_.size() == 1 && !cur.decl->version.empty()) return version();
        auto [a, level] = find_option({}, c);
        if (!a) {
          // Only a word whose first letter is unknown may start a trailing list. Further in,
          // earlier flags of the cluster are already recorded, so the report names the one bad
          // letter.
          if (j == 1) return unknown_option(w);
          Failure f = report(ErrorKind::unknown_argument,
                             "unexpected argument '-" + lossy(std::string(1, c)) + "' found");
          f.unrecognised.push_back(std::string("-") + c);
          return f;
        }
        if (!a->takes_value()) {
          if (auto f = record(*a, *level, "true")) return f;
          // i_ stays on this word until the whole cluster is read.
          continue;
        }
        std::optional<std::string> rest;
        // One "=" after the letter is dropped: "-p80" and "-p=80" both give "80". If the letter
        // ends the word, `rest` stays unset and take_value turns to the next word.
        if (j + 1 < w.size()) rest = w.substr(w[j + 1] == '=' ? j + 2 : j + 1);
        ++i_;
        return take_value(*a, *level, std::move(rest));
      }
      ++i_;
      return std::nullopt;
    }
    // A plain word: a subcommand name, the `help` subcommand, or a positional value.
    cur.any_word = true;
    // Subcommand names are tried before positionals, so a positional value equal to a subcommand
    // name must come after "--" or after another positional value.
    if (!only_positional_ && !cur.decl->subcommands.empty() && !cur.took_positional) {
      // The word "help" is taken here before the lookup, so a declared subcommand of that name is
      // not reached by it.
      if (w == "help") return help_subcommand();
      if (const CommandDecl* sub = cur.decl->find_subcommand(w)) {
        ++i_;
        cur.matches->subcommand = std::make_unique<Matches>();
        cur.matches->subcommand->command = sub;
        // The new node must exist before the level that points at it. push_back may move the
        // levels, so `cur` must not be used after this line.
        levels_.push_back({sub, cur.matches->subcommand.get(), w});
        return std::nullopt;
      }
      // With no positional left, the word can only have been meant as a subcommand. Otherwise it
      // falls through and becomes a positional value.
      if (!next_positional_decl(cur)) {
        // The report below prints the word unchanged, so it must be valid UTF-8 first.
        if (!codec::is_valid_utf8(w))
          return report(ErrorKind::invalid_utf8,
                        "invalid UTF-8 was detected in one or more arguments");
        Failure f = report(ErrorKind::invalid_subcommand, "unrecognized subcommand '" + w + "'");
        f.unrecognised.push_back(w);
        return f;
      }
    }
    const ArgDecl* a = next_positional_decl(cur);
    if (!a) {
      // A value-like word no argument takes is not a command word: it stays out of the
      // fallback's query (it may be a secret typed in the wrong place).
      return report(ErrorKind::unknown_argument, "unexpected argument '" + lossy(w) + "' found");
    }
    ++i_;
    cur.took_positional = true;
    // Neither kind of list advances next_positional, so a positional declared after a list gets no
    // words.
    if (a->action == Action::trailing)
      cur.trailing = true;
    else if (!a->multiple)
      ++cur.next_positional;
    return record(*a, cur, w);
  }

  // Reads the root's level, since only the root's version is declared.
  Failure version() const {
    Failure f;
    f.kind = ErrorKind::display_version;
    f.output = levels_.front().decl->name + " " + levels_.front().decl->version + "\n";
    return f;
  }

  // `help [SUBCOMMAND]...`: the long help of the named command below the current one.
  Failure help_subcommand() {
    std::vector<const CommandDecl*> p = path();
    // Each further word must name a subcommand of the one before, so "help a b" shows the help of
    // b under a. With no further word it shows the current command's help.
    for (size_t k = i_ + 1; k < words_.size(); ++k) {
      const CommandDecl* sub = p.back()->find_subcommand(words_[k]);
      if (!sub) {
        Failure f = report(ErrorKind::invalid_subcommand,
                           "unrecognized subcommand '" + lossy(words_[k]) + "'");
        return f;
      }
      p.push_back(sub);
    }
    return help(true, p);
  }

  // Runs after the last word. Conflicts and required arguments are checked level by level from the
  // root, so the outermost problem is reported; the missing subcommand comes last.
  std::optional<Failure> finish() {
    // Environment fallbacks first, so that they count as given values for required checks.
    for (Level& l : levels_) {
      for (const ArgDecl& a : l.decl->args) {
        // A value from the command line wins, and the variable is then not read or checked.
        if (a.env.empty() || l.given.count(a.id)) continue;
        const char* v = std::getenv(a.env.c_str());
        // Only an unset variable is skipped; one set to an empty string is still a value and is
        // checked like the others.
        if (!v) continue;
        if (auto bad = check_value(a, v)) {
          // Report the variable by name only: its value may be a secret.
          return report(bad->first, "invalid value in environment variable " + a.env + " for '" +
                                        arg_display(a) + "'");
        }
        l.matches->values[a.id].push_back(v);
        l.given.insert(a.id);
      }
    }
    for (size_t k = 0; k < levels_.size(); ++k) {
      Level& l = levels_[k];
      for (const ArgDecl& a : l.decl->args) {
        if (!l.given.count(a.id)) continue;
        // Conflicts are looked up in the same level only, and it is enough for one of the two
        // arguments to name the other.
        for (const std::string& other : a.conflicts) {
          if (!l.given.count(other)) continue;
          const ArgDecl* o = l.decl->find_arg(other);
          std::string od = o ? arg_display(*o) : other;
          // Report the one written first as conflicting with the other.
          return report(ErrorKind::argument_conflict,
                        "the argument '" + od + "' cannot be used with '" + arg_display(a) + "'");
        }
      }
      std::string missing;
      // A default does not count as given, but Command::arg clears `required` when there is a
      // default text, so the two do not clash here.
      for (const ArgDecl& a : l.decl->args)
        if (a.required && !l.given.count(a.id)) missing += "\n  " + arg_display(a);
      if (!missing.empty()) {
        // Drops the deeper levels so that the usage and command words of the report belong to the
        // command that lacks the argument.
        levels_.resize(k + 1);
        return report(ErrorKind::missing_required,
                      "the following required arguments were not provided:" + missing);
      }
    }
    Level& last = levels_.back();
    // Only the deepest level can lack a subcommand; the ones above it have theirs.
    if (last.decl->subcommand_required && !last.matches->subcommand) {
      auto p = path();
      if (!last.any_word) {
        Failure f;
        // The output is the help text, yet this kind is not among those of to_stdout, so the exit
        // code is 2.
        f.kind = ErrorKind::missing_subcommand_help;
        f.message = "'" + path_name(p) + "' requires a subcommand but one was not provided";
        f.output = render_help(p, false);
        return f;
      }
      std::string names;
      for (const CommandDecl& c : last.decl->subcommands)
        if (!c.hidden) names += (names.empty() ? "" : ", ") + c.name;
      // "help" closes the list even when there is no visible subcommand, since step accepts that
      // word wherever subcommands are declared.
      return report(ErrorKind::missing_subcommand,
                    "'" + path_name(p) + "' requires a subcommand but one was not provided\n" +
                        "  [subcommands: " + names + (names.empty() ? "" : ", ") + "help]");
    }
    return std::nullopt;
  }

  std::span<const std::string> words_;
  // The next word to read.
  size_t i_ = 0;
  // Set by "--" and kept for the rest of the command line.
  bool only_positional_ = false;
  Matches root_;
  // From the root to the deepest chosen command; never empty, so back() and front() need no check.
  std::vector<Level> levels_;
};

// --- Help -----------------------------------------------------------------------------

std::string first_line(std::string_view s) {
  return std::string(s.substr(0, s.find('\n')));
}

// Each note starts with a space so that it can follow a help text directly.
std::string arg_notes(const ArgDecl& a) {
  std::string n;
  if (!a.env.empty()) n += " [env: " + a.env + "]";
  if (a.default_text) n += " [default: " + *a.default_text + "]";
  if (!a.choices.empty()) {
    std::string names;
    for (const std::string& c : a.choices) names += (names.empty() ? "" : ", ") + c;
    n += " [possible values: " + names + "]";
  }
  return n;
}

std::string help_text(const ArgDecl& a) {
  std::string t = std::string(a.help.view()) + arg_notes(a);
  // Without a help text the first note would start the column with its space, so that space is
  // removed.
  if (a.help.empty() && !t.empty()) t.erase(0, 1);
  return t;
}

// Two passes: the widest label sets the column, then rows are padded to it. With labels of 5 and 9
// bytes the first gets 9 - 5 + 2 = 6 spaces, and both texts start at column 13.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [l, r] : rows) width = std::max(width, l.size());
  for (const auto& [l, r] : rows) {
    out += "  " + l;
    // A row without text gets no padding, which avoids trailing spaces.
    if (!r.empty()) {
      out.append(width - l.size() + 2, ' ');
      // Continuation lines of a multi-line text stay in the text column.
      std::string indent(width + 4, ' ');
      for (char c : r) {
        out += c;
        if (c == '\n') out += indent;
      }
    }
    out += "\n";
  }
}

}  // namespace

// Parsing starts at words[0], so the program's own name must not be in the span. The result copies
// the values but points at the declarations, so `root` must outlive it.
std::variant<Matches, Failure> parse(const CommandDecl& root, std::span<const std::string> words) {
  return Engine(root, words).run();
}

// `matches` must come from parsing with this same `root`, and `object` must be the structure its
// command was declared for. The values are moved out, so the matches can be used only once.
std::optional<Failure> fill(const CommandDecl& root, Matches& matches, void* object) {
  auto r = root.fill(matches, object);
  if (r) return std::nullopt;
  const Error& e = r.error();
  Failure f;
  // The error code alone tells the cases apart: the filler set by Command::subcommand returns
  // not_found when no subcommand was chosen and unsupported when the chosen one cannot be placed.
  switch (e.code()) {
    case Errc::not_found:
      f.kind = ErrorKind::missing_subcommand;
      break;
    case Errc::unsupported:
      f.kind = ErrorKind::invalid_subcommand;
      break;
    case Errc::invalid_data:
      f.kind = ErrorKind::missing_required;
      break;
    default:
      // A value stored under another type than its member's: a fault of a declaration.
      std::fprintf(stderr, "%s\n", e.message().c_str());
      std::abort();
  }
  f.message = e.message();
  // A path of one entry: the usage shown is the root's, even if a nested command failed to fill.
  const CommandDecl* decls[] = {&root};
  f.output = "error: " + f.message + "\n\n" + render_usage(decls) + "\n";
  return f;
}

// The path must not be empty; its last entry is the command described.
std::string render_usage(std::span<const CommandDecl* const> path) {
  const CommandDecl& c = *path.back();
  std::string u = "Usage: " + path_name(path);
  // The built-in help and version flags count as options, so "[OPTIONS]" can appear for a command
  // that declares none.
  bool options = !c.version.empty() || help_enabled(path);
  for (const ArgDecl& a : c.args)
    if (!a.positional()) options = true;
  if (options) u += " [OPTIONS]";
  for (const ArgDecl& a : c.args) {
    if (!a.positional()) continue;
    bool list = a.multiple || a.action == Action::trailing;
    u += a.required ? " <" + a.value_name + ">" : " [" + a.value_name + "]";
    if (list) u += "...";
  }
  if (!c.subcommands.empty()) u += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return u;
}

std::string render_help(std::span<const CommandDecl* const> path, bool long_help) {
  const CommandDecl& c = *path.back();
  std::string out;
  // The long help falls back to the short description when there is no long one.
  const std::string_view about =
      long_help && !c.long_about.empty() ? c.long_about.view() : c.about.view();
  if (!about.empty()) out += std::string(about) + "\n\n";
  out += render_usage(path) + "\n";

  std::vector<std::pair<std::string, std::string>> rows;
  for (const CommandDecl& s : c.subcommands) {
    if (s.hidden) continue;
    // The command list shows one line per command, so only the first line of its description is
    // used.
    std::string text = first_line(s.about.view());
    if (!s.visible_aliases.empty()) {
      std::string al;
      for (const std::string& a : s.visible_aliases) al += (al.empty() ? "" : ", ") + a;
      text += (text.empty() ? "" : " ") + std::string("[aliases: ") + al + "]";
    }
    rows.emplace_back(s.name, text);
  }
  // The "help" row is added only beside visible commands, so a command whose subcommands are all
  // hidden shows no such section.
  if (!rows.empty()) {
    rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    out += "\nCommands:\n";
    append_rows(out, rows);
  }

  rows.clear();
  for (const ArgDecl& a : c.args)
    if (a.positional()) rows.emplace_back(arg_display(a), help_text(a));
  if (!rows.empty()) {
    out += "\nArguments:\n";
    append_rows(out, rows);
  }

  rows.clear();
  auto option_row = [&](const ArgDecl& a) {
    // Four spaces stand for "-x, ", so long names line up whether or not there is a letter.
    std::string l = a.short_name ? std::string("-") + a.short_name : "    ";
    if (!a.long_name.empty()) l += (a.short_name ? ", --" : "--") + a.long_name;
    if (a.takes_value()) l += " <" + a.value_name + ">";
    rows.emplace_back(l, help_text(a));
  };
  for (const ArgDecl& a : c.args)
    if (!a.positional()) option_row(a);
  // The last entry of the path is left out because its own options, global ones included, were
  // listed just above.
  for (size_t k = 0; k + 1 < path.size(); ++k)
    for (const ArgDecl& a : path[k]->args)
      if (a.global) option_row(a);
  if (help_enabled(path))
    rows.emplace_back("-h, --help", long_help ? "Print help (see a summary with '-h')"
                                              : "Print help (see more with '--help')");
  if (!c.version.empty()) rows.emplace_back("-V, --version", "Print version");
  if (!rows.empty()) {
    out += "\nOptions:\n";
    append_rows(out, rows);
  }
  if (long_help && !c.after_help.empty()) out += "\n" + std::string(c.after_help.view()) + "\n";
  return out;
}

}  // namespace zelk::cli::parser
