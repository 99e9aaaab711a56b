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

// Owned by the Reply alone: when it goes unanswered, the waiting side sees the end.
template <class T>
struct ReplyState {
  explicit ReplyState(std::shared_ptr<ReplyBox<T>> b) : box(std::move(b)) {}
  ~ReplyState() { box->release_sender(); }
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;
  std::shared_ptr<ReplyBox<T>> box;
};

// A fresh reply: the Reply to put into the command, and the box to wait on.
template <class T>
std::pair<Reply<T>, std::shared_ptr<ReplyBox<T>>> make_reply() {
  auto box = std::make_shared<ReplyBox<T>>(1);
  return {Reply<T>(std::make_shared<ReplyState<T>>(box)), box};
}

}  // namespace zelk::transport::node::detail

namespace zelk::transport::node {

template <class T>
void Reply<T>::send(Result<T> value) {
  if (!state_) return;
  (void)state_->box->try_send(std::move(value));
  state_.reset();
}

}  // namespace zelk::transport::node
