/*
 * Lists the caps that the local daemon holds for one owner. run() settles the owner id, from its
 * argument or from the local key file, fetches /find, decodes the reply and passes the hits to
 * render(), which builds the whole text before anything is printed. render() derives a cap's owner
 * from the public key in its certificate, groups the matches by peer and strips control characters
 * from the ids and descriptions it shows.
 */
#include "cli/cmds/owner.h"

#include <cstdio>
#include <map>

#include "cli/cmds/find.h"
#include "cli/terminal_text.h"
#include "codec/codec.h"
#include "core/encoding.h"
#include "core/paths.h"
#include "http/client.h"
#include "identity/owner.h"
#include "identity/owner_keys.h"

namespace zelk::cli::cmds::owner {

using codec::field;

ZELK_DEFINE_STRUCT(MatchEntry, "MatchEntry", field("peerId", &MatchEntry::peer_id),
                   field("capability", &MatchEntry::capability));

// A reply without `results` decodes to an empty list instead of failing.
ZELK_DEFINE_STRUCT(OwnerFindResp, "OwnerFindResp",
                   field("results", &OwnerFindResp::results).or_default());

Result<std::vector<MatchEntry>> read_find_reply(std::string_view body) {
  auto reply = codec::from_json<OwnerFindResp>(body);
  if (!reply) return std::move(reply).error().context("parse /find response");
  return std::move(reply->results);
}

}  // namespace zelk::cli::cmds::owner

namespace zelk::cli::cmds::owner {

namespace {

// Cuts at a byte limit without splitting a UTF-8 character: while the byte at the cut is a
// continuation byte (10xxxxxx), the cut moves back. With a limit of 4 and a three-byte character
// at bytes 3 to 5, the cut goes from 4 to 3. The ellipsis comes on top of the limit.
std::string cut_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

// A missing member, or one that is not a string, gives an empty string, so a cap with odd fields
// still gets its line.
std::string owner_text(const nlohmann::json& v, const char* name) {
  if (!v.is_object()) return {};
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Match {
  std::string peer_id, cap_id, description;
};

}  // namespace

// Each entry adds to `total`, then to `missing` if no owner can be derived from it, or to
// `matched` if its fingerprint equals `owner`. A cap with a readable key of another owner adds to
// neither of the two.
std::string render(const std::vector<MatchEntry>& entries, std::string_view owner, bool you) {
  std::size_t total = 0, missing = 0;
  std::map<std::string, std::vector<Match>> by_peer;
  std::size_t matched = 0;
  for (const auto& e : entries) {
    ++total;
    const nlohmann::json& cap = e.capability;
    if (!cap.is_object()) {
      ++missing;
      continue;
    }
    auto cert = cap.find("ownerCert");
    // contains() has to come before the lookup: operator[] on a const JSON object is undefined for
    // an absent key.
    if (cert == cap.end() || !cert->is_object() || !cert->contains("ownerPubkey") ||
        !(*cert)["ownerPubkey"].is_string()) {
      ++missing;
      continue;
    }
    // A malformed key in the cache cannot be attributed: it counts as missing.
    auto raw = base64_decode((*cert)["ownerPubkey"].get<std::string>());
    if (!raw) {
      ++missing;
      continue;
    }
    auto fp = identity::owner::fingerprint(*raw);
    if (!fp) {
      ++missing;
      continue;
    }
    if (*fp != owner) continue;
    by_peer[e.peer_id].push_back(
        {e.peer_id, owner_text(cap, "id"), owner_text(cap, "shortDescription")});
    ++matched;
  }
  std::string out;
  const std::string shown_owner = terminal_text::strip_controls(owner);
  if (matched == 0) {
    out += "(no caps cached for owner " + shown_owner + ")\n";
    // With 5 entries and no match, 5 missing give the first text and 2 missing give "2 of 5". An
    // empty reply gives neither.
    if (missing != 0 && missing == total) {
      out += "\n  All " + std::to_string(total) +
             " cached caps lack an ownerCert (likely from peers running\n"
             "  zelk < alpha.19, before owner attribution shipped). They'll start carrying\n"
             "  certs once those peers upgrade. Until then, owner-based grouping won't\n"
             "  surface anything.\n";
    } else if (missing != 0) {
      out += "\n  " + std::to_string(missing) + " of " + std::to_string(total) +
             " cached caps lack an ownerCert (peers on zelk < alpha.19).\n"
             "  Coverage will improve as the network upgrades.\n";
    }
    if (!you)
      out +=
          "\n  Note: only caps whose visibility allowed YOU to receive the broadcast are in "
          "cache.\n  For friends-only / private caps, you need to be on the owner's trust "
          "list.\n";
    return out;
  }
  out += shown_owner + (you ? " (you)" : "") + "  —  " + std::to_string(matched) + " caps across " +
         std::to_string(by_peer.size()) + " peers\n";
  // The map yields peers in byte order of their id; the caps under a peer keep the order of the
  // reply.
  for (const auto& [peer, matches] : by_peer) {
    out += "  peer " + terminal_text::strip_controls(cut_bytes(peer, 16)) + "\n";
    for (const auto& m : matches) {
      std::string id = terminal_text::strip_controls(m.cap_id);
      std::size_t chars = 0;
      // Counts characters by skipping continuation bytes, since a byte count would pad ids with
      // non-ASCII letters too little. An id of 12 characters gets 8 spaces, one of 20 or more gets
      // none.
      for (unsigned char c : id)
        if ((c & 0xc0) != 0x80) ++chars;
      if (chars < 20) id.append(20 - chars, ' ');
      out +=
          "    " + id + "  " + terminal_text::strip_controls(cut_bytes(m.description, 60)) + "\n";
    }
  }
  return out;
}

Result<void> run(const std::optional<std::string>& owner_id) {
  std::string owner;
  const bool you = !owner_id;
  if (owner_id) {
    owner = *owner_id;
  } else {
    const auto path = core::zelk_home() / "owner.json";
    auto keys = identity::owner_keys::OwnerKeyFile::load(path);
    if (!keys)
      return std::move(keys)
          .error()
          .context("load owner keys from " + path.string())
          .context("read ~/.zelk/owner.json — run `zelk init` first");
    owner = keys->owner_id;
  }
  http::Client client;
  auto res = client.get_blocking("http://127.0.0.1:7878/find?query=&k=999");
  if (!res) return std::move(res).error().context("daemon /find unreachable — is `zelk` running?");
  if (res->status < 200 || res->status > 299) {
    const std::string_view reason = http::reason_phrase(res->status);
    // A status without a known reason phrase is reported by its number alone.
    return Error("daemon /find returned HTTP " + std::to_string(res->status) +
                 (reason.empty() ? "" : " " + std::string(reason)));
  }
  auto entries = read_find_reply(res->body);
  if (!entries) return std::move(entries).error();
  const std::string out = render(*entries, owner, you);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

}  // namespace zelk::cli::cmds::owner
