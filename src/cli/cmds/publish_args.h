#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cmds/common_args.h"
#include "cli/parser/command.h"

// Arguments of the commands that bring caps onto the node: `publish` with its six
// subcommands, `tap` (git repositories of cap manifests) and `install` (a cap from a tap's
// manifest).
namespace zelk::cmds {

// The transport of an MCP server (`publish mcp --transport`, `publish-mcp`).

struct PublishLlm {
  std::string kind;
  std::optional<std::string> id;
  std::optional<std::string> short_;
};
// `publish mcp` (named apart from the older top-level `publish-mcp`, whose structure is
// `PublishMcp`).
struct PublishMcpServer {
  McpTransport transport = McpTransport::stdio;
  std::string target;  // a command line for stdio, a server URL for http and sse
};
struct PublishHttp {
  std::string url;
  std::string id;
  std::string description;
  std::optional<std::string> short_;
  std::optional<std::string> schema;
  std::optional<std::string> output_schema;
  std::optional<std::string> task_examples;
  std::string kind = "tool";
  std::vector<std::string> header;
  std::size_t concurrency = 1;
};
struct PublishScript {
  std::string cmd;
  std::string id;
  std::optional<std::string> short_;
  std::string mode = "stdin-text";
};
struct PublishWorkflow {
  std::string file;
  std::optional<std::string> name;
  std::optional<std::string> id;
  std::optional<std::string> short_;
};
struct PublishBrindlex {
  std::optional<std::string> agent;
  std::optional<std::string> cap_id;
};
using PublishCommand = std::variant<PublishLlm, PublishMcpServer, PublishHttp, PublishScript,
                                    PublishWorkflow, PublishBrindlex>;

struct Publish {
  std::optional<PublishCommand> command;  // absent: re-announce the registered caps
  std::string api;                        // forwarded to whichever subcommand runs
  std::string embed;
};

struct TapAdd {
  std::string url;
  std::optional<std::string> name;
};
struct TapRm {
  std::string name;
};
struct TapLs {};
struct TapUpdate {
  std::optional<std::string> name;  // absent: every tap
};
struct TapInit {
  std::string name = "local";
};
struct TapRemote {
  std::string name;
  std::string url;
};
struct TapPush {
  std::optional<std::string> name;  // absent: the configured local tap
};
using TapCommand = std::variant<TapAdd, TapRm, TapLs, TapUpdate, TapInit, TapRemote, TapPush>;

struct Tap {
  TapCommand command;
};

struct InstallArgs {
  std::string id;
  std::optional<std::string> from;
  std::optional<std::string> kind;
  std::string api;
  std::optional<std::string> as;
  std::optional<std::string> from_docs;
  bool no_verify = false;
};
struct Install : InstallArgs {};

cli::parser::Command<Publish> publish_command();
cli::parser::Command<Tap> tap_command();
cli::parser::Command<Install> install_command();

}  // namespace zelk::cmds
