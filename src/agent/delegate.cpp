/*
 * Hands a task to a cap on some peer through the daemon's HTTP interface and returns either its
 * outcome or a typed error. DaemonDelegate::delegate takes the target from the request's pin or
 * picks it from a /find search, then posts the input to /call. The read_ functions turn reply
 * bodies into Hit and CallReply values and report malformed ones as errors, which delegate wraps
 * as decode errors. Transport failures, statuses outside 200 to 299 and searches without a usable
 * hit have their own kinds, and DelegateError::display renders them as text. The factories at the
 * end build the delegate with a given client or one with a long timeout.
 */
#include "agent/delegate.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "core/encoding.h"
#include "core/uuid.h"

namespace zelk::agent::delegate {

using nlohmann::json;
namespace asio = boost::asio;

// The search hit and the call reply are kept across suspensions of `DaemonDelegate::delegate`,
// whose frame has external linkage, so they are not in the anonymous namespace.
namespace detail {

// The capability stays as raw JSON because its id is required only of the hit that is finally
// taken; a malformed one further down the list does no harm.
struct Hit {
  std::string peer_id;
  json capability;
  float similarity = 0;
};

struct CallReply {
  json result;
  std::optional<std::string> summary;
};

}  // namespace detail

namespace {

using detail::CallReply;
using detail::Hit;
// Removes all trailing slashes so that appending "/find" or "/call" gives a single slash: "base//"
// becomes "base".
std::string trimmed_base(const std::string& base) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// A 32-bit float as the no-match text shows it: shortest digits that read back, at least one
// digit after the point, exponent form below 1e-4 (zero excepted) or from 1e16 on.
std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const float mag = std::fabs(v);
  // 64 bytes are ample for both forms: fixed notation is used only below 1e16 and from 1e-4 up, so
  // it stays short, and ec needs no check.
  char buf[64];
  // The lower bound itself stays fixed and the upper one does not: 0.0001 prints as "0.0001", 1e16
  // as "1e16".
  if (mag != 0 && (mag < 1e-4f || mag >= 1e16f)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, end);
    // "1e-05" -> "1e-5", "2e+16" -> "2e16".
    const auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      neg = exp[0] == '-';
      exp.erase(0, 1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, end);
  // Whole numbers come out of to_chars without a point, so 1 becomes "1" and then "1.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// The pointer refers into obj and is valid only while obj lives unchanged. Null means the key is
// absent or obj is no object; a key holding JSON null gives a pointer to that null, so callers can
// tell the two apart.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The cap id of a search hit: capability.id when it is a text, else "".
std::string hit_cap_id(const json& capability) {
  const json* id = member(capability, "id");
  return id && id->is_string() ? id->get<std::string>() : std::string();
}

// Reads the search reply: {"results": [{"peerId", "capability", "similarity"}]} (an array in
// the place of an object is read by position).
Result<std::vector<Hit>> read_find(const std::string& body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error("invalid JSON");
  // A missing or null "results" leaves this empty array, which is a valid reply without hits and
  // later ends as no_match, not as a decode error.
  json results = json::array();
  if (doc.is_object()) {
    if (doc.contains("results")) results = doc["results"];
  } else if (doc.is_array()) {
    if (!doc.empty()) results = doc[0];
  } else {
    return Error("invalid type, expected struct FindResp");
  }
  if (results.is_null()) results = json::array();
  if (!results.is_array()) return Error("results: invalid type, expected a sequence");
  std::vector<Hit> hits;
  for (const auto& r : results) {
    Hit h;
    if (r.is_array()) {
      if (r.size() < 2)
        return Error("invalid length " + std::to_string(r.size()) +
                     ", expected struct FindHit with 3 elements");
      if (!r[0].is_string()) return Error("peerId: invalid type, expected a string");
      h.peer_id = r[0].get<std::string>();
      h.capability = r[1];
      if (r.size() > 2 && r[2].is_number()) h.similarity = r[2].get<float>();
    } else if (r.is_object()) {
      const json* peer = member(r, "peerId");
      if (!peer) return Error("missing field `peerId`");
      if (!peer->is_string()) return Error("peerId: invalid type, expected a string");
      const json* cap = member(r, "capability");
      if (!cap) return Error("missing field `capability`");
      h.peer_id = peer->get<std::string>();
      h.capability = *cap;
      // An absent similarity stays 0, so such a hit fails a floor like 0.1 but passes when no
      // floor is set. A null or text value makes the whole reply an error.
      if (const json* sim = member(r, "similarity")) {
        if (!sim->is_number()) return Error("similarity: invalid type, expected f32");
        h.similarity = sim->get<float>();
      }
    } else {
      return Error("invalid type, expected struct FindHit");
    }
    hits.push_back(std::move(h));
  }
  return hits;
}

// Reads the call reply: "result" (any), "summary" (text or null), "latencyMs" (unsigned; null
// is an error), "workspacePatchSignature" (null or complete).
Result<CallReply> read_call(const std::string& body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error("invalid JSON");
  if (!doc.is_object()) return Error("invalid type, expected struct CallResp");
  CallReply reply;
  // An absent "result" leaves a JSON null, which is passed on as the outcome's result.
  if (const json* r = member(doc, "result")) reply.result = *r;
  if (const json* s = member(doc, "summary")) {
    if (s->is_string())
      reply.summary = s->get<std::string>();
    else if (!s->is_null())
      return Error("summary: invalid type, expected a string");
  }
  // The JSON parser marks only non-negative integers as unsigned, so 12 passes while -1 and 12.0
  // are errors. The value is checked but not kept.
  if (const json* l = member(doc, "latencyMs"))
    if (!l->is_number_unsigned()) return Error("latencyMs: invalid type, expected u64");
  if (const json* sig = member(doc, "workspacePatchSignature"); sig && !sig->is_null()) {
    if (!sig->is_object())
      return Error(
          "workspacePatchSignature: invalid type, expected struct "
          "WorkspacePatchSignatureMetadata");
    // Only presence and type are checked, and the first problem in this order is the one reported.
    // None of these values go into CallReply.
    for (const char* key : {"algorithm", "publicKey", "signatureSha256", "patchSha256"}) {
      const json* v = member(*sig, key);
      if (!v) return Error(std::string("workspacePatchSignature: missing field `") + key + "`");
      if (!v->is_string())
        return Error(std::string("workspacePatchSignature.") + key +
                     ": invalid type, expected a string");
    }
    const json* count = member(*sig, "fileCount");
    if (!count) return Error("workspacePatchSignature: missing field `fileCount`");
    if (!count->is_number_unsigned())
      return Error("workspacePatchSignature.fileCount: invalid type, expected usize");
  }
  return reply;
}

}  // namespace

// This and the factories below fill in only the fields that belong to their kind, so readers must
// look at kind first.
DelegateError DelegateError::http(std::uint16_t status, std::string body) {
  DelegateError e;
  e.kind = Kind::http;
  e.status = status;
  e.body = std::move(body);
  return e;
}
DelegateError DelegateError::transport(std::string message) {
  DelegateError e;
  e.kind = Kind::transport;
  e.message = std::move(message);
  return e;
}
DelegateError DelegateError::decode(std::string message) {
  DelegateError e;
  e.kind = Kind::decode;
  e.message = std::move(message);
  return e;
}
// Absent candidates mean that the list of caps could not be had, an empty list that there are
// none; display words the two differently.
DelegateError DelegateError::no_match(std::string role,
                                      std::optional<std::vector<CapCandidate>> candidates,
                                      std::optional<float> min_similarity, std::uint64_t k) {
  DelegateError e;
  e.kind = Kind::no_match;
  e.role = std::move(role);
  e.candidates = std::move(candidates);
  e.min_similarity = min_similarity;
  e.k = k;
  return e;
}

std::string DelegateError::display() const {
  switch (kind) {
    case Kind::http:
      return "daemon HTTP " + std::to_string(status) + ": " + body;
    case Kind::transport:
      return "transport: " + message;
    case Kind::decode:
      return "decode: " + message;
    case Kind::no_match:
      break;
  }
  // For role "review", k 8 and a floor of 0.5 this gives "no cap matched role=review (k=8,
  // min_sim=Some(0.5))"; without a floor it shows min_sim=None.
  std::string out = "no cap matched role=" + role + " (k=" + std::to_string(k) + ", min_sim=" +
                    (min_similarity ? "Some(" + float_text(*min_similarity) + ")" : "None") + ")";
  if (!candidates) return out;
  if (candidates->empty())
    return out + "\n  No local caps registered. Run `zelk agent add <kind>` first.";
  out += "\n  Available caps (★ = has AGENTS.md):\n";
  for (const auto& c : *candidates)
    out += "    " + std::string(c.has_derived_tags ? "★" : " ") + " " + c.id + "\n";
  out += "  Fix: rename your workflow node role to one of the above,\n";
  out += "       or run `zelk agent init <cap>` to add AGENTS.md so its\n";
  out += "       boundary tags surface in /find.";
  return out;
}

DaemonDelegate::DaemonDelegate(std::string base_url, std::optional<std::string> admin_token,
                               http::Client client)
    : base_url_(std::move(base_url)),
      admin_token_(std::move(admin_token)),
      client_(std::move(client)) {}

// The request is taken by value because the coroutine uses it after suspensions, when a caller's
// object might be gone.
asio::awaitable<DelegateReply> DaemonDelegate::delegate(DelegateRequest request) {
  const auto started = std::chrono::steady_clock::now();
  const std::string base = trimmed_base(base_url_);
  std::string peer_id, cap_id;
  // This value is reported for a pinned target, which is never searched for or scored.
  float similarity = 1.0f;

  // A pin bypasses the search entirely, so different_from and min_similarity have no effect on it.
  if (request.pinned) {
    peer_id = request.pinned->first;
    cap_id = request.pinned->second;
  } else {
    const std::uint64_t k = request.k.value_or(8);
    const std::string find_url =
        base + "/find?query=" + percent_encode(request.role) + "&k=" + std::to_string(k);
    auto finding = client_.get(find_url);
    auto found = co_await std::move(finding);
    if (!found) co_return DelegateError::transport("find: " + found.error().message());
    if (found->status < 200 || found->status > 299)
      co_return DelegateError::http(static_cast<std::uint16_t>(found->status), found->body);
    auto hits = read_find(found->body);
    if (!hits) co_return DelegateError::decode("find json: " + hits.error().message());

    // One set serves for both peer ids and cap ids: an entry "a" rules out hits on peer "a" as
    // well as hits whose cap is "a".
    const std::unordered_set<std::string> excluded(request.different_from.begin(),
                                                   request.different_from.end());
    // Points into hits, so what is needed is copied out before this block ends. The first
    // acceptable hit in reply order wins, not the highest score: with a floor of 0.6, scores of
    // 0.55, 0.7 and 0.9 take the 0.7.
    const Hit* taken = nullptr;
    for (const auto& hit : *hits) {
      if (excluded.count(hit.peer_id) || excluded.count(hit_cap_id(hit.capability))) continue;
      // Skipped only when the floor is above the similarity (NaN on either side passes).
      if (request.min_similarity && *request.min_similarity > hit.similarity) continue;
      taken = &hit;
      break;
    }
    if (!taken) {
      // From here the result is no_match whatever happens; the extra request only gathers caps for
      // the message, and its own failure leaves candidates absent.
      std::optional<std::vector<CapCandidate>> candidates;
      auto listing = client_.get(base + "/capabilities");
      auto listed = co_await std::move(listing);
      if (listed && listed->status >= 200 && listed->status <= 299) {
        json arr = json::parse(listed->body, nullptr, false);
        if (arr.is_array()) {
          std::vector<CapCandidate> list;
          bool ok = true;
          for (const auto& el : arr) {
            const json* id = member(el, "id");
            if (!id || !id->is_string()) {
              // One element without a text id discards the whole list, so the message never shows
              // a partial one.
              ok = false;
              break;
            }
            const json* tags = member(el, "derivedTags");
            list.push_back({id->get<std::string>(), tags && tags->is_object()});
          }
          if (ok) candidates = std::move(list);
        }
      }
      co_return DelegateError::no_match(request.role, std::move(candidates), request.min_similarity,
                                        k);
    }
    // Checked again because hit_cap_id turns a missing id into an empty text. A taken hit without
    // an id ends the delegation here; later hits are not tried.
    const json* id = member(taken->capability, "id");
    if (!id || !id->is_string()) co_return DelegateError::decode("candidate has no capability.id");
    peer_id = taken->peer_id;
    cap_id = id->get<std::string>();
    similarity = taken->similarity;
  }

  const std::string task_id = uuid::v4();
  json input = std::move(request.input);
  // Only an object can carry the task ids, which replace input members of the same names. Any
  // other input is sent unchanged, and the outcome still reports task_id.
  if (input.is_object()) {
    input["__zelkTaskId"] = task_id;
    if (request.parent_task_id) input["__zelkParentTaskId"] = *request.parent_task_id;
  }
  json body = json::object();
  body["peerId"] = peer_id;
  body["capability"] = cap_id;
  body["input"] = std::move(input);
  // The two members always agree: session "s1" is sent with newSession false, no session as null
  // with newSession true.
  body["sessionId"] = request.session_id ? json(*request.session_id) : json(nullptr);
  body["newSession"] = !request.session_id.has_value();

  http::Headers headers;
  // The token is attached to the call alone; the search and listing requests above are made
  // without headers.
  if (admin_token_) headers.set("X-Zelk-Admin-Token", *admin_token_);
  auto calling = client_.post(base + "/call", body.dump(), "application/json", std::move(headers));
  auto called = co_await std::move(calling);
  if (!called) co_return DelegateError::transport("call: " + called.error().message());
  if (called->status < 200 || called->status > 299)
    co_return DelegateError::http(static_cast<std::uint16_t>(called->status), called->body);
  auto reply = read_call(called->body);
  if (!reply) co_return DelegateError::decode("call json: " + reply.error().message());

  DelegateOutcome out;
  out.cap_id = std::move(cap_id);
  out.peer_id = std::move(peer_id);
  out.task_id = task_id;
  // The pointer refers into reply->result, so the text must be copied before the result is moved
  // out below. A missing or non-text "text" falls back to the summary, then to an empty text.
  const json* text = member(reply->result, "text");
  if (text && text->is_string())
    out.text = text->get<std::string>();
  else
    out.text = reply->summary.value_or("");
  out.result = std::move(reply->result);
  // The measured time of the whole delegation (search and call); the daemon's own latencyMs
  // is part of it already and is not added again.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The cast truncates, so 1999.9 ms is reported as 1999, and anything under one millisecond as 0.
  out.latency_ms = elapsed.count() > 0
                       ? static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
                       : 0;
  out.similarity = similarity;
  co_return out;
}

std::shared_ptr<Delegator> make_daemon_delegate(std::string base_url,
                                                std::optional<std::string> admin_token,
                                                http::Client client) {
  return std::make_shared<DaemonDelegate>(std::move(base_url), std::move(admin_token),
                                          std::move(client));
}

std::shared_ptr<Delegator> make_daemon_delegate(std::string base_url,
                                                std::optional<std::string> admin_token) {
  // The timeout is 15 minutes, as a call waits for the peer's whole answer. If this client cannot
  // be created, a default-constructed one takes its place and the caller still gets a delegator.
  auto client = http::Client::create({.timeout = std::chrono::seconds(900)});
  return make_daemon_delegate(std::move(base_url), std::move(admin_token),
                              client ? *client : http::Client());
}

}  // namespace zelk::agent::delegate
