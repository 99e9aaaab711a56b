#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/parser/command.h"

// Arguments of `transcript`: the user's local store of conversation transcripts (list, show,
// delete, export, import, auto-pull mode, pull from the local daemon, restore onto another
// provider daemon).
namespace zelk::cmds {

struct TranscriptLs {
  std::vector<std::string> cap;
  bool lossless = false;
  bool message_only = false;
  bool json = false;
};
struct TranscriptShow {
  std::string sid;
  std::uint32_t last = 5;  // 0: every turn
  bool json = false;
};
struct TranscriptRm {
  std::string sid;
  bool yes = false;
};
struct TranscriptExport {
  std::string sid;
  std::optional<std::string> path;  // absent: `<sid>.transcript.json` in the working directory
};
struct TranscriptImport {
  std::string path;
};
struct TranscriptMode {
  std::optional<std::string> mode;  // absent: print the current mode; checked by the handler
};
struct TranscriptPull {
  std::string sid;
  std::string api;
};
struct TranscriptRestore {
  std::string sid;
  std::string api;
  std::string admin_token;  // --admin-token, else ZELK_ADMIN_TOKEN
};
using TranscriptCommand =
    std::variant<TranscriptLs, TranscriptShow, TranscriptRm, TranscriptExport, TranscriptImport,
                 TranscriptMode, TranscriptPull, TranscriptRestore>;

struct Transcript {
  TranscriptCommand command;
};

cli::parser::Command<Transcript> transcript_command();

}  // namespace zelk::cmds
