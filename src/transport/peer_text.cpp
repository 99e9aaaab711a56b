/*
 * Serves a peer's text from a ring of sixteen slots searched linearly, writing it out only on a
 * miss. Each thread has its own ring, so no lock is needed.
 */
#include "transport/peer_text.h"

#include <array>
#include <cstddef>

namespace zelk::transport {

namespace {

struct RememberedText {
  p2p::PeerId peer;
  std::string text;
};

constexpr std::size_t kRemembered = 16;

}  // namespace

const std::string& peer_text_ref(const p2p::PeerId& peer) {
  thread_local std::array<RememberedText, kRemembered> remembered;
  thread_local std::size_t filled = 0;
  thread_local std::size_t next = 0;
  for (std::size_t i = 0; i < filled; ++i)
    if (remembered[i].peer == peer) return remembered[i].text;
  RememberedText& slot = remembered[next];
  // Wraps from 15 to 0: the seventeenth distinct peer overwrites the first.
  next = (next + 1) % kRemembered;
  if (filled < kRemembered) ++filled;
  slot.peer = peer;
  slot.text = peer.to_string();
  return slot.text;
}

std::string peer_text(const p2p::PeerId& peer) {
  return peer_text_ref(peer);
}

}  // namespace zelk::transport
