/*
 * Picks the .log file with the latest modification time, prints its last lines under a header, and
 * with `follow` rereads that file every second to print what was added. The choice is made once: a
 * newer file that appears later is not switched to. A missing directory or one without .log files
 * gives a note and success, while an unreadable file is an error on the first read only.
 */
#include "cli/cmds/logs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codec/text_forms.h"
#include "core/files.h"
#include "identity/zelk_dir.h"

namespace zelk::cli::cmds::logs {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

void emit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The dot may not be the first character: "a.log" passes, while ".log" and "a.log.1" do not.
bool has_log_extension(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "log";
}

Result<std::string> read_text(const fs::path& p) {
  auto text = read_file(p);
  if (!text) return std::move(text).error();
  if (!codec::is_valid_utf8(*text))
    return Error("stream did not contain valid UTF-8").context("read " + p.string());
  return std::move(*text);
}

}  // namespace

asio::awaitable<Result<void>> run(std::size_t lines, bool follow) {
  const fs::path dir = identity::zelk_dir() / "logs";
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec || !fs::exists(dir, ec)) {
    emit("(" + dir.string() + " does not exist)\n");
    co_return ok();
  }
  fs::directory_iterator it(dir, ec);
  if (ec) co_return Error(ec.message()).context("read dir " + dir.string());
  std::vector<std::pair<std::optional<std::int64_t>, fs::path>> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!has_log_extension(it->path())) continue;
    // A symbolic link's own time, not its target's.
    std::optional<std::int64_t> t;
    struct stat raw {};
    // Seconds and nanoseconds become one number, so 2 s and 5 ns compare as 2000000005. If lstat
    // fails, the time stays empty.
    if (::lstat(it->path().c_str(), &raw) == 0)
      t = static_cast<std::int64_t>(raw.st_mtim.tv_sec) * 1'000'000'000 + raw.st_mtim.tv_nsec;
    kept.emplace_back(t, it->path());
  }
  if (kept.empty()) {
    emit("(no .log files)\n");
    co_return ok();
  }
  // An empty optional sorts before every value, so a file without a time is chosen only when no
  // file has one. Among equal times the one listed last wins.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const fs::path chosen = dir / kept.back().second.filename();
  emit("== " + chosen.string() + " ==\n");
  auto text = read_text(chosen);
  if (!text) co_return std::move(text).error();

  // These views point into `text`, which must stay alive and unchanged until the output is built.
  std::vector<std::string_view> all;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Only a carriage return before a newline is dropped: "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    all.push_back(line);
  }
  std::string out;
  // The comparison keeps the unsigned subtraction from wrapping. Five lines with a limit of 2
  // start at index 3; a limit of 0 prints none.
  const std::size_t from = all.size() > lines ? all.size() - lines : 0;
  for (std::size_t i = from; i < all.size(); ++i) {
    out.append(all[i]);
    out += '\n';
  }
  emit(out);
  if (!follow) co_return ok();

  std::size_t printed = text->size();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    boost::system::error_code tec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, tec));
    auto again = read_text(chosen);
    // An append caught in the middle of a character makes the read fail as invalid UTF-8.
    // `printed` is left alone, so those bytes come out on a later round.
    if (!again || again->size() <= printed) continue;
    // From the old length, moved forward to a character boundary when a rewrite put it
    // inside a character.
    std::size_t start = printed;
    while (start < again->size() && (static_cast<unsigned char>((*again)[start]) & 0xC0) == 0x80)
      ++start;
    emit(std::string_view(*again).substr(start));
    printed = again->size();
  }
}

}  // namespace zelk::cli::cmds::logs
