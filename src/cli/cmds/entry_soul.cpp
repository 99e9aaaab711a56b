// SOUL agent files: the souls folder, the templates, `/soul`, and registering a SOUL (after
// an editor, or a whole folder after a pre-flight check).
#include <algorithm>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/cmds/entry.h"
#include "cli/cmds/entry_internal.h"
#include "cli/cmds/llm_presets.h"
#include "cli/cmds/soul.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"

namespace zelk::cli::cmds::entry {

namespace fs = std::filesystem;
using detail::is_2xx;
using detail::say;
using detail::status_text;
using nlohmann::json;

namespace {

// soul_template() searches this text for "id: my-agent" and replaces it. If that line is reworded,
// the search finds nothing and new files keep the placeholder id. `/soul example` prints the text
// unchanged.
constexpr std::string_view kSoulTemplate =
    "---\nid: my-agent\nshort: \"One-line capability description (used for semantic search; be "
    "specific about what it does)\"\ndescription: \"Fuller description: what it can do, what it "
    "can't, typical input/output.\"\nllm: claude                # claude / codex / gemini / "
    "ollama:<model> / default:<cmd>\nvisibility: public         # public / friends / private / "
    "gated / unlisted\nsandbox: L3                # L0/L1/L2/L3; L3 = macOS sandbox-exec / Linux "
    "bubblewrap\n# allowedOwners:           # uncomment to restrict callers to these ownerIds\n#  "
    " - zelk1xxxx\n---\n\nYou are a ... (persona, scope, style, refusals).\n\nOn receiving "
    "input:\n1. ...\n2. ...\n\nIf the user asks for ..., reply \"Sorry, that's outside my "
    "scope.\"\n";

// The raw string begins with a line break, which leaves a blank line between the closing "---" of
// the front matter and the first heading. The id and llm are not inserted here but in
// agent_soul_template().
constexpr std::string_view kAgentBody = R"(
# Your role

You are a ...

# Style

- Tone: ...
- Length: ...
- Format: ...

# Available tools

The host LLM's built-ins (claude/codex's Bash/Edit/WebSearch, or Brindlex MCP):

- <tool 1>: what it is for
- <tool 2>: what it is for

# Skills (this cap's local skill pack + network delegation)

Your skills directory is in the environment variable `ZELK_SKILLS_DIR` (or `./skills/` in
your working directory). List it first and follow any skill that fits the request. The default
`zelk_call.md` skill teaches `zelk find` and `zelk call` for delegating to other agents on the
network. When neither a skill nor a network cap fits, say so.

# Tool-use rules

- Before sending messages, writing files or running commands, list your plan and act only
  after the user confirms.
- Refuse anything involving money, sensitive accounts or irreversible operations.

# What this agent does NOT do

- ...
- ...
- Anything else: reply "Sorry, I can't discuss that."

# Examples (optional)

User: ...
You: ...
)";

// Texts in place (no pointers to fix up at start, nothing built before main).
constexpr char kVisibilities[][9] = {"public", "friends", "private", "gated", "unlisted"};

// A SOUL id typed by the user must be one plain file name inside the souls folder.
bool soul_id_ok(const std::string& id) {
  // Names such as "../x" would otherwise lead to files outside the souls folder. The message is
  // printed here, so callers simply return ok. The check must come before the id is joined to a
  // path.
  if (core::is_plain_name(id)) return true;
  say("✗ invalid SOUL id `" + id + "`: use one plain name (no \"/\", not \".\" or \"..\")\n");
  return false;
}

// Shared by the single and the batch route, so both register at the same address with the same
// call settings.
Result<http::Response> post_soul(std::string_view base, const json& body) {
  return detail::send_json("POST", std::string(base) + "/capabilities/register", body.dump(),
                           std::nullopt, true);
}

