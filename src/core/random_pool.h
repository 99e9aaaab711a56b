#pragma once

#include <cstdint>
#include <span>

// Random bytes for the many small draws that are not key material (ids, the payloads of
// liveness probes), from the same generator as crypto::fill_random but taken from a
// per-thread pool that it refills in batches, so a 16-byte id does not pay a whole call into
// the library (which also asks the kernel for the process id each time). Key material keeps
// crypto::fill_random.
namespace zelk::crypto {

// Fills `out` from this thread's pool. Bytes handed out are wiped from the pool; a child
// made by fork() never hands out what its parent's pool held (the pool of the forking thread
// is dropped in the child). Draws larger than 128 bytes go to fill_random.
void fill_random_pooled(std::span<std::uint8_t> out);

}  // namespace zelk::crypto
