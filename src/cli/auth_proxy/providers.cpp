#include "cli/auth_proxy/providers.h"

#include "codec/codec.h"

namespace zelk::cli::auth_proxy {

ZELK_DEFINE_WORDS(WireFormat, "WireFormat", {WireFormat::anthropic, "anthropic"},
                  {WireFormat::openai, "openai"});

std::string_view display(WireFormat format) {
  return format == WireFormat::anthropic ? "Anthropic" : "OpenAI";
}

}  // namespace zelk::cli::auth_proxy
