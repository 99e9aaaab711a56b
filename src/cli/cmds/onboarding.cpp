/*
 * Writes a cap's AGENTS.md and then asks the daemon to index it. author_agents_md() takes the text
 * from one of four sources: a given file, an empty placeholder, the kind's template opened in an
 * editor, or a draft made from a description. The draft comes from the author that choose_author()
 * picks after asking the daemon's /info. kick_indexer() runs only after the target is written, and
 * not at all on the skip paths. A failed kick or a failed draft is reported on standard error and
 * does not stop the command.
 */
#include "cli/cmds/onboarding.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/text_util.h"
#include "cli/admin_auth.h"
#include "cli/cmds/auth/token_parse.h"
#include "cli/cmds/install.h"
#include "cli/std_streams.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/uuid.h"
#include "http/client.h"
#include "router/agents_md.h"
#include "router/author.h"
#include "router/indexer.h"

namespace zelk::cli::cmds::onboarding {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// `what` becomes the context of a failed write, so each caller names the file or the step it was
// working on.
Result<void> write_text(const fs::path& path, std::string_view text, const std::string& what) {
  auto w = write_file_atomic(path, text);
  if (!w) return std::move(w).error().context(what);
  return {};
}

// An EDITOR that is set but empty counts as unset and gives vi.
std::string editor_name() {
  const char* e = std::getenv("EDITOR");
  return e && *e ? std::string(e) : std::string("vi");
}

}  // namespace

// Types kept in coroutine frames of external linkage: not in the anonymous namespace.
namespace detail {

struct Author {
  std::unique_ptr<router::author::AgentsMdAuthor> author;
  // Shown when drafting fails: the chosen cap, or "noop" for the template author.
  std::string name;
};

}  // namespace detail

namespace {

using detail::Author;

// Gives an LLM author only when /info answers 2xx within four seconds, names a peerId that is not
// empty and lists `claude` or `codex`. Other outcomes, a failed request included, end in the
// template author, so the caller gets an author to call in each case.
boost::asio::awaitable<Author> choose_author(const std::string& api) {
  auto asking = install::send("GET", api + "/info", std::nullopt, false, std::chrono::seconds(4));
  // An awaitable is move-only and is used up by co_await, hence the std::move here and at the
  // awaits below.
  auto info = co_await std::move(asking);
  std::optional<std::string> cap;
  std::optional<std::string> peer;
  if (info && info->status >= 200 && info->status <= 299) {
    // With false as the third argument, parse returns a discarded value for bad JSON instead of
    // throwing, and is_object() is false for such a value.
    json body = json::parse(info->body, nullptr, false);
    if (body.is_object()) {
      if (body.contains("peerId") && body["peerId"].is_string() &&
          !body["peerId"].get<std::string>().empty())
        peer = body["peerId"].get<std::string>();
      std::vector<std::string> caps;
      if (body.contains("capabilities") && body["capabilities"].is_array())
        for (const auto& c : body["capabilities"])
          if (c.is_string()) caps.push_back(c);
      // `claude` is looked for first and `!cap` keeps the first hit, so a daemon that lists both
      // gives `claude`.
      for (const char* want : {"claude", "codex"})
        if (!cap && std::find(caps.begin(), caps.end(), want) != caps.end()) cap = want;
    }
  }
  if (cap && peer) {
    auto client = http::Client::create({.timeout = std::chrono::seconds(120)});
    std::optional<std::string> token;
    // The owner's token goes only to this machine or over TLS.
    if (auth::token_parse::secret_may_travel(api)) token = admin_auth::read_admin_token();
    if (client)
      co_return Author{
          std::make_unique<router::indexer::LocalLlmIndexer>(api, *cap, *peer, token, *client),
          *cap};
  }
  if (cap)
    std::fprintf(stderr, "⚠ daemon /info missing peerId; AI mode degrades to raw template.\n");
  else
    std::fprintf(stderr, "ℹ no claude/codex cap registered; AI mode degrades to raw template.\n");
  co_return Author{std::make_unique<router::author::TemplateAuthor>(), "noop"};
}

}  // namespace

Result<void> open_in_editor(const fs::path& path) {
  const std::string editor = editor_name();
  core::process::SpawnOptions opts;
  opts.program = editor;
  opts.args = {path.string()};
  auto child = core::process::Process::spawn(opts);
  if (!child) return std::move(child).error().context("spawn $EDITOR (" + editor + ")");
  const int status = child->wait();
  const int code = core::process::exit_code(status);
  // A negative code stands for an end by signal. That and a nonzero exit both fail the call, so a
  // caller that wants to read the file back stops here.
  if (code != 0)
    return Error("$EDITOR (" + editor + ") exited " +
                 (code < 0 ? std::string("by a signal") : std::to_string(code)));
  return {};
}

