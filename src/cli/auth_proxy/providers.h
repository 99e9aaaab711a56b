#pragma once

#include <string_view>

#include "codec/declare.h"

// The model providers that the credential proxy can reach (providers.json).
namespace zelk::cli::auth_proxy {

// The request format a provider speaks; "wire_format" of a provider, written "anthropic" or
// "openai".
enum class WireFormat { anthropic, openai };
ZELK_CODEC(WireFormat);

// "Anthropic" or "OpenAI": how messages name the format.
std::string_view display(WireFormat format);

}  // namespace zelk::cli::auth_proxy