// Builds the registration request. The id is passed separately because the caller has already
// chosen between the front matter and the file name. `description` is only a fallback for a SOUL
// without its own, and a missing short text becomes "soul " plus the id.
json soul_body(const soul::Soul& s, const std::string& id, const std::string& cmd,
               const std::string& description, const fs::path& path) {
  // An absent visibility is sent as null, not left out. The path goes through utf8_lossy() because
  // json::dump() throws on invalid UTF-8 and a file name may hold arbitrary bytes.
  return json{{"id", id},
              {"cmd", cmd},
              {"mode", "stdin-text"},
              {"output", "text-lines"},
              {"shortDescription", s.short_description.value_or("soul " + id)},
              {"description", s.description.value_or(description)},
              {"visibility", s.visibility ? json(*s.visibility) : json(nullptr)},
              {"allowedOwners", s.allowed_owners},
              {"soulPath", agent::utf8_lossy(path.string())}};
}

// A shallow test for the pre-flight pass: after "ollama:" or "default:" nothing more is examined.
// build_llm_command() can still refuse the value later, and the batch loop handles that.
bool llm_passes_check(const std::string& llm) {
  return llm_presets::find_preset(llm).has_value() || llm.starts_with("ollama:") ||
         llm.starts_with("default:");
}

}  // namespace

fs::path souls_dir() {
  return core::zelk_home() / "souls";
}

// Without a given id the Unix time is used, as in "agent-1700000000". The resolution is one
// second, so two calls within the same second produce the same name.
std::string default_soul_id(const std::optional<std::string>& id) {
  if (id) return *id;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return "agent-" + std::to_string(secs);
}

// `id_line` is the whole line, not just the id: passing "id: bot" swaps out the 12 characters of
// "id: my-agent". Only the first occurrence is replaced.
std::string soul_template(std::string_view id_line) {
  std::string text(kSoulTemplate);
  if (auto pos = text.find("id: my-agent"); pos != std::string::npos)
    text.replace(pos, 12, id_line);
  return text;
}

// Fills the id and llm into a front matter block and appends the fixed body. Its visibility starts
// at "friends", where kSoulTemplate has "public", since an agent may act through the owner's own
// tool accounts.
std::string agent_soul_template(std::string_view id, std::string_view llm) {
  std::string front =
      "---\nid: " + std::string(id) +
      "\nshort: \"One-line capability description (used for semantic search; be specific about "
      "what it does)\"\ndescription: \"Full description: what tools this agent uses, what tasks "
      "it completes, typical input/output.\"\nllm: " +
      std::string(llm) +
      "                # claude / codex / gemini / qwen / ollama:<model> / default:<cmd>\n"
      "visibility: friends       # public / friends / private / gated / unlisted\n"
      "                          # ⚠ default friends: agent mode is risky — callers can use your "
      "LLM\n"
      "                          #   to drive any tool account you've connected (chat apps, "
      "email, ...).\n"
      "sandbox: L3               # L0/L1/L2/L3; L3 = macOS sandbox-exec / Linux bubblewrap\n"
      "# allowedOwners:          # uncomment to restrict callers to these ownerIds\n"
      "#   - zelk1xxxx\n"
      "# requiresApproval: true  # strongly recommended: prompt for human approval per call\n"
      "---\n";
  return front + std::string(kAgentBody);
}

// Looks at the last dot and compares exactly: "bot.md" and "a.b.md" pass, "bot.MD" does not. A
// file named just ".md" fails because its dot is at position 0, so it has a name and no extension.
bool has_md_extension(const fs::path& path) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "md";
}

// A folder that cannot be opened leaves the iterator at its end, so the first next() returns
// nothing. To callers it looks the same as a folder without SOUL files.
NextMdFile::NextMdFile(const fs::path& dir) {
  std::error_code ec;
  it_ = fs::directory_iterator(dir, ec);
  if (ec) it_ = fs::directory_iterator();
}

