/*
 * Keeps named agents per folder in a JSON file and runs the agents of a bundle file as child
 * processes. The run function picks a handler by the command's type. Adding and removing hand a
 * callback to change_agents, which locks the file, loads the map, applies the callback and saves
 * the result; listing and showing load and print, and clearing deletes the file. The bundle
 * handler leaves the catalogue alone: it parses its own line format, starts this same executable
 * for the items it can use, then waits for a signal and kills the children.
 */
#include "cli/cmds/agents.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/auto_update/auto_update.h"
#include "cli/caps_store_file.h"
#include "cli/std_streams.h"
#include "codec/codec.h"
#include "core/datetime.h"
#include "core/files.h"
#include "core/process.h"
#include "identity/zelk_dir.h"

namespace zelk::cli::cmds::agents {

namespace fs = std::filesystem;
using codec::field;
using nlohmann::json;

// The quoted names are the keys in the JSON file, so changing one makes existing files read
// differently. The two or_default fields may be absent from an entry; an empty taskExamples is
// also left out when writing.
ZELK_DEFINE_STRUCT(AgentEntry, "AgentEntry", field("name", &AgentEntry::name),
                   field("description", &AgentEntry::description),
                   field("shortDescription", &AgentEntry::short_description).or_default(),
                   field("taskExamples", &AgentEntry::task_examples).or_default().skip_empty(),
                   field("registeredAt", &AgentEntry::registered_at));

namespace {

fs::path agents_path() {
  return identity::zelk_dir() / "agents.json";
}

// The map in the text, or none when it does not read as one.
std::optional<AgentsMap> parse_map(std::string_view text) {
  // The false argument turns exceptions off: bad JSON comes back as a discarded value, which the
  // next line tests.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  AgentsMap map;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    auto list = codec::from_value<std::vector<AgentEntry>>(it.value());
    // One list that does not decode rejects the whole map. Skipping it instead would let
    // change_agents save a map without that folder and so lose its entries.
    if (!list) return std::nullopt;
    map[it.key()] = std::move(*list);
  }
  return map;
}

// Tells three cases apart: no file (exists false, parses true, empty map), a readable map, and a
// file that is there but is not the map (parses false). change_agents refuses to write in the last
// case.
struct Loaded {
  AgentsMap map;
  bool exists = false;
  bool parses = true;
};

Result<Loaded> load_agents() {
  Loaded out;
  std::error_code ec;
  if (!fs::exists(agents_path(), ec)) return out;
  out.exists = true;
  auto text = read_file(agents_path());
  // A file that cannot be read is an error for the caller, unlike one that reads but does not
  // parse, which is reported through the parses flag.
  if (!text) return text.error();
  auto map = parse_map(*text);
  if (map)
    out.map = std::move(*map);
  else
    out.parses = false;
  return out;
}

std::string render_map(const AgentsMap& map) {
  json doc = json::object();
  for (const auto& [dir, list] : map) doc[dir] = codec::to_value(list);
  return doc.dump(2) + "\n";
}

// Load, change and save under the file's lock. A file that exists but is not the agents map
// (the other layout of agents.json, or damage) is never written over.
Result<void> change_agents(const std::function<Result<bool>(AgentsMap&)>& change) {
  const fs::path path = agents_path();
  // The lock comes before the load and is held until return. Loading first would let two commands
  // start from the same map, and the later save would drop the earlier one's change.
  auto lock = store_file::FileLock::acquire(path);
  if (!lock) return std::move(lock).error().context("lock " + path.string());
  auto loaded = load_agents();
  if (!loaded) return loaded.error();
  if (!loaded->parses)
    return Error(path.string() +
                 " does not parse as the agents map; not writing over it (move it aside first)");
  // The callback has three outcomes: an error stops with nothing written, false means nothing
  // changed and skips the write, and true saves the map. Edits made before an error or false are
  // simply discarded with the loaded copy.
  auto changed = change(loaded->map);
  if (!changed) return changed.error();
  if (!*changed) return {};
  if (auto made = ensure_private_parent(path); !made) return made;
  return write_file_atomic(path, render_map(loaded->map)).context("write " + path.string());
}

// Trims outer whitespace, then all double quotes at the ends, then all single quotes. The order
// matters for nested quotes: "'a'" becomes a, while '"a"' keeps its inner double quotes. Spaces
// inside the quotes stay.
std::string strip_quotes(std::string_view v) {
  v = zelk::agent::trim_unicode(v);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  return std::string(v);
}

Result<void> list_agents() {
  auto loaded = load_agents();
  if (!loaded) return loaded.error();
  if (loaded->map.empty()) {
    std::printf("(agents.json is empty)\n");
    return {};
  }
  // Folders come out in sorted order because the map is ordered; agents keep the order they were
  // added in. The full description stands in when an entry has no short one.
  for (const auto& [dir, list] : loaded->map) {
    std::printf("== %s (%zu agent) ==\n", dir.c_str(), list.size());
    for (const auto& e : list)
      std::printf("  - %s : %s\n", e.name.c_str(),
                  e.short_description.value_or(e.description).c_str());
  }
  return {};
}

Result<void> show_agents(const zelk::cmds::AgentsShow& a) {
  auto dir = dir_or_current(a.cwd);
  if (!dir) return dir.error();
  auto loaded = load_agents();
  if (!loaded) return loaded.error();
  // Uses find rather than the index operator, which would insert an empty list for an unknown
  // folder. A folder stored with an empty list is reported like one that is not stored.
  auto it = loaded->map.find(*dir);
  if (it == loaded->map.end() || it->second.empty()) {
    std::printf("(no agent configured for %s)\n", dir->c_str());
    return {};
  }
  for (const auto& e : it->second) {
    std::printf("name        : %s\n", e.name.c_str());
    std::printf("description : %s\n", e.description.c_str());
    if (e.short_description) std::printf("short       : %s\n", e.short_description->c_str());
    if (!e.task_examples.empty()) {
      std::printf("examples    :\n");
      for (const auto& x : e.task_examples) std::printf("  - %s\n", x.c_str());
    }
    std::printf("registeredAt: %s\n", e.registered_at.c_str());
    std::printf("---\n");
  }
  return {};
}

Result<void> add_agent(const zelk::cmds::AgentsAdd& a) {
  auto dir = dir_or_current(a.cwd);
  if (!dir) return dir.error();
  AgentEntry entry{a.name, a.description, a.short_, {}, format_rfc3339(now_utc(), true)};
  // The duplicate check runs inside the callback, so it sees the map as loaded under the lock.
  // Checking beforehand would let two commands add the same name.
  auto done = change_agents([&](AgentsMap& map) -> Result<bool> {
    // Creates the list when the folder is new. Names must be unique within one folder only; two
    // folders may each have an agent of the same name.
    auto& list = map[*dir];
    for (const auto& e : list)
      if (e.name == a.name) return Error("agent " + a.name + " already exists in " + *dir);
    list.push_back(entry);
    return true;
  });
  if (!done) return done;
  std::printf("✅ added agent %s to %s\n", a.name.c_str(), dir->c_str());
  return {};
}

Result<void> remove_agent(const zelk::cmds::AgentsRemove& a) {
  auto dir = dir_or_current(a.cwd);
  if (!dir) return dir.error();
  // Carries the reason out of the callback, whose false result cannot tell an unknown folder from
  // an unknown name. The starting value covers the early return for a missing folder.
  enum class Outcome { no_dir, not_found, removed } outcome = Outcome::no_dir;
  auto done = change_agents([&](AgentsMap& map) -> Result<bool> {
    auto it = map.find(*dir);
    if (it == map.end()) return false;
    const std::size_t before = it->second.size();
    remove_named(it->second, a.name);
    if (it->second.size() == before) {
      outcome = Outcome::not_found;
      return false;
    }
    // A folder that loses its last agent is dropped from the map, so no heading with zero agents
    // is left behind in the listing.
    if (it->second.empty()) map.erase(it);
    outcome = Outcome::removed;
    return true;
  });
  if (!done) return done;
  if (outcome == Outcome::no_dir)
    std::printf("(no agent configured for %s)\n", dir->c_str());
  else if (outcome == Outcome::not_found)
    std::printf("not found: %s\n", a.name.c_str());
  else
    std::printf("✅ removed\n");
  return {};
}

Result<void> clear_agents(const zelk::cmds::AgentsClear& a) {
  const fs::path path = agents_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    std::printf("(agents.json doesn't exist; nothing to clear)\n");
    return {};
  }
  if (!a.yes) {
    std::printf("Confirm delete %s? [y/N]: ", path.c_str());
    // The prompt has no newline, so without a flush it could stay in the buffer while the program
    // waits for input.
    std::fflush(stdout);
    std::string line;
    // End of input leaves the line empty, which counts as a no. Only y or yes, in either case and
    // with surrounding spaces allowed, goes on to delete.
    std::getline(zelk::cli::in_stream(), line);
    if (zelk::cli::in_stream().bad()) return Error("read stdin");
    const std::string answer = zelk::agent::ascii_lower(zelk::agent::trim_unicode(line));
    if (answer != "y" && answer != "yes") {
      std::printf("Cancelled.\n");
      return {};
    }
  }
  // The remove call returns false with no error code when the file has vanished since the check
  // above; that counts as success.
  if (!fs::remove(path, ec) && ec) return Error(ec.message());
  std::printf("✓ removed %s\n", path.c_str());
  return {};
}

