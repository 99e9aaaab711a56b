#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/cmds/quota_args.h"
#include "codec/declare.h"
#include "core/result.h"

namespace zelk::cli::store {
struct AuditDb;
}

// Daily token quotas of callers, kept in quotas.json and consulted before each inbound call;
// the `quota` command shows and edits them.
namespace zelk::cli::cmds::quota {

// One caller's override.
struct CallerQuota {
  std::uint64_t daily_tokens = 0;

  friend bool operator==(const CallerQuota&, const CallerQuota&) = default;
};
ZELK_CODEC(CallerQuota);

// The whole of quotas.json.
struct QuotaConfig {
  std::uint64_t default_daily_tokens = 0;      // 0: no default limit
  std::map<std::string, CallerQuota> callers;  // by peer id

  // Reads quotas.json of the state directory. A missing file is the empty configuration;
  // a file that cannot be read or parsed is an error ("read {path}: ...", "parse {path}:
  // ..."), never "no quota".
  static Result<QuotaConfig> load();
  static Result<QuotaConfig> load(const std::filesystem::path& path);
  // Replaces quotas.json atomically with mode 600 ("write {path}: ..."), creating the state
  // directory when needed.
  Result<void> save() const;

  // The caller's daily limit, none for no limit: its override when it has one (an override
  // of 0 blocks, unless the default is 0 too), else the default (0: none).
  std::optional<std::uint64_t> limit_for(std::string_view peer_id) const;

  friend bool operator==(const QuotaConfig&, const QuotaConfig&) = default;
};
ZELK_CODEC(QuotaConfig);

// <state dir>/quotas.json
std::filesystem::path quotas_path();

// The daemon's check before it serves an inbound call: none to let the call run, else the
// refusal text. quotas.json is read again whenever it changed (any edit or replacement shows
// on the next call; what was read is reused only while the file is untouched); usage is the
// caller's tokens since
// local midnight from the audit table (a failing sum counts as 0). A quotas.json that cannot
// be read or parsed refuses the call, naming the file's fault.
std::optional<std::string> check_caller_quota(store::AuditDb& db, std::string_view caller_peer_id);

// The `quota` command: shows (no subcommand or `show`), sets or unsets, writing its report to
// `out`; `api` is the daemon's base URL (for today's usage). Errors are for the caller to
// print.
Result<void> run(const std::optional<::zelk::cmds::QuotaCommand>& command, const std::string& api,
                 std::ostream& out);
// The command entry: runs it on standard output; prints an error as "Error: ..." on standard
// error. Returns the exit status.
int run(const ::zelk::cmds::Quota& args);

}  // namespace zelk::cli::cmds::quota
