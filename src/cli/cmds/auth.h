#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/auth_proxy/providers.h"
#include "cli/cmds/auth_args.h"
#include "core/result.h"

// `zelk auth`: the model-provider keys of the credential proxy (set, status, unset,
// providers), user-defined providers and OAuth sign-in through outside tools, and the
// daemon's consent grants and pending approvals.
namespace zelk::cli::cmds::auth {

using auth_proxy::ProviderSpec;

// Runs one subcommand.
Result<void> run(zelk::cmds::AuthCommand& command);

// `set`: obtains the key (argument, else a hidden prompt on the terminal, else one line of
// standard input), picks the provider (declared, named or detected) and saves the key.
Result<void> set(const std::optional<std::string>& key, const std::optional<std::string>& provider,
                 const std::optional<std::string>& upstream,
                 const std::optional<std::string>& format);

// Writes ~/.zelk/auth-proxy/<key_filename> ({"accessToken": key}, mode 600 from creation)
// and prints the report.
Result<void> save_key(const ProviderSpec& spec, std::string_view key);

void status();
Result<void> unset(std::string_view provider);
void print_providers();

// "known: " and every provider id, in listing order.
std::string known_providers_hint();

// Declares a provider in providers.json from --provider, --upstream and --format.
Result<ProviderSpec> register_user_provider(const std::optional<std::string>& provider,
                                            const std::optional<std::string>& upstream,
                                            const std::optional<std::string>& format);

// Signs in through the outside tool of the provider (claude or codex).
Result<void> login(std::string_view provider);

// The cap id suggested after a key is saved.
std::string_view suggested_cap_id(std::string_view provider_id);

// Writes the "requires X-Zelk-Auth" message of the consent commands and exits with status 1.
[[noreturn]] void exit_auth_required();

}  // namespace zelk::cli::cmds::auth
