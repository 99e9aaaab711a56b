#include "cli/cmds/cmd_router.h"

#include "codec/codec.h"

namespace zelk::cli::cmds::cmd_router {

using codec::field;

ZELK_DEFINE_STRUCT(CachedEntry, "CachedEntry", field("canonical", &CachedEntry::canonical),
                   field("vectors", &CachedEntry::vectors));

}  // namespace zelk::cli::cmds::cmd_router
