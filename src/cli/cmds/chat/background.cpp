/*
 * Runs long-lived work as separate coroutines and lets start() return as soon as the work either
 * reports that it is serving or ends. Each piece is shared by its callbacks and the owner: a
 * channel carries its steps, and result holds its outcome. Pieces that reached serving are kept
 * until stop_all() cancels them and waits for a limited time, while the destructor only signals
 * cancellation.
 */
#include "cli/cmds/chat/background.h"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::cli::cmds::chat::background {

namespace asio = boost::asio;

// Outside the anonymous namespace: a piece (a member type of BackgroundWork) holds them.
enum class Step { serving, ended };
using StepChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Step)>;

struct BackgroundWork::Piece {
  explicit Piece(asio::any_io_executor ex) : steps(ex, 2) {}
  asio::cancellation_signal cancel;
  StepChannel steps;  // room for both steps: sending never waits
  // Empty while the work runs, which is how the rest of the code tells a live piece from an ended
  // one.
  std::optional<Result<void>> result;
};

namespace {

using Piece = BackgroundWork::Piece;

asio::awaitable<void> tell_serving(std::shared_ptr<Piece> piece) {
  piece->steps.try_send(boost::system::error_code{}, Step::serving);
  co_return;
}

asio::awaitable<std::optional<Step>> next_step(std::shared_ptr<Piece> piece) {
  boost::system::error_code ec;
  Step step = co_await piece->steps.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return step;
}

}  // namespace

BackgroundWork::BackgroundWork() = default;
BackgroundWork::~BackgroundWork() {
  for (auto& p : pieces_)
    if (!p->result) p->cancel.emit(asio::cancellation_type::terminal);
}

asio::awaitable<std::optional<Result<void>>> BackgroundWork::start(ServingWork work) {
  auto ex = co_await asio::this_coro::executor;
  auto piece = std::make_shared<Piece>(ex);
  std::function<asio::awaitable<void>()> serving = [piece] { return tell_serving(piece); };
  auto body = work(std::move(serving));
  // The handler's own shared pointer keeps the piece, and with it the cancellation signal, alive
  // until the work ends, even after pieces_ has let go of it.
  auto on_end = [piece](std::exception_ptr e, Result<void> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        r = Error(ex.what());
      } catch (...) {
        r = Error("the work ended with an unknown exception");
      }
    }
    // Stored before the step is sent, so whoever receives "ended" finds the result in place.
    piece->result = std::move(r);
    piece->steps.try_send(boost::system::error_code{}, Step::ended);
  };
  asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(piece->cancel.slot(), on_end));
  auto receiving = next_step(piece);
  std::optional<Step> step = co_await std::move(receiving);
  // Steps arrive in sending order, so work that serves and then fails at once still counts as
  // started; its result stays in the piece.
  if (step == Step::serving) {
    pieces_.push_back(piece);
    co_return std::nullopt;
  }
  if (piece->result) co_return std::move(*piece->result);
  co_return Error("the work ended without a result");
}

asio::awaitable<void> BackgroundWork::stop_all(std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  // Emptied before the first suspension, so running() drops to 0 at once and a start() during the
  // wait adds to a fresh list.
  std::vector<std::shared_ptr<Piece>> pieces = std::exchange(pieces_, {});
  // All pieces are cancelled before any is awaited, so they wind down side by side.
  for (auto& p : pieces)
    if (!p->result) p->cancel.emit(asio::cancellation_type::terminal);
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  // One deadline covers all pieces: with a grace of 500 ms, if the first takes 400, the others
  // have 100 left.
  deadline.expires_after(grace);
  for (auto& p : pieces) {
    while (!p->result) {
      boost::system::error_code ec;
      auto receiving = next_step(p);
      auto expiring = deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto race = std::move(receiving) || std::move(expiring);
      auto outcome = co_await std::move(race);
      if (outcome.index() == 1) co_return;  // out of time: the runtime drops the rest
      if (!std::get<0>(outcome)) break;
    }
  }
}

std::size_t BackgroundWork::running() const {
  std::size_t n = 0;
  // Ended pieces remain in the list, so its size alone would overcount.
  for (const auto& p : pieces_)
    if (!p->result) ++n;
  return n;
}

}  // namespace zelk::cli::cmds::chat::background
