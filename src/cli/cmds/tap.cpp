#include "cli/cmds/tap.h"

#include "codec/codec.h"

namespace zelk::cli::cmds::tap {

using codec::field;

ZELK_DEFINE_STRUCT(TapEntry, "TapEntry", field("name", &TapEntry::name),
                   field("source", &TapEntry::source),
                   field("addedAt", &TapEntry::added_at).or_default());

ZELK_DEFINE_STRUCT(TapRegistry, "TapRegistry", field("taps", &TapRegistry::taps).or_default());

}  // namespace zelk::cli::cmds::tap
