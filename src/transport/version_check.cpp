/*
 * Builds and parses the slash-separated agent string and compares alpha numbers. version_check()
 * runs our own string through the same parser as a peer's, so both numbers are obtained by the
 * same rules.
 */
#include "transport/version_check.h"

#include <charconv>
#include <cstdlib>
#include <vector>

namespace zelk::transport::version_check {

namespace {
constexpr std::string_view kAlphaPrefix = "0.1.0-alpha.";
constexpr std::int64_t kDriftLimit = 10;
}  // namespace

// A slash inside either constant would shift the pieces that parse_user_agent reads.
std::string own_agent_version() {
  return "zelk/" + std::string(kProtocolVersion) + "/" + std::string(kBuildVersion);
}

std::optional<PeerVersion> parse_user_agent(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    // Empty pieces are kept, so "zelk//" has three pieces and parses with empty protocol and
    // version.
    pieces.push_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (pieces.size() < 3 || pieces[0] != "zelk") return std::nullopt;
  PeerVersion v;
  v.protocol = std::string(pieces[1]);
  v.version = std::string(pieces[2]);
  // Pieces after the fourth are ignored.
  if (pieces.size() > 3) v.extra = std::string(pieces[3]);
  std::string_view ver = pieces[2];
  if (ver.size() > kAlphaPrefix.size() && ver.starts_with(kAlphaPrefix)) {
    std::string_view rest = ver.substr(kAlphaPrefix.size());
    // from_chars does not accept a leading plus, so one is removed here.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    std::uint32_t n = 0;
    if (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      // The number must fill the whole rest and fit 32 bits. "0.1.0-alpha.83" gives 83;
      // "0.1.0-alpha.83-x" still parses as a version, but without an alpha number.
      if (ec == std::errc() && end == rest.data() + rest.size()) v.alpha = n;
    }
  }
  return v;
}

std::optional<std::string> version_check(std::string_view peer_label, const PeerVersion& peer) {
  auto own = parse_user_agent(own_agent_version());
  if (!own) std::abort();  // self version string must always parse
  if (!own->alpha || !peer.alpha) return std::nullopt;
  // Signed 64-bit, since an unsigned difference would wrap for older peers. Against our 83, a peer
  // at 93 is 10 ahead and one at 73 is 10 behind, and both warn; 92 and 74 do not.
  std::int64_t d = static_cast<std::int64_t>(*peer.alpha) - static_cast<std::int64_t>(*own->alpha);
  std::string_view word;
  std::int64_t count = 0;
  if (d >= kDriftLimit) {
    word = "ahead of";
    count = d;
  } else if (d <= -kDriftLimit) {
    word = "behind";
    count = -d;
  } else {
    return std::nullopt;
  }
  return "[version-drift] peer " + std::string(peer_label) + " = " + peer.version + " (" +
         std::to_string(count) + " alpha versions " + std::string(word) +
         " ours = " + std::string(kBuildVersion) +
         "); protocol mismatch likely, upgrade recommended";
}

}  // namespace zelk::transport::version_check
