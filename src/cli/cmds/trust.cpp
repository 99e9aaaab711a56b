#include "cli/cmds/trust.h"

#include "codec/codec.h"

namespace zelk::cli::cmds::trust {

using codec::field;

// label is left out when absent; addedAt is the stored text, never re-formatted.
ZELK_DEFINE_STRUCT(TrustEntry, "TrustEntry", field("id", &TrustEntry::id),
                   field("addedAt", &TrustEntry::added_at), field("label", &TrustEntry::label));

ZELK_DEFINE_STRUCT(TrustStore, "TrustStore", field("owners", &TrustStore::owners),
                   field("peers", &TrustStore::peers));

}  // namespace zelk::cli::cmds::trust