boost::asio::awaitable<void> kick_indexer(std::string api, std::string cap_id) {
  // The id is a single path segment, so it is percent-encoded; a space in it becomes %20.
  const std::string url = api + "/capabilities/" + percent_encode(cap_id) + "/tags";
  auto sending = install::send("POST", url, std::nullopt, true, std::chrono::seconds(60));
  auto res = co_await std::move(sending);
  // The callers have written AGENTS.md before they get here, so a failed request costs only the
  // tags, and the message names the command that asks for them again.
  if (!res)
    std::fprintf(stderr, "ℹ indexer kick failed (%s); run `zelk inspect tags %s` later\n",
                 res.error().message().c_str(), cap_id.c_str());
  else if (res->status >= 200 && res->status <= 299)
    std::fprintf(stderr, "✓ indexer kicked for `%s`\n", cap_id.c_str());
  else
    std::fprintf(stderr, "ℹ indexer kick returned %d (run `zelk inspect tags %s` to retry)\n",
                 res->status, cap_id.c_str());
}

// The parameters are taken by value: the coroutine keeps its own copies while it is suspended,
// where references could outlive what they point to.
boost::asio::awaitable<Result<AgentsMdOutcome>> author_agents_md(AgentsMdOptions o,
                                                                 std::string cap_id,
                                                                 std::string kind) {
  const std::string api = o.api.value_or("http://127.0.0.1:7878");
  // The cap id becomes a folder name.
  if (!core::is_plain_name(cap_id))
    co_return Error("cap id `" + cap_id + "` is not a plain name (no \"/\", not \".\" or \"..\")");
  const fs::path target = core::agents_md_path(cap_id);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) co_return Error("mkdir " + target.parent_path().string() + ": " + ec.message());
  AgentsMdOutcome out;
  out.path = target;
  const std::string write_what = "write " + target.string();

  // A given file wins over the mode and the description, neither of which is looked at; its text
  // is copied unchanged.
  if (o.file) {
    auto text = read_file(*o.file);
    if (!text) co_return std::move(text).error().context("read " + *o.file);
    if (auto w = write_text(target, *text, write_what); !w) co_return w.error();
    auto kicking = kick_indexer(api, cap_id);
    co_await std::move(kicking);
    out.source = "file:" + *o.file;
    out.bytes = text->size();
    out.authored = true;
    co_return out;
  }
  const bool tty_in = ::isatty(0) != 0;
  const bool tty_out = ::isatty(1) != 0;
  std::string mode;
  // Without a mode, a description alone selects ai. Otherwise standard input and output must both
  // be terminals, so a run inside a pipe ends as skip. An unknown mode also becomes skip rather
  // than an error.
  if (!o.mode)
    mode = o.describe ? "ai" : (tty_in && tty_out) ? "ai" : "skip";
  else if (*o.mode == "ai" || *o.mode == "manual")
    mode = *o.mode;
  else
    mode = "skip";

  // An empty file is written all the same, so the target exists. `authored` stays false, `bytes`
  // stays 0 and the indexer is not asked.
  if (mode == "skip") {
    if (auto w = write_text(target, "", write_what); !w) co_return w.error();
    std::fprintf(stderr,
                 "⚠ AGENTS.md skipped for `%s` — cap is registered without boundary tags.\n",
                 cap_id.c_str());
    std::fprintf(stderr, "  Run `zelk agent init %s` later to add one (or edit %s directly).\n",
                 cap_id.c_str(), target.c_str());
    out.source = "skip";
    co_return out;
  }
  const std::string templ = router::agents_md::template_for(kind);
  if (mode == "manual") {
    // The template is on disk before the editor starts, so an editor that cannot be run still
    // leaves a file to fill in, and the failure is only a warning.
    if (auto w = write_text(target, templ, write_what); !w) co_return w.error();
    if (tty_in) {
      if (auto opened = open_in_editor(target); !opened)
        std::fprintf(stderr, "⚠ couldn't open editor (%s). Edit %s manually.\n",
                     opened.error().message().c_str(), target.c_str());
    } else {
      std::fprintf(stderr, "→ wrote template to %s (run $EDITOR to fill it).\n", target.c_str());
    }
    auto kicking = kick_indexer(api, cap_id);
    co_await std::move(kicking);
    out.source = "manual";
    out.bytes = templ.size();
    out.authored = true;
    co_return out;
  }
  // AI mode.
  std::string description;
  if (o.describe) {
    description = *o.describe;
  } else if (!tty_in) {
    std::fprintf(stderr,
                 "⚠ AI mode needs --agents-md-describe \"...\" in non-interactive contexts; "
                 "skipping.\n");
    (void)write_file_atomic(target, std::string_view());
    out.source = "skip";
    co_return out;
  } else {
    std::fprintf(stderr, "→ Describe `%s` (%s) in plain words. End with Ctrl-D:\n", cap_id.c_str(),
                 kind.c_str());
    // Reads to the end of input, so a description may span several lines.
    description.assign(std::istreambuf_iterator<char>(zelk::cli::in_stream()),
                       std::istreambuf_iterator<char>());
    if (zelk::cli::in_stream().bad()) co_return Error("read stdin");
    // Ctrl-D leaves the stream in its end-of-file state, and the Save? prompt below reads the same
    // stream. The check for a read failure has to come first, since clear() would wipe that state
    // too.
    zelk::cli::in_stream().clear();
    description = std::string(zelk::agent::trim_unicode(description));
  }
  // Catches a blank answer to the prompt and a blank --agents-md-describe alike; no author is
  // asked for either.
  if (zelk::agent::trim_unicode(description).empty()) {
    std::fprintf(stderr, "⚠ empty description; falling back to raw template.\n");
    if (auto w = write_text(target, templ, "write template fallback"); !w) co_return w.error();
    auto kicking = kick_indexer(api, cap_id);
    co_await std::move(kicking);
    out.source = "ai:empty-fallback-template";
    out.bytes = templ.size();
    out.authored = true;
    co_return out;
  }
  auto choosing = choose_author(api);
  Author author = co_await std::move(choosing);
  router::author::DraftRequest request{cap_id, kind, description};
  auto drafting = author.author->draft(std::move(request));
  router::author::DraftResult drafted = co_await std::move(drafting);
  std::string text;
  // A DraftResult that holds no Draft is read as an AuthorError. The template that replaces a
  // failed draft still goes through the preview below.
  if (auto* d = std::get_if<router::author::Draft>(&drafted)) {
    text = d->markdown;
    out.source = "ai:" + d->author;
  } else {
    std::fprintf(stderr, "⚠ AI author (%s) failed: %s; using raw template.\n", author.name.c_str(),
                 std::get<router::author::AuthorError>(drafted).message().c_str());
    text = templ;
    out.source = "ai:fallback-template";
  }
  // Asked only when standard input is a terminal; otherwise the text is saved as it stands. An
  // empty line saves, and so does any answer other than n, no, e and edit.
  if (tty_in) {
    std::printf("\n----- AGENTS.md preview -----\n%s\n----- end preview -----\n\n", text.c_str());
    std::printf("Save? [Y]es / [n]o (discard) / [e]dit before save: ");
    std::fflush(stdout);
    std::string line;
    std::getline(zelk::cli::in_stream(), line);
    if (zelk::cli::in_stream().bad()) co_return Error("read stdin");
    const std::string answer = zelk::agent::ascii_lower(zelk::agent::trim_unicode(line));
    // Nothing has been written to the target on this path yet, so an AGENTS.md from before keeps
    // its content.
    if (answer == "n" || answer == "no")
      co_return Error(
          "user discarded AI draft; rerun with --agents-md-mode manual or describe again");
    if (answer == "e" || answer == "edit") {
      // The random name keeps two runs from sharing a temporary file. The target is written only
      // after the editor has ended with code 0 and its text has been read back.
      const fs::path tmp = fs::temp_directory_path() / ("zelk-agents-md-" + uuid::v4() + ".md");
      if (auto w = write_text(tmp, text, "write tmp for edit"); !w) co_return w.error();
      if (auto opened = open_in_editor(tmp); !opened) co_return opened.error();
      auto back = read_file(tmp);
      if (!back) co_return std::move(back).error().context("read edited tmp");
      std::error_code rm;
      // The edited text is already in memory, so a failed removal is ignored.
      fs::remove(tmp, rm);
      text = std::move(*back);
    }
  }
  if (auto w = write_text(target, text, write_what); !w) co_return w.error();
  auto kicking = kick_indexer(api, cap_id);
  co_await std::move(kicking);
  std::fprintf(stderr, "✓ wrote %s (%zu bytes, source=%s)\n", target.c_str(), text.size(),
               out.source.c_str());
  // Taken from the final text, so changes made before saving are counted.
  out.bytes = text.size();
  out.authored = true;
  co_return out;
}

}  // namespace zelk::cli::cmds::onboarding
