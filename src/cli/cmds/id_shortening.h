#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"

// Small helpers of the `transcript` command: ids shown short, and failed writes that name
// their file.
namespace zelk::cli::cmds::transcript {

// The first 12 bytes of an id or chain hash (the whole text when shorter); none for none,
// which the caller shows as "none".
std::optional<std::string> short_id(std::optional<std::string_view> id);

// A failed write of `path` as an error "write {path}: {cause}"; success passes through.
Result<void> with_write_context(std::error_code written, const std::filesystem::path& path);
Result<void> with_write_context(Result<void> written, const std::filesystem::path& path);

}  // namespace zelk::cli::cmds::transcript
