#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Warns when a peer's announced build lies far from ours: their wire formats then likely
// differ. It only warns; nothing is refused.
namespace zelk::transport::version_check {

inline constexpr std::string_view kProtocolVersion = "1.0.0";
inline constexpr std::string_view kBuildVersion = "0.1.0-alpha.83";
// This build's agent version: "zelk/1.0.0/0.1.0-alpha.83".
std::string own_agent_version();

struct PeerVersion {
  std::string protocol;
  std::string version;
  std::optional<std::string> extra;
  std::optional<std::uint32_t> alpha;
  friend bool operator==(const PeerVersion&, const PeerVersion&) = default;
};

// "zelk/<protocol>/<version>[/<extra>...]"; nothing for other texts.
std::optional<PeerVersion> parse_user_agent(std::string_view text);

// The "[version-drift] ..." warning when the alpha numbers differ by 10 or more.
std::optional<std::string> version_check(std::string_view peer_label, const PeerVersion& peer);

}  // namespace zelk::transport::version_check
