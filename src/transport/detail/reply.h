#pragma once

#include <list>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "transport/detail/mailbox.h"
#include "transport/node_command.h"

// The two ends of a command's one-shot reply.
namespace zelk::transport::node::detail {

template <class T>
using ReplyBox = transport::detail::Mailbox<Result<T>, std::list<Result<T>>>;

// A reply's senders are counted by its box itself: no block of their own beside it.
template <class T>
inline constexpr ReplySenderOps kReplySenderOps{
    [](void* box) { static_cast<ReplyBox<T>*>(box)->add_sender(); },
    [](void* box) { static_cast<ReplyBox<T>*>(box)->release_sender(); }};

// A fresh reply: the Reply to put into the command, and the box to wait on.
template <class T>
std::pair<Reply<T>, std::shared_ptr<ReplyBox<T>>> make_reply() {
  auto box = std::make_shared<ReplyBox<T>>(1);
  return {Reply<T>(box, &kReplySenderOps<T>), box};
}

}  // namespace zelk::transport::node::detail

namespace zelk::transport::node {

template <class T>
void Reply<T>::send(Result<T> value) {
  if (!box_) return;
  (void)static_cast<detail::ReplyBox<T>*>(box_.get())->try_send(std::move(value));
  drop();
}

}  // namespace zelk::transport::node
