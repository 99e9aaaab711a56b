#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/result.h"

namespace zelk::protocol {

// The failure of a transcript store operation. Every kind names the session; Io and Parse
// also carry the failure that caused them.

// A file or directory operation failed.
struct TranscriptIo {
  std::string sid;
  Error source;
};
// The session's manifest does not exist.
struct TranscriptNotFound {
  std::string sid;
};
// The session's directory already exists and is not empty.
struct TranscriptAlreadyExists {
  std::string sid;
};
// The file of this turn is already stored.
struct TranscriptDuplicateTurn {
  std::string sid;
  std::uint32_t seq = 0;
};
// A manifest or turn file ("manifest.json", ...) does not parse.
struct TranscriptParse {
  std::string sid;
  std::string file;
  Error source;
};
// The stored turns are not numbered 0, 1, 2, ... without a gap: turn `expected` has seq `got`.
struct TranscriptSeqGap {
  std::string sid;
  std::uint32_t expected = 0;
  std::uint32_t got = 0;
};

struct TranscriptStoreError
    : std::variant<TranscriptIo, TranscriptNotFound, TranscriptAlreadyExists,
                   TranscriptDuplicateTurn, TranscriptParse, TranscriptSeqGap> {
  using variant::variant;

  // "transcript {sid}: not found", "transcript {sid}: turn seq gap (expected 4, got 6)", ...
  std::string message() const;
  // The failure behind Io and Parse; none for the other kinds.
  const Error* cause() const;
  // NotFound { sid: "s1" }, SeqGap { sid: "s1", expected: 4, got: 6 }, ...
  std::string debug() const;
  // As a zelk::Error with the display text (NotFound and AlreadyExists keep their kind).
  Error to_error() const;
};

}  // namespace zelk::protocol
