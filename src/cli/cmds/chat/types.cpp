#include "cli/cmds/chat/types.h"

namespace zelk::cli::cmds::chat {

const char* mode_name(ChatMode mode) {
  switch (mode) {
    case ChatMode::sticky:
      return "Sticky";
    case ChatMode::route:
      return "Route";
    case ChatMode::broadcast:
      return "Broadcast";
    case ChatMode::roundtable:
      return "Roundtable";
  }
  return "Sticky";
}

std::string session_key(const Candidate& c) {
  return c.addr + "|" + c.cap;
}

}  // namespace zelk::cli::cmds::chat