Result<void> run_bundle(const zelk::cmds::AgentsBundle& a) {
  std::error_code ec;
  // Resolves symlinks, so relative SOUL paths start from the folder of the real bundle file and
  // not from that of a link to it.
  const fs::path canonical = fs::canonical(a.bundle_file, ec);
  if (ec) return Error("bundle file not found: " + a.bundle_file);
  const fs::path base = canonical.parent_path();
  auto text = read_file(canonical);
  if (!text) return text.error();
  const Bundle bundle = parse_bundle(*text);
  std::size_t enabled = 0;
  for (const auto& item : bundle.agents) enabled += item.enabled ? 1 : 0;
  if (enabled == 0) {
    std::printf("[bundle] no enabled agents (out of %zu total)\n", bundle.agents.size());
    return {};
  }
  std::printf("[bundle] %zu / %zu agent enabled\n", enabled, bundle.agents.size());
  if (bundle.defaults.sandbox || bundle.defaults.reasoning)
    std::printf("[bundle] defaults: sandbox=%s reasoning=%s\n",
                bundle.defaults.sandbox.value_or("(none)").c_str(),
                bundle.defaults.reasoning.value_or("(none)").c_str());
  // Pushes out the buffered stdout lines before the start messages, which go to stderr, so the two
  // appear in order.
  std::fflush(stdout);
  const fs::path self = auto_update::own_executable();
  if (self.empty()) return Error("find the running executable: /proc/self/exe cannot be read");
  // The bundle's defaults reach the children as environment variables. A default that is not set
  // adds no pair, and with no pairs at all the spawn options keep their own environment setting.
  std::vector<std::pair<std::string, std::string>> extra;
  if (bundle.defaults.sandbox) extra.emplace_back("ZELK_DEFAULT_SANDBOX", *bundle.defaults.sandbox);
  if (bundle.defaults.reasoning)
    extra.emplace_back("ZELK_DEFAULT_REASONING", *bundle.defaults.reasoning);
  // Ctrl-C is waited for below; block it now so that it cannot end this process before the
  // children are killed (children start with a clear signal mask).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // SIGTERM is handled like Ctrl-C. Either signal arriving while children are still being started
  // stays pending, and the wait below then returns at once.
  sigaddset(&set, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  std::vector<core::process::Process> children;
  for (const auto& item : bundle.agents) {
    if (!item.enabled || !item.file) continue;
    // With the bundle at /srv/b/team.yaml, souls/a.md becomes /srv/b/souls/a.md, while a path
    // starting with a slash is used unchanged.
    const fs::path soul = item.file->starts_with("/") ? fs::path(*item.file) : base / *item.file;
    std::error_code st;
    (void)fs::status(soul, st);
    if (st) {
      std::fprintf(stderr, "[bundle] ⚠ skip: SOUL not found %s\n", soul.c_str());
      continue;
    }
    std::fprintf(stderr, "[bundle] ▶ spawn zelk soul %s\n", soul.c_str());
    core::process::SpawnOptions opts;
    opts.program = self.string();
    opts.args = {"soul", soul.string()};
    // Children get no input, so they cannot compete with each other for the terminal.
    opts.in = core::process::Stdio::null;
    if (!extra.empty()) opts.env = core::process::inherited_env_with(extra);
    auto child = core::process::Process::spawn(opts);
    // A failed start ends the command; the children started so far go with it (dropping
    // their handles kills them) rather than running on with nobody to stop them.
    if (!child) return child.error().context("spawn zelk soul " + soul.string());
    children.push_back(std::move(*child));
  }
  std::fprintf(stderr, "[bundle] %zu subprocess(es) started; Ctrl-C to exit (kills children too)\n",
               children.size());
  int sig = 0;
  // Waits on the same set that was blocked above, as sigwait requires. A child that ends by itself
  // does not end this wait.
  if (::sigwait(&set, &sig) != 0) return Error("wait for Ctrl-C");
  std::fprintf(stderr, "\n[bundle] Ctrl-C received; killing subprocesses...\n");
  for (auto& c : children) (void)c.signal(SIGKILL);
  // Dropping the handles reaps what was killed.
  children.clear();
  return {};
}

}  // namespace

