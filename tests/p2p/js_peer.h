#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"

namespace zelk::p2p::test {

// The directory holding the JavaScript peer and its npm packages, installed on first use
// with `npm ci` from the committed lock file into a cache directory (ZELK_INTEROP_CACHE, or
// ~/.cache/zelk-interop). Fails (never skips) when npm cannot install them.
Result<std::filesystem::path> js_peer_dir();

// A running JavaScript libp2p peer (tests/p2p/js/peer.mjs, or another script of that
// directory given with its arguments): JSON commands in, JSON events out.
class JsPeer {
 public:
  static Result<std::unique_ptr<JsPeer>> start(boost::asio::io_context& io,
                                               std::vector<std::string> script = {"peer.mjs"});
  ~JsPeer();

  void send(const nlohmann::json& command);
  // The next event whose "event" is `name` (others are kept for later), within `limit`.
  boost::asio::awaitable<Result<nlohmann::json>> next(
      std::string name, std::chrono::milliseconds limit = std::chrono::seconds(15));

  const std::string& peer_id() const { return peer_id_; }
  // Its first TCP address, and every address it listens on.
  const std::string& addr() const { return addr_; }
  const std::vector<std::string>& addrs() const { return addrs_; }

  struct Pipes;

 private:
  JsPeer() = default;
  // An event already read whose name is `name` (or an error event).
  std::optional<nlohmann::json> take_pending(const std::string& name);
  pid_t pid_ = -1;
  std::unique_ptr<Pipes> pipes_;
  std::string peer_id_;
  std::string addr_;
  std::vector<std::string> addrs_;
};

}  // namespace zelk::p2p::test
