/*
 * Maps the transcript files' types to their JSON member names and words, and derives two things
 * from them: the names shown to users and the transcript mode in force. The word tables cover the
 * enums that the struct definitions use as members. Apart from transcript_mode_of, which settles
 * on a fallback, the code only describes data and does not compare one turn or manifest with
 * another.
 */
#include "protocol/transcript.h"

#include "codec/codec.h"

namespace zelk::protocol {

using codec::field;

// These are the stored words. display_text shows another form of the same value: message_only is
// "message-only" in a file but MessageOnly on screen.
ZELK_DEFINE_WORDS(TranscriptPortability, "TranscriptPortability",
                  {TranscriptPortability::lossless, "lossless"},
                  {TranscriptPortability::message_only, "message-only"},
                  {TranscriptPortability::none, "none"});

ZELK_DEFINE_WORDS(DataRetention, "DataRetention", {DataRetention::best_effort, "best-effort"});

ZELK_DEFINE_WORDS(MessageRole, "MessageRole", {MessageRole::user, "user"},
                  {MessageRole::assistant, "assistant"}, {MessageRole::system, "system"},
                  {MessageRole::tool, "tool"});

// `auto` is a C++ keyword and cannot name an enumerator, so "auto" maps to `automatic`.
ZELK_DEFINE_WORDS(TranscriptMode, "TranscriptMode", {TranscriptMode::automatic, "auto"},
                  {TranscriptMode::manual, "manual"}, {TranscriptMode::off, "off"});

ZELK_DEFINE_STRUCT(TranscriptsConfig, "TranscriptsConfig",
                   field("mode", &TranscriptsConfig::mode).or_default());

std::string display_text(TranscriptPortability p) {
  return codec::to_debug(p);
}

std::string display_text(DataRetention r) {
  return codec::to_debug(r);
}

TranscriptMode transcript_mode_of(std::string_view file_text) {
  auto config = codec::from_json<TranscriptsConfig>(file_text);
  // The result is tested before its mode is read, since a failed parse holds no config.
  // {"mode":"off"} gives off, while {} and broken JSON both give automatic. A damaged file thus
  // acts like "auto", even if the user had chosen "off".
  return config && config->mode ? *config->mode : TranscriptMode::automatic;
}

ZELK_DEFINE_STRUCT(TranscriptFork, "TranscriptFork",
                   field("sessionId", &TranscriptFork::session_id),
                   field("turnId", &TranscriptFork::turn_id).or_default(),
                   field("turnSeq", &TranscriptFork::turn_seq).or_default(),
                   field("forkedAt", &TranscriptFork::forked_at));

// Two members marked or_default are plain values, not optionals: without them in the file,
// `degraded` is false and the retention is best_effort. After reading, an absent member cannot be
// told from one that was written with that value.
ZELK_DEFINE_STRUCT(
    TranscriptManifest, "TranscriptManifest",
    field("schemaVersion", &TranscriptManifest::schema_version),
    field("sessionId", &TranscriptManifest::session_id),
    field("capabilityId", &TranscriptManifest::capability_id),
    field("portability", &TranscriptManifest::portability),
    field("providerDataRetention", &TranscriptManifest::provider_data_retention).or_default(),
    field("initialProviderId", &TranscriptManifest::initial_provider_id),
    field("createdAt", &TranscriptManifest::created_at),
    field("updatedAt", &TranscriptManifest::updated_at),
    field("turnCount", &TranscriptManifest::turn_count),
    field("latestHash", &TranscriptManifest::latest_hash).or_default(),
    field("degraded", &TranscriptManifest::degraded).or_default(),
    field("forkedFrom", &TranscriptManifest::forked_from).or_default());

// `content` is kept as a JSON value, so its shape is left open here and must be checked by the
// code that uses it.
ZELK_DEFINE_STRUCT(TranscriptTurn, "TranscriptTurn", field("seq", &TranscriptTurn::seq),
                   field("role", &TranscriptTurn::role), field("content", &TranscriptTurn::content),
                   field("timestamp", &TranscriptTurn::timestamp),
                   field("turnId", &TranscriptTurn::turn_id),
                   field("prevHash", &TranscriptTurn::prev_hash).or_default(),
                   field("providerId", &TranscriptTurn::provider_id),
                   field("providerAttestation", &TranscriptTurn::provider_attestation).or_default(),
                   field("sig", &TranscriptTurn::sig).or_default());

}  // namespace zelk::protocol