// A given folder is returned exactly as typed, neither resolved nor checked for existence, and
// becomes the key in the map.
Result<std::string> dir_or_current(const std::optional<std::string>& dir) {
  if (dir) return *dir;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return Error(ec.message());
  return cwd.string();
}

void remove_named(std::vector<AgentEntry>& entries, std::string_view name) {
  std::erase_if(entries, [&](const AgentEntry& e) { return e.name == name; });
}

// Splits at the first colon, so a value may contain more of them. For the text file: "a.md" the
// item's file becomes a.md. Unknown keys and lines without a colon are ignored, a repeated key
// overwrites the earlier value, and enabled is on for exactly true and off for anything else.
void parse_bundle_line(BundleAgent& item, std::string_view text) {
  text = zelk::agent::trim_unicode(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return;
  const std::string key(zelk::agent::trim_unicode(text.substr(0, colon)));
  const std::string value = strip_quotes(text.substr(colon + 1));
  if (key == "file")
    item.file = value;
  else if (key == "enabled")
    item.enabled = value == "true";
}

// Walks the text line by line with two pieces of state: the section named by the last unindented
// line, and whether an item has been opened in it. Indented lines are read according to that
// state; those that do not fit are skipped.
Bundle parse_bundle(std::string_view text) {
  Bundle b;
  enum class Section { none, agents, defaults } section = Section::none;
  bool in_item = false;  // the indented lines describe b.agents.back()
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Moving one past the end after the last line is what stops the loop, whose condition still
    // admits a position equal to the size.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    // An unindented line always starts a new section and closes the open item; an unknown heading
    // makes the lines under it ignored. Items must therefore be indented below agents.
    if (line.front() != ' ' && line.front() != '\t') {
      in_item = false;
      const std::string_view t = zelk::agent::trim_unicode(line);
      section = t.starts_with("agents:")     ? Section::agents
                : t.starts_with("defaults:") ? Section::defaults
                                             : Section::none;
      continue;
    }
    const std::string_view body = line.substr(first);
    if (section == Section::defaults) {
      const auto colon = body.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string key(zelk::agent::trim_unicode(body.substr(0, colon)));
      const std::string value = strip_quotes(body.substr(colon + 1));
      // An empty default stays unset, so it is neither printed nor passed to the children.
      if (value.empty()) continue;
      if (key == "sandbox") b.defaults.sandbox = value;
      if (key == "reasoning") b.defaults.reasoning = value;
    } else if (section == Section::agents) {
      if (body.starts_with("- ")) {
        // A dash opens a new item, and the rest of its line is already the first key. With "-
        // file: a.md" followed by "enabled: true", the second line fills the same item. Lines
        // before the first dash have no item to go to, which the flag guards against.
        in_item = true;
        parse_bundle_line(b.agents.emplace_back(), body.substr(2));
      } else if (in_item) {
        parse_bundle_line(b.agents.back(), body);
      }
    }
  }
  return b;
}

// Visit has one overload per command type, so a new type added to the variant does not compile
// until it gets a handler here.
Result<void> run(const zelk::cmds::AgentsCommand& command) {
  struct Visit {
    Result<void> operator()(const zelk::cmds::AgentsList&) { return list_agents(); }
    Result<void> operator()(const zelk::cmds::AgentsShow& a) { return show_agents(a); }
    Result<void> operator()(const zelk::cmds::AgentsAdd& a) { return add_agent(a); }
    Result<void> operator()(const zelk::cmds::AgentsRemove& a) { return remove_agent(a); }
    Result<void> operator()(const zelk::cmds::AgentsClear& a) { return clear_agents(a); }
    Result<void> operator()(const zelk::cmds::AgentsBundle& a) { return run_bundle(a); }
  };
  return std::visit(Visit{}, command);
}

}  // namespace zelk::cli::cmds::agents
