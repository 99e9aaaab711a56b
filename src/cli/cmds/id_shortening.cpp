/*
 * Cuts ids to a display prefix, relying on substr to clamp at the end of a shorter text, and gives
 * both kinds of write result the same error form.
 */
#include "cli/cmds/id_shortening.h"

namespace zelk::cli::cmds::transcript {

std::optional<std::string> short_id(std::optional<std::string_view> id) {
  if (!id) return std::nullopt;
  return std::string(id->substr(0, 12));
}

Result<void> with_write_context(std::error_code written, const std::filesystem::path& path) {
  if (!written) return ok();
  return Error(written.message()).context("write " + path.string());
}

Result<void> with_write_context(Result<void> written, const std::filesystem::path& path) {
  return std::move(written).context("write " + path.string());
}

}  // namespace zelk::cli::cmds::transcript
