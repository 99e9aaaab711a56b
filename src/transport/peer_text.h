#pragma once

#include <string>

#include "p2p/peer_id.h"

namespace zelk::transport {

// The text form of a peer id (as PeerId::to_string), remembered for the last few peers the
// calling thread asked about: the same peers come back on every request, and writing one out
// costs a long division per digit.
std::string peer_text(const p2p::PeerId& peer);

// The same text without a copy: valid until this thread's next call of either function.
const std::string& peer_text_ref(const p2p::PeerId& peer);

}  // namespace zelk::transport
