#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/result.h"
#include "p2p/kad/routing_table.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"

// The in-memory store of a Kademlia node: value records by key, and provider records (who
// offers the content of a key), each with its expiry.
namespace zelk::p2p::kad {

using Bytes = std::vector<std::uint8_t>;

struct StoreLimits {
  std::size_t max_records = 1024;
  std::size_t max_value_bytes = 65 * 1024;
  std::size_t max_providers_per_key = 20;
  std::size_t max_provided_keys = 1024;  // keys this node provides itself
};

struct Record {
  Bytes key;
  Bytes value;
  std::optional<PeerId> publisher;  // the node that first put it; ours to re-publish when us
  std::optional<std::chrono::steady_clock::time_point> expires;
};

struct ProviderRecord {
  Bytes key;
  PeerId provider;
  std::vector<Multiaddr> addrs;
  std::chrono::steady_clock::time_point expires;
};

class RecordStore {
 public:
  using Clock = std::chrono::steady_clock;

  RecordStore(const PeerId& local, StoreLimits limits = {});

  // Errors carry the names "MaxRecords" and "ValueTooLarge".
  Result<void> put(Record r);
  // The record, unless it is missing or expired (an expired one is removed).
  const Record* get(const Bytes& key, Clock::time_point now = Clock::now());
  void remove(const Bytes& key);
  std::vector<Record> records() const;

  // Adds or refreshes a provider. Full keys keep the providers closest to the key. Our own
  // providing beyond max_provided_keys fails with "MaxProvidedKeys".
  Result<void> add_provider(ProviderRecord p);
  std::vector<ProviderRecord> providers(const Bytes& key, Clock::time_point now = Clock::now());
  // Keys this node provides.
  std::vector<Bytes> provided() const;

  // Drops what has expired.
  void expire(Clock::time_point now);
  std::size_t record_count() const { return records_.size(); }

 private:
  PeerId local_;
  StoreLimits limits_;
  std::map<Bytes, Record> records_;
  std::map<Bytes, std::vector<ProviderRecord>> providers_;
  std::size_t provided_count_ = 0;
};

}  // namespace zelk::p2p::kad
