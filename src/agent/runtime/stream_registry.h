#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/runtime/async_queue.h"
#include "core/encoding.h"
#include "core/sharded_map.h"
#include "net/byte_stream.h"

// Routing of accepted streams of "/zelk/stream/1.0.0" by the stream id in their header: a
// registered sink receives the chunks a peer streams in (a streamed remote call waits on
// it); a registered source is pumped out to the peer that opened the stream. A stream id is
// served by one stream at most: taking a slot's content empties it.
namespace zelk::agent::runtime {

using ChunkQueue = AsyncQueue<Bytes>;
using ChunkSender = QueueSender<Bytes>;

template <class T>
struct StreamSlot {
  std::mutex mutex;
  std::optional<T> value;

  // The content, leaving the slot empty; none when empty or locked right now.
  std::optional<T> try_take() {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock() || !value) return std::nullopt;
    std::optional<T> out = std::move(value);
    value.reset();
    return out;
  }
};

struct StreamRegistry {
  ShardedMap<std::string, std::shared_ptr<StreamSlot<std::shared_ptr<ChunkQueue>>>> sources;
  ShardedMap<std::string, std::shared_ptr<StreamSlot<ChunkSender>>> sinks;

  // Files a sink for the id; the returned queue's receiving side belongs to the caller.
  std::shared_ptr<ChunkQueue> register_sink(const std::string& stream_id, std::size_t capacity);
  // Whether the id's sink is still registered and unclaimed.
  bool sink_unclaimed(const std::string& stream_id) const;
  void remove(const std::string& stream_id);
};

// Serves one accepted stream to its end (header, then pump out or forward in).
boost::asio::awaitable<void> handle_incoming_stream(std::string peer_id,
                                                    std::unique_ptr<net::ByteStream> stream,
                                                    std::shared_ptr<StreamRegistry> registry);

}  // namespace zelk::agent::runtime
