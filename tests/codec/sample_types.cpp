/*
 * Gives the sample types their written names and reading rules, so that the codec's tests can turn
 * them into JSON, CBOR and free-form values and back. A struct or the word enum is defined in one
 * step, while a tagged enum is put together from the member lists of its struct variants. Those
 * lists therefore have to stand before the tagged definition that names them, as
 * zelk_fields_NativeCli does before SessionStrategy.
 */
#include "sample_types.h"

#include "codec/codec.h"

namespace zelk::codec::sample {

using codec::field;

ZELK_DEFINE_STRUCT(StreamOpen, "StreamOpen", field("streamId", &StreamOpen::stream_id));

// The order here is both the written order and the order of places in the array form. peer_id is
// accepted on reading only; output says peerId.
ZELK_DEFINE_STRUCT(TaskRow, "TaskRow", field("taskId", &TaskRow::task_id),
                   field("peerId", &TaskRow::peer_id).also("peer_id"),
                   field("attempts", &TaskRow::attempts), field("note", &TaskRow::note),
                   field("tags", &TaskRow::tags).or_default().skip_empty(),
                   field("urgent", &TaskRow::urgent).or_default().skip_false(),
                   field("score", &TaskRow::score), field("input", &TaskRow::input));

ZELK_DEFINE_WORDS(Phase, "Phase", {Phase::created, "created"}, {Phase::running, "running"},
                  {Phase::completed, "completed"});

ZELK_FIELDS(NativeCli, field("flag", &NativeCli::flag), field("capture", &NativeCli::capture),
            field("max_turns", &NativeCli::max_turns).or_default());
ZELK_FIELDS(ProxyMediated, field("upstream", &ProxyMediated::upstream),
            field("window", &ProxyMediated::window).write_null());
ZELK_FIELDS(Fallback, field("order", &Fallback::order), field("since", &Fallback::since));

// The variants follow the order of the std::variant, which is also the numbering used when
// buffered input gives the tag as an integer.
ZELK_DEFINE_TAGGED(SessionStrategy, "SessionStrategy", "kind",
                   codec::unit_variant<Stateless>("stateless", "Stateless"),
                   codec::variant<NativeCli>("native_cli", "NativeCli", zelk_fields_NativeCli),
                   codec::variant<ProxyMediated>("proxy_mediated", "ProxyMediated",
                                                 zelk_fields_ProxyMediated),
                   codec::variant<Fallback>("fallback", "Fallback", zelk_fields_Fallback));

ZELK_DEFINE_STRUCT(Envelope, "Envelope", field("id", &Envelope::id),
                   field("strategy", &Envelope::strategy),
                   field("history", &Envelope::history).or_default(),
                   field("offset", &Envelope::offset), field("ratio", &Envelope::ratio));

ZELK_FIELDS(Wrap, field("env", &Wrap::env));
ZELK_DEFINE_TAGGED(Message, "Message", "type", codec::unit_variant<Ping>("ping", "Ping"),
                   codec::variant<Wrap>("wrap", "Wrap", zelk_fields_Wrap));

}  // namespace zelk::codec::sample
