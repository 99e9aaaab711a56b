/*
 * Renders a failed consent listing in two forms, a one-line message for people and a quoted,
 * structural form for diagnostics, each chosen by the alternative held in the variant.
 */
#include "cli/cmds/auth/consent_list_error.h"

#include "codec/text_forms.h"

namespace zelk::cli::cmds::auth {

// `Visit` needs an overload for each alternative, so adding one to the variant without a message
// here fails to compile.
std::string ConsentListError::display() const {
  struct Visit {
    std::string operator()(const Serialize& e) const { return "serialize json: " + e.error; }
    std::string operator()(const Io& e) const { return "write stdout: " + e.error; }
    std::string operator()(const Http& e) const { return "daemon /consent/list: " + e.error; }
    std::string operator()(const Daemon& e) const {
      return "daemon returned " + std::to_string(e.status) + ": " + e.body;
    }
  };
  return std::visit(Visit{}, kind);
}

std::string ConsentListError::debug(bool pretty) const {
  auto tuple = [pretty](const char* name, const std::string& error) {
    const std::string q = codec::debug_quoted(error);
    return pretty ? std::string(name) + "(\n    " + q + ",\n)" : std::string(name) + "(" + q + ")";
  };
  if (const auto* e = std::get_if<Serialize>(&kind)) return tuple("Serialize", e->error);
  if (const auto* e = std::get_if<Io>(&kind)) return tuple("Io", e->error);
  if (const auto* e = std::get_if<Http>(&kind)) return tuple("Http", e->error);
  // The last alternative is taken without a test, so a new one must be handled above or std::get
  // throws.
  const auto& d = std::get<Daemon>(kind);
  const std::string body = codec::debug_quoted(d.body);
  if (pretty)
    return "Daemon {\n    status: " + std::to_string(d.status) + ",\n    body: " + body + ",\n}";
  return "Daemon { status: " + std::to_string(d.status) + ", body: " + body + " }";
}

}  // namespace zelk::cli::cmds::auth
