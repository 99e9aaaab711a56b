/*
 * Sets the JSON form of the session strategies, with both unions tagged by "kind". Definitions run
 * from the inside out, since each union names the field lists of its variants. Member names are
 * snake_case here, and these strings are the stored form, so renaming one makes existing JSON
 * unreadable.
 */
#include "protocol/session_strategy.h"

#include "codec/codec.h"

namespace zelk::protocol {

using codec::field;

ZELK_FIELDS(NdjsonField, field("match_path", &NdjsonField::match_path),
            field("match_value", &NdjsonField::match_value),
            field("extract_path", &NdjsonField::extract_path));
ZELK_DEFINE_TAGGED(CaptureSpec, "CaptureSpec", "kind",
                   codec::variant<NdjsonField>("ndjson_field", "NdjsonField",
                                               zelk_fields_NdjsonField));

ZELK_DEFINE_WORDS(UpstreamFormat, "UpstreamFormat",
                  {UpstreamFormat::open_ai_responses, "open_ai_responses"});

// Without "capture_session_id" the optional stays empty; both argument lists are declared without
// a default.
ZELK_FIELDS(NativeCli, field("new_argv", &NativeCli::new_argv),
            field("resume_argv", &NativeCli::resume_argv),
            field("capture_session_id", &NativeCli::capture_session_id).or_default());
ZELK_FIELDS(ProxyMediated, field("upstream_format", &ProxyMediated::upstream_format),
            field("token_env", &ProxyMediated::token_env));
// Each side is a whole strategy with its own "kind", so a fallback inside a fallback becomes
// nested objects. The boxes let the type contain itself.
ZELK_FIELDS(FallbackStrategy, field("primary", &FallbackStrategy::primary),
            field("fallback", &FallbackStrategy::fallback));

ZELK_DEFINE_TAGGED(SessionStrategy, "SessionStrategy", "kind",
                   codec::unit_variant<Stateless>("stateless", "Stateless"),
                   codec::variant<NativeCli>("native_cli", "NativeCli", zelk_fields_NativeCli),
                   codec::variant<ProxyMediated>("proxy_mediated", "ProxyMediated",
                                                 zelk_fields_ProxyMediated),
                   codec::variant<FallbackStrategy>("fallback", "Fallback",
                                                    zelk_fields_FallbackStrategy));

}  // namespace zelk::protocol
