#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmds/id_shortening.h"
#include "cli/cmds/transcript_args.h"
#include "codec/declare.h"
#include "core/result.h"
#include "protocol/transcript.h"

// `transcript`: the user's local copies of conversation transcripts (list, show, delete,
// export, import, auto-pull mode, pull from the local daemon, restore onto another daemon).
namespace zelk::cli::cmds::transcript {

// The export file: the manifest and every turn in stored order (also read as the array
// [manifest, turns]).
struct ImportBundle {
  protocol::TranscriptManifest manifest;
  std::vector<protocol::TranscriptTurn> turns;
};
ZELK_CODEC(ImportBundle);

// The command entry; everything it prints goes to standard output.
Result<void> run(::zelk::cmds::Transcript& args);

// The session a typed id or unique prefix names in the store below `root`.
Result<std::string> resolve_session(const std::string& root, const std::string& typed);

// The text a turn's content shows: a string as it is, else the first usable member of
// text, content, message, prompt, body, else the compact JSON.
std::string turn_text(const nlohmann::json& content);

// A bundle's pretty JSON, members sorted at every level (the export file's form).
std::string bundle_json(const ImportBundle& bundle, bool pretty);

}  // namespace zelk::cli::cmds::transcript