// Returns one matching path per call, in whatever order the directory gives, so callers that show
// or process a list sort it first. Only the name is tested, not whether the entry is a regular
// file.
std::optional<fs::path> NextMdFile::next() {
  std::error_code ec;
  while (it_ != fs::directory_iterator()) {
    // Copied before the increment, which changes the entry the iterator refers to. Advancing
    // before the return lets the next call continue behind this path.
    fs::path p = it_->path();
    it_.increment(ec);
    // A read error in the middle of the listing ends it. The path already copied is still returned
    // if it matches.
    if (ec) it_ = fs::directory_iterator();
    if (has_md_extension(p)) return p;
  }
  return std::nullopt;
}

// Walks the candidates in their listed order and returns the first whose preset exists and whose
// program is on the PATH. The position is kept between calls, so calling again continues with the
// next candidate instead of repeating the last answer.
std::optional<std::string> FirstInstalledCli::next() {
  while (pos_ < candidates_.size()) {
    // The position moves on before the tests, so a skipped candidate is not looked at again.
    const std::string& id = candidates_[pos_++];
    auto preset = llm_presets::find_preset(id);
    if (!preset) continue;
    if (llm_presets::find_on_path(preset->program)) return id;
  }
  return std::nullopt;
}

// Creates the agent file if needed, then opens it and registers the result. An existing file is
// never overwritten, and in that case `llm` has no effect because it is used only to fill the
// template.
Result<void> write_agent_soul(const std::string& id, const std::string& llm,
                              std::string_view base) {
  if (!soul_id_ok(id)) return ok();
  std::error_code ec;
  fs::create_directories(souls_dir(), ec);
  if (ec) return Error("create " + souls_dir().string() + ": " + ec.message());
  fs::path path = souls_dir() / (id + ".md");
  if (fs::exists(path, ec)) {
    say("→ " + path.string() + " exists; opening it for edit (your prior content is preserved)\n");
  } else {
    if (auto w = write_file_atomic(path, agent_soul_template(id, llm)); !w)
      return w.error().context("write " + path.string());
    say("→ template written to " + path.string() + "\n");
  }
  return edit_and_register_soul(path, id, base);
}

