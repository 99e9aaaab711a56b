/*
 * Obtains a workflow definition from a language model and checks it before anyone runs it.
 * compile() wraps the user's words in the instructions, posts them to the daemon, picks the answer
 * text out of the reply and passes it through extract_json, the definition parser,
 * spread_same_role and validation, in that order. The first step to fail ends the call with an
 * error that says which step it was, and for unusable model output quotes the text. The helpers
 * keep no state between calls.
 */
#include "workflow/compiler.h"

#include <cstdlib>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include <algorithm>
#include "http/message.h"

namespace zelk::workflow::compiler {

namespace asio = boost::asio;
using workflow_types::spec::WorkflowDef;

// The bans on prose and fences are requests to the model only: extract_json still copes with an
// answer that has either. The \x escapes spell the UTF-8 bytes of a dash and a less-or-equal sign;
// a hex escape swallows all hex digits after it, so the space that follows each one must stay.
const std::string_view kInstructions =
    "You are a workflow compiler for the zelk agent network. Given a user request in natural "
    "language, produce a STRICT JSON object that satisfies this TypeScript shape:\n"
    "\n"
    "interface WorkflowDef {\n"
    "  name: string;                  // short slug, lowercase, kebab\n"
    "  description?: string;          // one sentence\n"
    "  inputs?: { name: string; description?: string; required?: boolean }[];\n"
    "  nodes: NodeDef[];\n"
    "}\n"
    "interface NodeDef {\n"
    "  id: string;                    // unique within the workflow, lowercase\n"
    "  role: string;                  // natural-language *role*, not a cap-id (e.g. "
    "\"architect\", \"product manager\")\n"
    "  input: string;                 // template; may reference {{node.<id>.text}} or "
    "{{input.<name>}}\n"
    "  deps?: string[];               // ids that must complete first\n"
    "  different_from?: string[];     // peer/cap ids to avoid (for diversity)\n"
    "  min_similarity?: number;       // 0..1 floor for role matching\n"
    "  timeout_secs?: number;\n"
    "  critical?: boolean;            // default true; non-critical failures don't fail the "
    "workflow\n"
    "}\n"
    "\n"
    "Rules:\n"
    "- Return ONLY the JSON. No prose, no fences.\n"
    "- Use roles as natural-language descriptions, NEVER specific cap-ids; the runtime resolves "
    "them.\n"
    "- Prefer parallel fan-out when the user asks for \"multiple opinions\" \xe2\x80\x94 give "
    "each node a different `different_from`.\n"
    "- Wire dependent nodes via `{{node.<id>.text}}` in their `input`.\n"
    "- Keep the graph small (\xe2\x89\xa4 10 nodes). When in doubt, fewer nodes.";

namespace {

// A variable set to the empty string counts as unset, so choose_cap moves on to its next choice.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string status_text(int status) {
  auto phrase = http::reason_phrase(status);
  return std::to_string(status) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// Unicode white space at both ends, as the template renderer trims expressions.
std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  // Space and the bytes 0x09 to 0x0d are stripped. Bytes of multi-byte UTF-8 characters are 0x80
  // or more and stay.
  auto is_ws = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); };
  while (b < e && is_ws(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_ws(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

Error no_json(std::string_view answer) {
  return Error("compiler returned no JSON. raw output:\n---\n" + std::string(answer) + "\n---");
}

}  // namespace

std::string choose_cap(const std::optional<std::string>& requested) {
  if (requested && !requested->empty()) return *requested;
  if (auto v = env_text("ZELK_WORKFLOW_COMPILER")) return *v;
  if (auto v = env_text("ZELK_INDEXER_CAP")) return *v;
  return "claude";
}

std::string prompt_for(std::string_view nl) {
  return std::string(kInstructions) + "\n\nUSER REQUEST:\n" + std::string(nl) + "\n";
}

// Tries the strictest reading first and falls through to looser ones. The result is a candidate
// only: nothing here parses it, so broken JSON between the braces surfaces later as a shape error
// in compile().
Result<std::string> extract_json(std::string_view answer) {
  const std::string_view t = trim(answer);
  if (!t.empty() && t.front() == '{' && t.back() == '}') return std::string(t);
  const std::string_view fence = "```";
  if (t.starts_with(fence)) {
    std::string_view rest = t.starts_with("```json") ? t.substr(7) : t.substr(3);
    // The search for the closing fence runs from the end, so backticks inside the JSON's own
    // strings don't cut it short. An opening fence without a closing one falls through to the
    // brace scan.
    const std::size_t close = rest.rfind(fence);
    if (close != std::string_view::npos) {
      const std::string_view inner = trim(rest.substr(0, close));
      if (inner.empty()) return no_json(answer);
      return std::string(inner);
    }
  }
  // In `Here: {"a":{"b":1}} ok` the depth goes 1, 2, 1, and the last brace, met at depth 1, ends
  // the object, which gives `{"a":{"b":1}}` without the prose.
  long depth = 0;
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    if (answer[i] == '{') {
      if (depth == 0 && !start) start = i;
      ++depth;
    } else if (answer[i] == '}') {
      if (start && depth == 1) return std::string(answer.substr(*start, i - *start + 1));
      --depth;
    }
  }
  return no_json(answer);
}

// Needs two passes, because a node can only be told to avoid its whole group once all roles have
// been read. With a as "Critic" and b as " critic ", both keys are "critic", so a gets b and b
// gets a in different_from.
void spread_same_role(WorkflowDef& def) {
  auto key_of = [](const std::string& role) {
    std::string k(trim(role));
    for (auto& c : k)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return k;
  };
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& n : def.nodes) groups[key_of(n.role)].push_back(n.id);
  for (auto& n : def.nodes) {
    const auto& group = groups[key_of(n.role)];
    if (group.size() < 2) continue;
    for (const auto& id : group) {
      if (id == n.id) continue;
      // Entries the model wrote itself are kept, and an id already listed is not added twice, so a
      // second call changes nothing.
      if (std::find(n.different_from.begin(), n.different_from.end(), id) == n.different_from.end())
        n.different_from.push_back(id);
    }
  }
}

