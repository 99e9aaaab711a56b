#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "http/client.h"

// The views of one cap as the local daemon sees it (the chat's `/cap doctor | stats |
// events`): the capability doctor, call statistics and the local capability events log; and
// the self-check every publisher prints after registering a cap.
namespace zelk::cli::cmds::cap {

// ---- capability doctor ------------------------------------------------------------------

struct CapCheck {
  std::string name;
  std::string detail;
  bool ok = false;
};

struct CapDoctorReport {
  std::string id;
  std::string peer;  // the daemon's peer id, or "unknown"
  std::vector<CapCheck> checks;
  std::optional<std::string> sample_call;
};

// GET of the URL without extra headers: the JSON body, or "GET <url>: ...", "GET <url>
// returned HTTP <code reason>", or the decoding error.
boost::asio::awaitable<Result<nlohmann::json>> get_json(const http::Client& client,
                                                        std::string url);

// The cap list of a /capabilities body: the body when it is an array, its "capabilities"
// array when it is an object with one, else empty.
std::vector<nlohmann::json> caps_array(const nlohmann::json& body);

CapCheck sample_ready_check();
CapCheck sample_missing_check();

// The sample input of a cap object (its first task example, else one built from a simple
// input schema), or none.
std::optional<nlohmann::json> sample_input(const nlohmann::json& cap);
// "zelk call --peer-id <peer> --cap <id> --input '<json>'", the JSON shell-quoted.
std::string sample_call_line(const std::string& peer, const std::string& cap_id,
                             const nlohmann::json& input);

// Asks the daemon at `base` whether a peer could find and call the cap.
boost::asio::awaitable<Result<CapDoctorReport>> doctor_probe(std::string base, std::string cap_id);

// The doctor report as the `/cap doctor` view prints it.
std::string format_doctor_report(const CapDoctorReport& report);

// Runs the probe and prints its report on standard error with a "[publish]" prefix; never
// fails.
boost::asio::awaitable<void> report_publish_self_check(std::string base, std::string cap_id);

// ---- statistics -------------------------------------------------------------------------

struct CallLogRow {
  std::string id = "?";
  std::string ts = "?";
  std::optional<std::string> error;
  std::uint64_t latency_ms = 0;
  bool ok = false;
};

struct CapStatsReport {
  std::uint64_t total = 0, success = 0, failure = 0;
  double success_rate = 0;
  double avg_latency_ms = 0;
  std::optional<std::uint64_t> p50, p95;
  std::optional<std::string> last_invoked_at;
  std::vector<std::pair<std::string, std::uint64_t>> error_groups;
  std::vector<CallLogRow> recent;
};

// The call window of one cap: at most `limit` (at least 1) rows of the /log answer, in
// answer order.
std::vector<CallLogRow> call_window(const nlohmann::json& log, const std::string& cap_id,
                                    std::uint64_t limit);
// The report of a /stats entry (or none) and the call window.
CapStatsReport compute_stats(const nlohmann::json* entry, std::vector<CallLogRow> rows);
std::string format_stats(const std::string& cap_id, const CapStatsReport& report);

// ---- capability events log --------------------------------------------------------------

struct CapEvent {
  std::string ts;
  std::string event;
  std::string capability;
  std::string detail;
  std::optional<std::string> call_id;

  // An event stamped now (local time with its offset), without a call id.
  static CapEvent make(std::string event, std::string capability, std::string detail);
  // One compact line, members in key order, without the line end.
  std::string line() const;
};

std::filesystem::path cap_events_path();
std::filesystem::path cap_events_snapshot_path();

// The retained values of the log, newest first: the last `limit` (at least 1) JSON lines,
// only objects of `cap_id` when one is given.
Result<std::vector<nlohmann::json>> read_cap_events(const std::filesystem::path& path,
                                                    const std::optional<std::string>& cap_id,
                                                    std::uint64_t limit);

// The events a refresh finds: caps that appeared or vanished since the snapshot, then the
// failed calls of the /log answer whose id the log does not hold yet.
std::vector<CapEvent> diff_events(const std::vector<std::string>& previous,
                                  const std::vector<std::string>& current,
                                  const std::vector<std::string>& known_call_ids,
                                  const nlohmann::json& log);

std::string format_events(const std::vector<nlohmann::json>& events);

// ---- the command ------------------------------------------------------------------------

struct Doctor {
  std::string id;
};
struct Stats {
  std::string id;
  std::uint64_t limit = 20;
};
struct Events {
  std::optional<std::string> id;
  std::uint64_t limit = 50;
  bool refresh = false;
};
using CapCommand = std::variant<Doctor, Stats, Events>;

boost::asio::awaitable<Result<void>> run(std::string base, CapCommand command);

}  // namespace zelk::cli::cmds::cap