// Opens the file in an editor, waits, then reads it back and registers it. Failures to read the
// file or send the request are returned. An editor that does not start, a SOUL without a usable
// command and a refusal by the daemon are printed and return ok. The file stays on disk in all
// these cases, so the user can edit it again.
Result<void> edit_and_register_soul(const fs::path& path, const std::string& id,
                                    std::string_view base) {
  // EDITOR comes first, then VISUAL, and vi when neither is set.
  std::string editor = "vi";
  if (const char* e = std::getenv("EDITOR"))
    editor = e;
  else if (const char* v = std::getenv("VISUAL"))
    editor = v;
  say("→ opening " + path.string() + " on " + editor + " (auto-registers after save+quit)\n");
  core::process::SpawnOptions options;
  options.program = editor;
  options.args = {path.string()};
  auto child = core::process::Process::spawn(options);
  if (!child) {
    say("✗ failed to launch " + editor + ": " + child.error().message() + "\n");
    return ok();
  }
  // Blocks until the editor process has ended. Reading the file any earlier would register the
  // text as it was before the edit.
  int code = core::process::exit_code(child->wait());
  // A failing status does not stop the registration, since the file may have been saved all the
  // same.
  if (code != 0)
    say("⚠ " + editor + " returned " + std::to_string(code) +
        "; proceeding to register the contents you saved\n");
  auto text = read_file(path);
  if (!text) return text.error().context("read " + path.string());
  soul::Soul s = soul::parse_soul(*text);
  // Turns the llm, model, sandbox and reasoning settings into the command to register. Only the
  // `first` part of the result is used here.
  auto built = build_llm_command(s.llm, s.model, s.sandbox, s.reasoning, path);
  if (!built) {
    say("✗ " + path.string() + ": SOUL parse failed — " + built.error().message() + "\n");
    return ok();
  }
  // An id in the front matter wins over the one the file was opened under, so the user can rename
  // the cap while editing.
  const std::string cap_id = s.id.value_or(id);
  // The first three body lines stand in for a missing description.
  std::string desc;
  {
    // Takes up to three lines and joins them with spaces: "A\r\nB\nC\nD" becomes "A B C", with the
    // carriage return removed. Blank lines count towards the three. An empty body skips the loop
    // and leaves the description empty.
    std::size_t pos = 0;
    for (int i = 0; i < 3 && pos < s.body.size(); ++i) {
      std::size_t nl = s.body.find('\n', pos);
      std::string line = s.body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      desc += (i ? " " : "") + line;
      // Without a further newline this was the last line. Going on would compute npos + 1, which
      // wraps to 0 and would read the body from the start again.
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
  auto res = post_soul(base, soul_body(s, cap_id, built->first, desc, path));
  if (!res) return res.error();
  if (is_2xx(res->status)) {
    say("✓ SOUL agent `" + cap_id + "` loaded (persona from " + path.string() + ")\n  /use " +
        cap_id + " then type to chat; /soul edit " + cap_id + " to tweak the persona\n");
  } else {
    say("✗ " + cap_id + " register " + status_text(res->status) + ": " +
        agent::utf8_lossy(res->body) + "\n");
  }
  return ok();
}

// Works in two passes: the first reads and checks all the files, the second registers them. One
// error in the first pass means nothing is registered, so a mistake in a file does not leave half
// a folder loaded.
Result<void> register_soul_batch(const fs::path& path,
                                 const std::optional<std::string>& llm_override,
                                 std::string_view base) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    say("✗ path does not exist: " + path.string() + "\n");
    return ok();
  }
  std::vector<fs::path> files;
  // A folder is read one level deep, without its subfolders, and having no matching files is not
  // an error. A single path must end in ".md".
  if (fs::is_directory(path, ec)) {
    auto listing = next_soul_file(path);
    while (auto p = listing.next()) files.push_back(*p);
    // Sorting makes the order repeatable, which also fixes which of two files with the same id is
    // reported as the duplicate.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
      say("(no *.md files found in " + path.string() + ")\n");
      return ok();
    }
  } else {
    if (!has_md_extension(path)) {
      say("✗ not a .md file: " + path.string() + "\n");
      return ok();
    }
    files.push_back(path);
  }

  // A file that passed the checks, with its choices already made: `id` may come from the file
  // name, and `llm` is the override when one was given. The second pass uses these two rather than
  // the optional values inside `soul`.
  struct Entry {
    fs::path path;
    soul::Soul soul;
    std::string id;
    std::string llm;
  };
  std::vector<Entry> entries;
  std::vector<std::string> errors;
  std::set<std::string> ids;
  // A failed check records one message and moves on to the next file. The user therefore sees
  // problems from all files at once, but only the first one found in each.
  for (const fs::path& f : files) {
    const std::string p = f.string();
    auto text = read_file(f);
    if (!text) {
      errors.push_back(p + ": cannot read (" + text.error().message() + ")");
      continue;
    }
    soul::Soul s = soul::parse_soul(*text);
    // Without an id in the front matter the file name is used minus its extension, so "bot.md"
    // becomes "bot".
    std::string id = s.id.value_or(f.stem().string());
    if (id.empty()) {
      errors.push_back(p + ": cannot derive id (frontmatter has no id and file stem is empty)");
      continue;
    }
    if (!s.short_description) {
      errors.push_back(p + ": frontmatter missing `short:` (required for semantic search)");
      continue;
    }
    if (!s.llm && !llm_override) {
      errors.push_back(p + ": frontmatter missing `llm:` and no --llm <name> passed");
      continue;
    }
    // The override beats the file's own setting. Reading *s.llm is valid here because the check
    // above skipped files that have neither.
    std::string llm = llm_override ? *llm_override : *s.llm;
    if (!llm_passes_check(llm)) {
      errors.push_back(p + ": unknown llm `" + llm +
                       "` (must be a preset / `ollama:<model>` / `default:<cmd>`)");
      continue;
    }
    // insert() reports false in `second` when the id is already in the set. Two files with one id
    // would otherwise compete for the same cap on the daemon.
    if (!ids.insert(id).second) {
      errors.push_back(p + ": duplicate cap id `" + id +
                       "` already used by another file in this batch");
      continue;
    }
    // Only a visibility that is present is checked. A missing one passes and is sent as null by
    // soul_body().
    if (s.visibility && std::find(std::begin(kVisibilities), std::end(kVisibilities),
                                  *s.visibility) == std::end(kVisibilities)) {
      errors.push_back(p + ": invalid visibility `" + *s.visibility +
                       "` (must be public/friends/private/gated/unlisted)");
      continue;
    }
    // The SOUL is moved into the entry, so `s` must not be read after this point. `id` and `llm`
    // are separate strings and are copied.
    entries.push_back({f, std::move(s), id, llm});
  }
  if (!errors.empty()) {
    std::string out = "✗ pre-flight validation failed (" + std::to_string(errors.size()) +
                      " error(s)); aborting:\n";
    for (const std::string& e : errors) out += "    • " + e + "\n";
    say(out);
    return ok();
  }
  say("→ batch-registering " + std::to_string(entries.size()) + " agent(s) from " + path.string() +
      "\n");
  if (llm_override) say("  LLM override applied to all: " + *llm_override + "\n");
  std::size_t registered = 0;
  // A command that cannot be built or a refusal by the daemon costs only that entry, and the loop
  // continues.
  for (const Entry& e : entries) {
    auto built = build_llm_command(e.llm, e.soul.model, e.soul.sandbox, e.soul.reasoning, e.path);
    if (!built) {
      say("  ✗ " + e.id + "：" + built.error().message() + "\n");
      continue;
    }
    // The fallback description is empty here, while edit_and_register_soul() takes it from the
    // first lines of the body.
    auto res = post_soul(base, soul_body(e.soul, e.id, built->first, "", e.path));
    // A request that gets no response ends the whole batch. Entries registered before it remain
    // registered, and the closing count is not printed.
    if (!res) return res.error();
    if (is_2xx(res->status)) {
      ++registered;
      std::string id = e.id;
      if (id.size() < 20) id.append(20 - id.size(), ' ');
      say("  ✓ " + id + " [llm=" + e.soul.llm.value_or("?") + "]  ← " + e.path.string() + "\n");
    } else {
      say("  ✗ " + e.id + "：register " + status_text(res->status) + " — " +
          agent::utf8_lossy(res->body) + "\n");
    }
  }
  // The second number counts the entries that were tried: if one of three is refused, this prints
  // 2/3.
  say("✓ done: " + std::to_string(registered) + "/" + std::to_string(entries.size()) +
      " agent(s) registered\n");
  return ok();
}

