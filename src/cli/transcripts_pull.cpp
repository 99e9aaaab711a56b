/*
 * Fetches a session's export over HTTP and merges it into the local transcript store. pull checks
 * the id, the response status and the session named by the export before it writes anything; it
 * then creates the local copy or replaces its manifest, and appends the turns in the order of the
 * export. The background route runs the same coroutine: spawn_auto_pull decides whether to start,
 * and auto_pull_task turns a failure into a log entry.
 */
#include "cli/transcripts_pull.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cli/api/sessions.h"
#include "cli/transcripts.h"
#include "cli/transcripts_config.h"
#include "codec/codec.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/paths.h"
#include "http/client.h"

namespace zelk::cli::transcripts_pull {

namespace asio = boost::asio;

// The client is held by reference across suspension points, so it must outlive the coroutine; base
// and session_id are owned by the coroutine itself.
asio::awaitable<Result<PullCounts>> pull(const http::Client& client, std::string base,
                                         std::string session_id) {
  if (!core::is_plain_name(session_id))
    co_return Error("transcript pull: session id `" + session_id + "` is not one plain name",
                    Errc::invalid_data);
  const std::string url = base + "/sessions/" + percent_encode(session_id) + "/export";
  auto getting = client.get(url);
  Result<http::Response> res = co_await std::move(getting);
  if (!res) co_return res.error();
  if (res->status < 200 || res->status > 299)
    co_return Error("GET " + url + " → HTTP " + std::to_string(res->status) + " " +
                    std::string(http::reason_phrase(res->status)));
  auto reply = codec::from_json<api::sessions::ExportResponse>(res->body);
  if (!reply) co_return reply.error();
  // The turns go below the requested id and the directory comes from the manifest: an export
  // that names another session would mix two sessions.
  if (reply->manifest.session_id != session_id)
    co_return Error("GET " + url + ": the export is of session `" + reply->manifest.session_id +
                        "`, not `" + session_id + "`",
                    Errc::invalid_data);

  const auto root = core::transcripts_dir();
  auto created = transcripts::create(root, reply->manifest);
  if (!created) {
    const auto& err = created.error();
    // An existing local copy is the normal case on a repeated pull, so only this kind of failure
    // continues; others end the pull.
    if (!std::holds_alternative<protocol::TranscriptAlreadyExists>(err)) co_return err.to_error();
    std::error_code ec;
    const auto dir = transcripts::session_dir(root, session_id);
    (void)std::filesystem::status(dir, ec);
    if (ec)
      co_return protocol::TranscriptStoreError(protocol::TranscriptNotFound{session_id}).to_error();
    // Replaced before the turns go in, because append_turn moves the manifest along with each turn
    // it stores; saving it afterwards would undo that.
    auto saved =
        transcripts::save_manifest(transcripts::manifest_path(root, session_id), reply->manifest);
    if (!saved) co_return saved.error().to_error();
  }

  PullCounts counts;
  for (const auto& turn : reply->turns) {
    auto appended = transcripts::append_turn(root, session_id, turn);
    if (appended) {
      ++counts.appended;
    } else if (std::holds_alternative<protocol::TranscriptDuplicateTurn>(appended.error())) {
      // A turn already stored is counted and passed over, which makes pulling repeatable: with
      // turns 0 to 2 stored and 0 to 4 exported, the counts are 2 appended and 3 present.
      ++counts.already_present;
    } else {
      co_return appended.error().to_error();
    }
  }
  co_return counts;
}

// Taking the client by value keeps it in this coroutine's frame, so the reference given to pull
// stays valid until the pull ends.
asio::awaitable<void> auto_pull_task(http::Client client, std::string base,
                                     std::string session_id) {
  auto pulling = pull(client, base, session_id);
  auto pulled = co_await std::move(pulling);
  if (pulled) co_return;
  const std::string err = pulled.error().message();
  const log::Field fields[] = {{"err", err}, {"sid", session_id}};
  log::emit({log::Level::warn, "zelk::transcripts_pull",
             "[transcripts] auto-pull failed (best-effort; will retry next turn)", fields});
}

void spawn_auto_pull(const asio::any_io_executor& executor, std::string base,
                     std::string session_id) {
  if (session_id.empty()) return;
  // The mode is read again on each call, so a changed setting applies from the next chat call
  // without a restart.
  if (transcripts_config::TranscriptsConfig::load() != protocol::TranscriptMode::automatic) return;
  asio::co_spawn(executor, auto_pull_task(http::Client(), std::move(base), std::move(session_id)),
                 asio::detached);
}

}  // namespace zelk::cli::transcripts_pull