Error call_error(int status, std::string_view error) {
  return Error("compiler /call " + status_text(status) + ": " + std::string(error));
}

Error invalid_error(const workflow_types::spec::SpecError& e) {
  return Error("compiled workflow invalid: " + e.message());
}

Error shape_error(std::string_view parse_error, std::string_view json) {
  return Error("compiler JSON not WorkflowDef-shaped: " + std::string(parse_error) + "\n---\n" +
               std::string(json) + "\n---");
}

// Takes its arguments by value: they then live in the coroutine's frame and survive the suspension
// during the request.
asio::awaitable<Result<WorkflowDef>> compile(std::string nl, CompileSettings settings) {
  nlohmann::json body = nlohmann::json::object();
  body["capability"] = settings.cap_id;
  body["input"] = nlohmann::json{{"prompt", prompt_for(nl)}};
  body["newSession"] = true;
  body["peerId"] = settings.peer_id;
  std::string base = settings.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Headers headers;
  if (settings.admin_token) headers.set("X-Zelk-Admin-Token", *settings.admin_token);
  std::string url = base + "/call";
  std::string text = body.dump();
  auto posting =
      settings.client.post(std::move(url), std::move(text), "application/json", std::move(headers));
  Result<http::Response> reply = co_await std::move(posting);
  if (!reply) co_return reply.error();
  // Parses without exceptions; a bad body yields a discarded value. This test precedes the status
  // test, so an HTML error page sent with status 502 is reported as "502 Bad Gateway: reply is not
  // JSON".
  nlohmann::json value = nlohmann::json::parse(reply->body, nullptr, false);
  if (value.is_discarded()) co_return call_error(reply->status, "reply is not JSON");
  if (reply->status < 200 || reply->status > 299) co_return call_error(reply->status, value.dump());

  nlohmann::json result = nullptr;
  std::string summary;
  if (value.is_object()) {
    if (auto r = value.find("result"); r != value.end()) result = *r;
    if (auto s = value.find("summary"); s != value.end()) {
      if (s->is_string()) {
        summary = s->get<std::string>();
      } else {
        result = nullptr;  // a reply of another shape reads as empty
      }
    }
  }
  std::string answer;
  // Prefers the text inside the result. Any other non-null result is written out as JSON, so a cap
  // that returns the definition itself as an object works too, and the summary is the last resort.
  if (result.is_object() && result.contains("text") && result["text"].is_string())
    answer = result["text"].get<std::string>();
  else if (!result.is_null())
    answer = result.dump();
  else
    answer = summary;

  auto candidate = extract_json(answer);
  if (!candidate) co_return candidate.error();
  auto def = workflow_types::spec::from_json_str(*candidate);
  if (!def) co_return shape_error(def.error().message(), *candidate);
  // Runs before validation, so that the definition checked is the very one returned, added ids
  // included.
  spread_same_role(*def);
  auto validated = workflow_types::spec::validate(*def);
  if (auto* e = std::get_if<workflow_types::spec::SpecError>(&validated))
    co_return invalid_error(*e);
  co_return std::move(*def);
}

}  // namespace zelk::workflow::compiler
