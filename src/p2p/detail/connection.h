#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/events.h"
#include "p2p/yamux.h"

namespace zelk::p2p::detail {

// A live connection: its description, its Yamux session and its stream bookkeeping.
struct Connection {
  Connection(const boost::asio::any_io_executor& ex_, ConnectionInfo info_,
             std::shared_ptr<yamux::Session> session_, std::chrono::milliseconds negotiate_timeout_)
      : ex(ex_),
        info(std::move(info_)),
        session(std::move(session_)),
        negotiate_timeout(negotiate_timeout_) {}

  boost::asio::any_io_executor ex;
  ConnectionInfo info;
  std::shared_ptr<yamux::Session> session;
  std::chrono::milliseconds negotiate_timeout;
  std::size_t negotiating = 0;  // inbound streams still choosing a protocol
  std::size_t held_open = 0;    // ConnectionHandle::hold_open tokens alive
};

}  // namespace zelk::p2p::detail