// `words` holds what follows `/soul`, and an empty list shows the help. Wrong usage and unknown
// subcommands are printed and return ok, leaving errors for file and request failures.
Result<void> soul_command(const Words& words, std::string_view base) {
  const std::string op = words.empty() ? "help" : words[0];
  std::error_code ec;
  if (op == "help") {
    say("usage:\n"
        "  /soul new [id]      template + editor + register\n"
        "  /soul edit <id>     re-edit (auto re-registers after save)\n"
        "  /soul ls            list saved SOULs\n"
        "  /soul show <id>     print contents\n"
        "  /soul rm <id>       delete file + unregister cap\n"
        "  /soul example       print the template only\n");
    return ok();
  }
  if (op == "ls" || op == "list") {
    // Tested first so that a folder not yet created gives the same hint as an empty one.
    if (!fs::exists(souls_dir(), ec)) {
      say("(none) — run /soul new to create one\n");
      return ok();
    }
    std::vector<fs::path> files;
    auto listing = next_soul_file(souls_dir());
    while (auto p = listing.next()) files.push_back(*p);
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    if (files.empty()) {
      say("(none) — run /soul new to create one\n");
      return ok();
    }
    std::string out;
    // The name shown is the file's, which is what edit, show and rm expect, and not the id in the
    // front matter. A file that cannot be read is still listed, without its short text.
    for (const fs::path& f : files) {
      std::string name = f.stem().string();
      if (name.size() < 18) name.append(18 - name.size(), ' ');
      std::string short_text;
      if (auto text = read_file(f))
        short_text = soul::parse_soul(*text).short_description.value_or("");
      out += "  " + name + " " + short_text + "\n";
    }
    say(out);
    return ok();
  }
  if (op == "new") {
    std::optional<std::string> given;
    if (words.size() > 1) given = words[1];
    const std::string id = default_soul_id(given);
    // Comes before the folder is created and the path is built, so a rejected id leaves nothing
    // behind on disk.
    if (!soul_id_ok(id)) return ok();
    fs::create_directories(souls_dir(), ec);
    if (ec) return Error("create " + souls_dir().string() + ": " + ec.message());
    fs::path path = souls_dir() / (id + ".md");
    // Refuses an existing file, where write_agent_soul() would open it. This also catches a
    // generated id that was already used in the same second.
    if (fs::exists(path, ec)) {
      say("✗ " + path.string() + " already exists — use /soul edit " + id + " to modify it\n");
      return ok();
    }
    if (auto w = write_file_atomic(path, soul_template("id: " + id)); !w)
      return w.error().context("write " + path.string());
    say("→ template written to " + path.string() + "\n");
    return edit_and_register_soul(path, id, base);
  }
  if (op == "edit" || op == "show" || op == "rm" || op == "remove") {
    // Folds "remove" into "rm", so the usage line and the branches below deal with three verbs.
    const std::string verb = op == "remove" ? "rm" : op;
    if (words.size() < 2) {
      say("usage: /soul " + verb + " <id>\n");
      return ok();
    }
    const std::string& id = words[1];
    if (!soul_id_ok(id)) return ok();
    fs::path path = souls_dir() / (id + ".md");
    // Looked up once for the three verbs: edit and show need the file, while rm carries on without
    // it.
    const bool exists = fs::exists(path, ec);
    if (verb == "edit") {
      if (!exists) {
        say("✗ no such SOUL: " + path.string() + " — create one with /soul new " + id + "\n");
        return ok();
      }
      return edit_and_register_soul(path, id, base);
    }
    if (verb == "show") {
      if (!exists) {
        say("✗ no such SOUL: " + path.string() + "\n");
        return ok();
      }
      auto text = read_file(path);
      if (!text) return text.error().context("read " + path.string());
      say(*text);
      return ok();
    }
    // A missing file is no error for rm, so a cap whose file is already gone can still be
    // unregistered. If the deletion fails, the function returns before the request and the cap
    // stays registered.
    if (exists) {
      fs::remove(path, ec);
      if (ec) return Error("delete " + path.string() + ": " + ec.message());
      say("✓ deleted " + path.string() + "\n");
    }
    auto res =
        detail::send_json("DELETE", std::string(base) + "/capabilities/" + percent_encode(id), "",
                          std::nullopt, true);
    if (!res) return res.error();
    // A 404 is reported as a skipped step, not a failure, since the daemon then has no such cap
    // and the wanted state is already reached.
    if (is_2xx(res->status))
      say("✓ unregistered cap `" + id + "` on the daemon\n");
    else if (res->status == 404)
      say("(daemon had no such cap; skipping unregister)\n");
    else
      say("⚠ unregister failed " + status_text(res->status) + ": " + agent::utf8_lossy(res->body) +
          "\n");
    return ok();
  }
  if (op == "example") {
    say(kSoulTemplate);
    return ok();
  }
  say("✗ unknown /soul subcommand: " + op + " (new / edit / ls / show / rm / example)\n");
  return ok();
}

}  // namespace zelk::cli::cmds::entry
