#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/boxed.h"
#include "codec/declare.h"

namespace zelk::protocol {

// How a cap backed by an outside command-line tool keeps a conversation across calls. JSON
// only (the registry file and local API bodies); tagged by "kind".

// Every call is independent ("stateless"); the default.
struct Stateless {
  friend bool operator==(const Stateless&, const Stateless&) = default;
};

// Where the tool's own conversation id sits in its newline-delimited JSON output.
struct NdjsonField {
  std::string match_path;    // JSON Pointer into one output line
  std::string match_value;   // the string that must be found there
  std::string extract_path;  // JSON Pointer to the conversation id

  friend bool operator==(const NdjsonField&, const NdjsonField&) = default;
};
// Tagged by "kind"; one variant, "ndjson_field".
struct CaptureSpec : std::variant<NdjsonField> {
  using variant::variant;
};
ZELK_CODEC(CaptureSpec);

// The tool keeps its own conversation ("native_cli"). In both argument lists
// "{external_session_id}" and "{session_id}" are replaced per call.
struct NativeCli {
  std::vector<std::string> new_argv;
  std::vector<std::string> resume_argv;
  std::optional<CaptureSpec> capture_session_id;

  friend bool operator==(const NativeCli&, const NativeCli&) = default;
};

// The wire shape of the upstream model API the credential proxy accounts against.
enum class UpstreamFormat : std::uint8_t { open_ai_responses };
ZELK_CODEC(UpstreamFormat);

// The credential proxy mints a bearer token per call ("proxy_mediated").
struct ProxyMediated {
  UpstreamFormat upstream_format = UpstreamFormat::open_ai_responses;
  std::string token_env;  // the variable that receives the token, e.g. OPENAI_API_KEY

  friend bool operator==(const ProxyMediated&, const ProxyMediated&) = default;
};

struct SessionStrategy;

// A primary strategy and the one a call is retried with when the primary's conversation is
// reported lost ("fallback"). Either may itself be a fallback.
struct FallbackStrategy {
  codec::Boxed<SessionStrategy> primary;
  codec::Boxed<SessionStrategy> fallback;

  friend bool operator==(const FallbackStrategy&, const FallbackStrategy&) = default;
};

struct SessionStrategy : std::variant<Stateless, NativeCli, ProxyMediated, FallbackStrategy> {
  using variant::variant;
};
ZELK_CODEC(SessionStrategy);

}  // namespace zelk::protocol
