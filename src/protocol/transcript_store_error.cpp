/*
 * Renders a transcript store failure as a sentence for users, as a debug text and as a general
 * Error. The message and debug texts visit the variant with one lambda per kind, so a new kind
 * does not compile until both handle it. cause() and to_error() test for chosen kinds instead: a
 * new kind passes through them silently, with no cause and the code `other`, unless they are
 * extended too.
 */
#include "protocol/transcript_store_error.h"

#include "codec/text_forms.h"

namespace zelk::protocol {

namespace {

// Joins several lambdas into one overload set. The using-declaration brings every call operator
// into one scope; without it, a call would be ambiguous between the bases.
template <class... F>
struct TranscriptErrorVisitor : F... {
  using F::operator()...;
};
// Lets the lambda types, which cannot be written out, be deduced from the braces.
template <class... F>
TranscriptErrorVisitor(F...) -> TranscriptErrorVisitor<F...>;

std::string transcript_prefix(const std::string& sid) {
  return "transcript " + sid + ": ";
}

std::string quoted_sid(const std::string& sid) {
  return "sid: " + codec::debug_quoted(sid);
}

}  // namespace

std::string TranscriptStoreError::message() const {
  // The visit gets the std::variant base through a cast, because not every standard library
  // accepts a type derived from std::variant here.
  return std::visit(
      TranscriptErrorVisitor{
          [](const TranscriptIo& e) {
            return transcript_prefix(e.sid) + "io: " + e.source.message();
          },
          [](const TranscriptNotFound& e) { return transcript_prefix(e.sid) + "not found"; },
          [](const TranscriptAlreadyExists& e) {
            return transcript_prefix(e.sid) + "already exists (use `zelk transcript rm` first)";
          },
          [](const TranscriptDuplicateTurn& e) {
            return transcript_prefix(e.sid) + "turn " + std::to_string(e.seq) +
                   " already stored (caller bug or duplicate pull?)";
          },
          [](const TranscriptParse& e) {
            return transcript_prefix(e.sid) + "parse error in " + e.file + ": " +
                   e.source.message();
          },
          [](const TranscriptSeqGap& e) {
            return transcript_prefix(e.sid) + "turn seq gap (expected " +
                   std::to_string(e.expected) + ", got " + std::to_string(e.got) + ")";
          },
      },
      static_cast<const variant&>(*this));
}

// The pointer leads into this object, so it is valid only while the error lives and keeps the same
// kind. Do not keep it from a temporary.
const Error* TranscriptStoreError::cause() const {
  if (const auto* io = std::get_if<TranscriptIo>(this)) return &io->source;
  if (const auto* parse = std::get_if<TranscriptParse>(this)) return &parse->source;
  return nullptr;
}

std::string TranscriptStoreError::debug() const {
  return std::visit(
      TranscriptErrorVisitor{
          [](const TranscriptIo& e) {
            // The source appears as its quoted message only; its error code is not shown.
            return "Io { " + quoted_sid(e.sid) +
                   ", source: " + codec::debug_quoted(e.source.message()) + " }";
          },
          [](const TranscriptNotFound& e) { return "NotFound { " + quoted_sid(e.sid) + " }"; },
          [](const TranscriptAlreadyExists& e) {
            return "AlreadyExists { " + quoted_sid(e.sid) + " }";
          },
          [](const TranscriptDuplicateTurn& e) {
            return "DuplicateTurn { " + quoted_sid(e.sid) + ", seq: " + std::to_string(e.seq) +
                   " }";
          },
          [](const TranscriptParse& e) {
            return "Parse { " + quoted_sid(e.sid) + ", file: " + codec::debug_quoted(e.file) +
                   ", source: " + codec::debug_quoted(e.source.message()) + " }";
          },
          [](const TranscriptSeqGap& e) {
            return "SeqGap { " + quoted_sid(e.sid) + ", expected: " + std::to_string(e.expected) +
                   ", got: " + std::to_string(e.got) + " }";
          },
      },
      static_cast<const variant&>(*this));
}

Error TranscriptStoreError::to_error() const {
  // DuplicateTurn and SeqGap keep this default, as no test below matches them.
  Errc code = Errc::other;
  if (std::holds_alternative<TranscriptNotFound>(*this)) code = Errc::not_found;
  if (std::holds_alternative<TranscriptAlreadyExists>(*this)) code = Errc::already_exists;
  // Io and Parse take the code of their source. An Io whose source is not_found therefore also
  // yields not_found, so that code alone does not prove that the manifest is absent.
  if (const Error* c = cause()) code = c->code();
  return Error(message(), code);
}

}  // namespace zelk::protocol
