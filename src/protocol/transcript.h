#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "codec/declare.h"
#include "core/datetime.h"

namespace zelk::protocol {

// The files of a stored conversation: one manifest per session and one file per turn, and the
// user's transcript mode.

// How far a conversation can be carried to another provider: "lossless", "message-only"
// (only the messages travel) or "none".
enum class TranscriptPortability : std::uint8_t { lossless, message_only, none };
ZELK_CODEC(TranscriptPortability);

// What the provider promises about its own copy of the session: "best-effort" only.
enum class DataRetention : std::uint8_t { best_effort };
ZELK_CODEC(DataRetention);

// The names commands show: Lossless, MessageOnly, None; BestEffort.
std::string display_text(TranscriptPortability p);
std::string display_text(DataRetention r);

// Who produced a turn: "user", "assistant", "system" or "tool".
enum class MessageRole : std::uint8_t { user, assistant, system, tool };
ZELK_CODEC(MessageRole);

// The user's transcript policy, "mode" of transcripts.json: "auto" (every successful call
// pulls the new turns), "manual" (the user pulls) or "off" (nothing is stored locally).
enum class TranscriptMode : std::uint8_t { automatic, manual, off };
ZELK_CODEC(TranscriptMode);

struct TranscriptsConfig {
  std::optional<TranscriptMode> mode;

  friend bool operator==(const TranscriptsConfig&, const TranscriptsConfig&) = default;
};
ZELK_CODEC(TranscriptsConfig);

// The mode a transcripts.json text sets: auto when the text does not read or has no mode.
TranscriptMode transcript_mode_of(std::string_view file_text);

// Where a forked session branched off its parent.
struct TranscriptFork {
  std::string session_id;
  std::optional<std::string> turn_id;
  std::optional<std::uint32_t> turn_seq;
  DateTime forked_at;

  friend bool operator==(const TranscriptFork&, const TranscriptFork&) = default;
};
ZELK_CODEC(TranscriptFork);

struct TranscriptManifest {
  std::uint32_t schema_version = 0;
  std::string session_id;
  std::string capability_id;
  TranscriptPortability portability = TranscriptPortability::lossless;
  DataRetention provider_data_retention = DataRetention::best_effort;
  std::string initial_provider_id;
  DateTime created_at;
  DateTime updated_at;
  std::uint32_t turn_count = 0;
  std::optional<std::string> latest_hash;  // of the last turn
  bool degraded = false;
  std::optional<TranscriptFork> forked_from;

  friend bool operator==(const TranscriptManifest&, const TranscriptManifest&) = default;
};
ZELK_CODEC(TranscriptManifest);

struct TranscriptTurn {
  std::uint32_t seq = 0;
  MessageRole role = MessageRole::user;
  nlohmann::json content;
  DateTime timestamp;
  std::string turn_id;
  std::optional<std::string> prev_hash;
  std::string provider_id;
  std::optional<std::string> provider_attestation;
  std::optional<std::string> sig;

  friend bool operator==(const TranscriptTurn&, const TranscriptTurn&) = default;
};
ZELK_CODEC(TranscriptTurn);

}  // namespace zelk::protocol
