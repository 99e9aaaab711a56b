/*
 * Publishes one agent as a capability and keeps it up until Ctrl-C. run() loads the settings first
 * and stops with their error before printing or publishing anything. It then prints a banner,
 * hands the chat handler to the SDK's supervisor and waits for SIGINT on the same executor. On the
 * signal it sets the supervisor's stop flag and returns.
 */
#include "cli/cmds/brindlex_bridge.h"

#include <signal.h>

#include <cstdio>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/brindlex.h"
#include "sdk/lib.h"

namespace zelk::cli::cmds::brindlex_bridge {

namespace asio = boost::asio;

namespace {

// The first `n` characters of a UTF-8 text, and whether it had more.
std::pair<std::string, bool> first_chars(std::string_view text, std::size_t n) {
  // The lead byte gives the length of each character: 0xE4 >> 4 is 14, so three bytes are skipped
  // as one character. A stray continuation byte counts as one character of its own.
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    ++count;
  }
  // A sequence cut short at the end of the text can carry i past it, so i is brought back to the
  // size before it is compared.
  i = std::min(i, text.size());
  return {std::string(text.substr(0, i)), i < text.size()};
}

}  // namespace

asio::awaitable<Result<void>> run() {
  auto ex = co_await asio::this_coro::executor;
  auto config = sdk::brindlex::BrindlexConfig::from_env();
  if (!config) co_return std::move(config).error();
  // The handler shares ownership of the settings, so they stay valid for as long as it holds its
  // pointer. c refers into the same object for the banner.
  auto shared = std::make_shared<const sdk::brindlex::BrindlexConfig>(std::move(*config));
  const auto& c = *shared;

  const std::string rule(56, '=');
  std::string out =
      "\n" + rule + "\n  P2P Agent Bridge — Brindlex v2026.x (zelk)\n" + rule + "\n\n";
  out += "[brindlex-bridge] gateway   : " + c.gateway + "\n";
  out += "[brindlex-bridge] agent_id  : " + c.agent_id + "\n";
  out += "[brindlex-bridge] cap_id    : " + c.cap_id + "\n";
  if (c.cap_desc) out += "[brindlex-bridge] cap_desc  : " + *c.cap_desc + "\n";
  out += "[brindlex-bridge] timeout   : " + std::to_string(c.timeout_ms) + "ms\n";
  if (c.system_prompt) {
    auto [head, more] = first_chars(*c.system_prompt, 100);
    out += "[brindlex-bridge] system    : \"" + head + (more ? "..." : "") + "\"\n";
  }
  std::fputs(out.c_str(), stdout);

  const std::string description =
      c.cap_desc ? *c.cap_desc : "Brindlex bridge → agent=" + c.agent_id;
  sdk::SuperviseHandle supervised = sdk::supervise(
      ex, c.cap_id, description, {}, sdk::brindlex::chat_task_handler(shared), std::nullopt);
  std::fputs("[brindlex-bridge] published, waiting for tasks (Ctrl-C to stop)...\n\n", stdout);
  std::fflush(stdout);

  asio::signal_set interrupt(ex, SIGINT);
  boost::system::error_code ec;
  // The error goes into ec instead of being thrown, so a failed wait becomes an ordinary error
  // result.
  co_await interrupt.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ec.message()).context("wait for Ctrl-C");
  std::fputs("\n[brindlex-bridge] stopping\n", stdout);
  std::fflush(stdout);
  supervised.stop->store(true);
  co_return ok();
}

}  // namespace zelk::cli::cmds::brindlex_bridge
