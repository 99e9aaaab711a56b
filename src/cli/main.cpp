// Process entry: parses the command line and runs the chosen command.
#include <CLI/CLI.hpp>

#include "core/version.h"

// Temporary: the daemon commands until the command-line parser covers them.
int dispatch_daemon_commands(int argc, char** argv);

int main(int argc, char** argv) {
  if (int code = dispatch_daemon_commands(argc, argv); code >= 0) return code;
  CLI::App app{"zelk: a node of the peer-to-peer agent network, and its client tools", "zelk"};
  app.set_version_flag("-V,--version", std::string("zelk ") + zelk::kVersion, "Print version");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  std::cout << app.help();
  return 0;
}
