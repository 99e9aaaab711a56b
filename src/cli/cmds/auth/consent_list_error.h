#pragma once

#include <string>
#include <variant>

// The failures of listing consent grants through the daemon (GET /consent/list).
namespace zelk::cli::cmds::auth {

struct ConsentListError {
  struct Serialize {
    std::string error;  // the JSON encoder's error
  };
  struct Io {
    std::string error;  // writing the listing
  };
  struct Http {
    std::string error;  // the HTTP client's error, or reading its answer
  };
  struct Daemon {
    int status = 0;
    std::string body;
  };
  std::variant<Serialize, Io, Http, Daemon> kind;

  // "serialize json: {}", "write stdout: {}", "daemon /consent/list: {}",
  // "daemon returned {status}: {body}".
  std::string display() const;
  // Http("...") or Daemon { status: 500, body: "..." }; `pretty` puts each field on its own
  // line indented by four blanks and followed by ",".
  std::string debug(bool pretty = false) const;
};

}  // namespace zelk::cli::cmds::auth
