#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/host.h"
#include "transport/detail/mailbox.h"
#include "transport/detail/ring_queue.h"
#include "transport/node_handle.h"

// The insides of the handle types, shared by the handle and the transport start.
namespace zelk::transport::node {

namespace detail {
class Task;
}

using CommandBox = transport::detail::Mailbox<NodeCommand>;
// Events are large (an agent request is held in place): their queue keeps its block.
using EventBox = transport::detail::Mailbox<NodeEvent, transport::detail::RingQueue<NodeEvent>>;
// Carries nothing: the transport task releases its one sender when it has ended entirely.
using FinishedBox = transport::detail::Mailbox<bool>;

// One command is always in the hands of the task's command reader, so the box itself holds
// one fewer than the channel's capacity.
inline constexpr std::size_t kCommandBoxCapacity = kCommandCapacity - 1;

struct EventReceiver::Impl {
  explicit Impl(std::shared_ptr<EventBox> b) : box(std::move(b)) {}
  ~Impl() { box->close(); }
  std::shared_ptr<EventBox> box;
};

struct StreamControl::Impl {
  p2p::WeakHost host;
  boost::asio::any_io_executor strand;
};

struct NodeHandle::Impl {
  Impl(EventReceiver ev, std::shared_ptr<CommandBox> cmds, StreamControl st,
       std::shared_ptr<pipe_phase::PipeTable> p, p2p::PeerId id, boost::asio::any_io_executor ex,
       std::shared_ptr<FinishedBox> done, std::weak_ptr<detail::Task> t)
      : events(std::move(ev)),
        commands(std::move(cmds)),
        finished(std::move(done)),
        streams(std::move(st)),
        pipes(std::move(p)),
        local_peer_id(std::move(id)),
        strand(std::move(ex)),
        task(std::move(t)) {}
  ~Impl() { commands->release_sender(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  EventReceiver events;
  std::shared_ptr<CommandBox> commands;
  std::shared_ptr<FinishedBox> finished;
  StreamControl streams;
  std::shared_ptr<pipe_phase::PipeTable> pipes;
  p2p::PeerId local_peer_id;
  boost::asio::any_io_executor strand;
  std::weak_ptr<detail::Task> task;  // the agent protocol's fast lane
};

}  // namespace zelk::transport::node
