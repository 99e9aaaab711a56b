/*
 * Connects accepted streams with in-process queues. An accepted stream is read up to its header,
 * and the id found there selects a source, whose chunks are written out, or else a sink, which
 * gets the chunks read in. Claiming empties the slot but leaves its map entry, so whoever
 * registered an id also has to call remove.
 */
#include "agent/runtime/stream_registry.h"

#include "agent/runtime/stream_frame.h"
#include "core/log.h"
#include "protocol/stream.h"

namespace zelk::agent::runtime {
namespace {

constexpr std::string_view kStreamTarget = "zelk_agent::runtime::async_task";

void stream_warn(const std::string& message) {
  log::emit({log::Level::warn, kStreamTarget, message});
}

}  // namespace

std::shared_ptr<ChunkQueue> StreamRegistry::register_sink(const std::string& stream_id,
                                                          std::size_t capacity) {
  // The sender in the slot and the returned pointer share this one queue, so what the stream sends
  // is what the caller pops.
  auto queue = std::make_shared<ChunkQueue>(capacity);
  auto slot = std::make_shared<StreamSlot<ChunkSender>>();
  slot->value.emplace(queue);
  sinks.insert(stream_id, std::move(slot));
  return queue;
}

// A claimed sink still has its map entry, so the slot's content has to be looked at too.
bool StreamRegistry::sink_unclaimed(const std::string& stream_id) const {
  auto slot = sinks.get_cloned(stream_id);
  if (!slot) return false;
  std::lock_guard lock((*slot)->mutex);
  return (*slot)->value.has_value();
}

// A stream that has already claimed its content holds it in its own coroutine and is not stopped
// by this.
void StreamRegistry::remove(const std::string& stream_id) {
  sources.remove(stream_id);
  sinks.remove(stream_id);
}

// The parameters are taken by value so that the coroutine owns them across its suspensions.
boost::asio::awaitable<void> handle_incoming_stream(std::string peer_id,
                                                    std::unique_ptr<net::ByteStream> stream,
                                                    std::shared_ptr<StreamRegistry> registry) {
  Result<Frame> header = co_await read_frame(*stream);
  if (!header) {
    stream_warn("[stream-accept] " + peer_id + " read header: " + header.error().message());
    co_return;
  }
  if (std::holds_alternative<StreamEnd>(*header)) {
    stream_warn("[stream-accept] " + peer_id + " closed before header");
    co_return;
  }
  Result<protocol::StreamOpen> open = protocol::decode_stream_open(std::get<Bytes>(*header));
  if (!open) {
    stream_warn("[stream-accept] " + peer_id + " bad header: " + open.error().message());
    co_return;
  }
  const std::string& id = open->stream_id;

  std::optional<std::shared_ptr<ChunkQueue>> source;
  // Sources are tried before sinks, so an id filed in both is pumped out to the peer.
  if (auto slot = registry->sources.get_cloned(id)) source = (*slot)->try_take();
  if (source) {
    for (;;) {
      std::optional<Bytes> chunk = co_await (*source)->pop();
      if (!chunk) break;
      Result<void> w = co_await write_frame(*stream, *chunk);
      // Leaves the loop instead of returning, so that the receiver is closed after a failed write
      // as well as after the last chunk.
      if (!w) {
        stream_warn("[stream-accept] " + peer_id + " write chunk: " + w.error().message());
        break;
      }
    }
    (*source)->close_receiver();
    co_return;
  }

  std::optional<ChunkSender> sink;
  if (auto slot = registry->sinks.get_cloned(id)) sink = (*slot)->try_take();
  if (sink) {
    for (;;) {
      Result<Frame> frame = co_await read_frame(*stream);
      if (!frame) {
        stream_warn("[stream-accept] " + peer_id +
                    " read incoming chunk: " + frame.error().message());
        break;
      }
      if (std::holds_alternative<StreamEnd>(*frame)) break;
      Bytes& payload = std::get<Bytes>(*frame);
      // Keepalives stop here; the receiving side never gets an empty chunk.
      if (payload.empty()) continue;
      auto sent = sink->send(std::move(payload));
      // Each send is awaited before the next frame is read, which keeps the chunks in order and at
      // most one of them in hand. A false result ends the reading.
      if (!co_await std::move(sent)) break;
    }
    co_return;
  }

  // Also reached for a registered id whose content an earlier stream has already taken.
  stream_warn("[stream-accept] " + peer_id + " unknown streamId " + id);
  (void)co_await stream->shutdown_write();
}

}  // namespace zelk::agent::runtime
