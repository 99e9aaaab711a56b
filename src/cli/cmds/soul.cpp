/*
 * Parses a text with "---" front matter into a Soul, and separately registers a soul file and
 * holds the process until SIGINT or SIGTERM. The parser splits front matter from body, gathers the
 * front matter into a map from key to list of strings, then copies the known keys into the result.
 * Values pass through without_comment before unquote, because the quotes must still be present to
 * tell a "#" inside them from a comment. run_file hands the path to registration and does not call
 * the parser itself.
 */
#include "cli/cmds/soul.h"

#include <signal.h>

#include <cstdio>
#include <map>

#include "agent/text_util.h"
#include "cli/cmds/entry.h"

namespace zelk::cli::cmds::soul {

namespace {

// An unquoted value ends before white space followed by "#" (the templates annotate their
// values that way); a quoted value ends at its closing quote when only a comment follows.
std::string without_comment(std::string_view value) {
  value = zelk::agent::trim_unicode(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
    const std::size_t close = value.find(value.front(), 1);
    if (close != std::string_view::npos) {
      std::string_view after = zelk::agent::trim_unicode(value.substr(close + 1));
      // The quotes are kept for unquote: `"a # b" # note` gives `"a # b"`. Other text after the
      // closing quote, as in `"a" b`, leaves the value whole.
      if (after.empty() || after.front() == '#') return std::string(value.substr(0, close + 1));
    }
    return std::string(value);
  }
  // `a#b` stays whole, while `a #b` becomes `a`.
  for (std::size_t i = 1; i < value.size(); ++i)
    if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t'))
      return std::string(zelk::agent::trim_unicode(value.substr(0, i)));
  return std::string(value);
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

// Strips one matching outer pair and processes no escapes; a lone quote mark is too short and
// stays.
std::string unquote(std::string_view value) {
  value = zelk::agent::trim_unicode(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return std::string(value.substr(1, value.size() - 2));
  return std::string(value);
}

Soul parse_soul(std::string_view text) {
  Soul s;
  std::string_view rest = text;
  while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  const std::size_t first_nl = rest.find('\n');
  const std::size_t close = first_nl == std::string_view::npos ? std::string_view::npos
                                                               : rest.find("\n---", first_nl + 1);
  if (!rest.starts_with("---") || first_nl == std::string_view::npos ||
      close == std::string_view::npos) {
    // Without front matter the whole text is the body, including a leading byte order mark.
    s.body = std::string(text);
    return s;
  }
  // The front matter runs from after the first line to the line feed before the closing
  // dashes; it is empty when the closing line directly follows the opening one.
  const std::size_t fm_start = first_nl + 1;
  std::string_view front =
      close + 1 > fm_start ? rest.substr(fm_start, close - fm_start) : std::string_view();
  if (close < fm_start) front = {};
  // Skips the line feed and three dashes; anything else on the closing line stays in the body.
  std::string_view body = rest.substr(close + 4);
  while (body.starts_with("\n")) body.remove_prefix(1);
  s.body = std::string(body);

  std::map<std::string, std::vector<std::string>> values;
  std::optional<std::string> list_key;
  std::size_t pos = 0;
  // The last line has no line feed, so pos is set past the size to end the loop.
  while (pos <= front.size()) {
    std::size_t nl = front.find('\n', pos);
    std::string_view line =
        front.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? front.size() + 1 : nl + 1;
    line = trim_end(line);
    std::string_view lead = trim_start(line);
    if (lead.empty() || lead.front() == '#') {
      // A blank or comment line ends the open list, so later items are dropped until another key
      // opens one.
      list_key.reset();
      continue;
    }
    // Tested before the colon, so `- a: b` is an item and not a key.
    if (lead.starts_with("- ")) {
      if (list_key) values[*list_key].push_back(unquote(without_comment(lead.substr(2))));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(zelk::agent::trim_unicode(line.substr(0, colon)));
    std::string value = without_comment(line.substr(colon + 1));
    if (!value.empty()) {
      values[key] = {unquote(value)};
      list_key.reset();
    } else {
      // Creates the entry but keeps items already there, so a repeated list key appends, whereas a
      // scalar replaces.
      values[key];
      list_key = key;
    }
  }
  // A key with no items counts as absent; a list yields its first item.
  auto first = [&](const char* key) -> std::optional<std::string> {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  };
  s.id = first("id");
  s.short_description = first("short");
  s.description = first("description");
  s.llm = first("llm");
  s.model = first("model");
  s.sandbox = first("sandbox");
  s.reasoning = first("reasoning");
  s.examples = first("examples");
  s.cwd = first("cwd");
  s.visibility = first("visibility");
  if (auto it = values.find("allowedOwners"); it != values.end()) s.allowed_owners = it->second;
  if (auto it = values.find("allowedPeerIds"); it != values.end()) s.allowed_peer_ids = it->second;
  return s;
}

Result<void> run_file(const std::string& file, const std::string& api) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Registered once; the SOUL agent then lives as long as this process (a bundle kills it).
  auto registered = entry::register_soul_batch(file, std::nullopt, api);
  if (!registered) return registered;
  std::fprintf(stderr, "[soul] %s registered; Ctrl-C to stop\n", file.c_str());
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  // sigwait needs both signals blocked beforehand; otherwise their default action would end the
  // process before the success return.
  int sig = 0;
  ::sigwait(&set, &sig);
  return {};
}

}  // namespace zelk::cli::cmds::soul
