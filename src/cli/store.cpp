#include "cli/store.h"

#include "codec/codec.h"

namespace zelk::cli::store {

using codec::field;

ZELK_DEFINE_STRUCT(CallStage, "CallStage", field("name", &CallStage::name),
                   field("ms", &CallStage::ms));

}  // namespace zelk::cli::store
