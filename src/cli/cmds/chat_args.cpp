/*
 * Declares the command line of `chat` by binding each option to a field of Chat.
 */
#include "cli/cmds/chat_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;

// The default texts repeat the initialisers in Chat, so a default has to be changed in both
// places. The one for mode is derived from the enumerator, which keeps its spelling in step with
// the parser. peer and peer_id each name the other as a conflict.
cli::parser::Command<Chat> chat_command() {
  return command<Chat>("chat")
      .arg(opt("api", &Chat::api).default_text(kDaemonUrl))
      .arg(opt("query", &Chat::query))
      .arg(opt("peer", &Chat::peer).conflicts_with("peer_id"))
      .arg(opt("peer_id", &Chat::peer_id).conflicts_with("peer"))
      .arg(opt("cap", &Chat::cap))
      .arg(opt("mode", &Chat::mode)
               .default_text(std::string(cli::parser::value_name_of(ChatMode::sticky))))
      .arg(opt("k", &Chat::k).count().default_text("3"))
      .arg(opt("embed", &Chat::embed)
               .default_text(kDaemonUrl)
               .help("Legacy flag: embed-server URL. Zelk is decentralized now and find goes "
                     "through daemon /find; kept only to avoid breaking old scripts"))
      .arg(opt("script", &Chat::script)
               .help("Non-interactive mode: read commands / messages from a file (one per line)"));
}

}  // namespace zelk::cmds
