#pragma once

#include "core/encoding.h"
#include "p2p/keys.h"

namespace zelk::identity::test_keys {

// The 64 raw bytes of a key pair whose public half belongs to another key: the secret of
// `key` followed by a fresh key's public key.
inline Bytes with_foreign_public_half(const p2p::Keypair& key) {
  const auto seed = key.seed();
  const auto other = p2p::Keypair::generate();
  Bytes raw(seed.begin(), seed.end());
  raw.insert(raw.end(), other.public_key().bytes().begin(), other.public_key().bytes().end());
  return raw;
}

}  // namespace zelk::identity::test_keys
