/*
 * Answers the chat's /diff and /attach commands. A /diff line is split into words, turned into a
 * patch URL and sent as one awaited HTTP request, whose answer or failure is then printed; it
 * leaves the chat's own lists alone. An /attach line runs without suspending and reads, empties or
 * extends st.attachments, which holds what goes out with the next message. Patch answers pass
 * through strip_controls before they are printed.
 */
#include "cli/cmds/chat/patches.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/cmds/chat/dispatch.h"
#include "cli/cmds/chat/network.h"
#include "cli/cmds/chat/peer_text.h"
#include "cli/local_attachment.h"
#include "core/encoding.h"
#include "http/client.h"

namespace zelk::cli::cmds::chat::dispatch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// {api}/workspace/patches/{id}/{action}; the id travels percent-encoded, never as path syntax.
std::string patch_url(const DispatchContext& ctx, std::string_view id, std::string_view action) {
  // Only the id needs encoding, because it is typed by the user; the action is one of the literals
  // the callers below pass.
  return network::trim_base(ctx.options.api) + "/workspace/patches/" + percent_encode(id) + "/" +
         std::string(action);
}

}  // namespace

AttachmentSummary attachment_summary(const protocol::Attachment& attachment) {
  // Three quarters of the data's length, divided by 1024, as for base64 text where four characters
  // carry three bytes. The division rounds down: 8192 characters give 6 KB, 1000 give 0 KB.
  if (const auto* a = std::get_if<protocol::InlineAttachment>(&attachment))
    return {a->name, a->mime_type, "inline " + std::to_string(a->data.size() * 3 / 4096) + " KB"};
  // An unknown size counts as 0, and a part of a megabyte is dropped.
  if (const auto* a = std::get_if<protocol::ReferenceAttachment>(&attachment))
    return {a->name, a->mime_type,
            "reference " + std::to_string(a->size.value_or(0) / 1048576) + " MB"};
  // The last alternative is taken without a test; std::get would throw if the variant held a
  // further type.
  const auto& s = std::get<protocol::StreamAttachment>(attachment);
  return {s.name, s.mime_type, "stream"};
}

// The line is taken by value so that it lives in the coroutine frame across each co_await; ctx is
// a reference and must outlive the coroutine.
asio::awaitable<void> diff_command(DispatchContext& ctx, std::string line) {
  ChatState& st = ctx.state;
  const std::vector<std::string> w = words_of(line);
  if (w.size() < 2) {
    say("usage: /diff <patchId> | apply <patchId> <root> | reject <patchId>\n");
    co_return;
  }
  // The subcommand words are tested before the plain form, so "apply" and "reject" are not looked
  // up as patch ids.
  if (w[1] == "apply") {
    if (w.size() < 4) {
      say("usage: /diff apply <patchId> <root>\n");
      co_return;
    }
    const json body = {{"root", w[3]}};
    auto posting = st.client.post(patch_url(ctx, w[2], "apply"), body.dump(), "application/json");
    Result<http::Response> res = co_await std::move(posting);
    if (say_request_failed(res, "apply")) co_return;
    // With exceptions switched off, bad JSON comes back as a discarded value, which is tested
    // next.
    json v = json::parse(res->body, nullptr, false);
    if (v.is_discarded()) {
      say_failure("parse apply response: invalid JSON");
      co_return;
    }
    // The replace handler turns invalid UTF-8 in the answer into U+FFFD; the default handler would
    // throw here.
    say(strip_controls(v.dump(2, ' ', false, json::error_handler_t::replace)) + "\n");
    co_return;
  }
  if (w[1] == "reject") {
    if (w.size() < 3) {
      say("usage: /diff reject <patchId>\n");
      co_return;
    }
    // A reject carries no JSON body, and its answer's body is not read: getting past the failure
    // test is enough to report success.
    http::Request req = http::client_request("POST", patch_url(ctx, w[2], "reject"));
    auto sending = st.client.send(std::move(req));
    Result<http::Response> res = co_await std::move(sending);
    if (say_request_failed(res, "reject")) co_return;
    say_done("rejected " + strip_controls(w[2]));
    co_return;
  }
  // Any other first word is taken as the id of the patch to show.
  auto getting = network::get_with_timeout(st.client, patch_url(ctx, w[1], "diff"));
  Result<json> answer = co_await std::move(getting);
  if (!answer) {
    say_failure("diff: " + strip_controls(answer.error().message()));
    co_return;
  }
  // A string under "diff" is printed as text, so its line breaks show as such. An answer of
  // another shape is printed as JSON on one line.
  if (answer->is_object())
    if (auto it = answer->find("diff"); it != answer->end() && it->is_string()) {
      say(strip_controls(it->get_ref<const std::string&>()) + "\n");
      co_return;
    }
  say(strip_controls(answer->dump(-1, ' ', false, json::error_handler_t::replace)) + "\n");
}

// The two fixed forms are compared whole before the rest is read as a path, so a file named clear
// has to be given as ./clear.
void attach_command(DispatchContext& ctx, std::string_view line) {
  ChatState& st = ctx.state;
  if (line == "/attach") {
    if (st.attachments.empty()) {
      say(std::string(kDim) + "(no pending attachments)" + kReset + "  用 " + kCyan +
          "/attach <path>" + kReset + " 添加一个文件附件到下条消息\n");
      return;
    }
    std::string out = std::string(kGreen) + "●" + kReset +
                      " pending: " + std::to_string(st.attachments.size()) +
                      " attachment(s) for next message\n";
    for (const auto& a : st.attachments) {
      const AttachmentSummary s = attachment_summary(a);
      out += "    " + std::string(kDim) + "- " + strip_controls(s.name) + " (" + s.mime_type +
             ", " + s.size + ")" + kReset + "\n";
    }
    say(out);
    return;
  }
  if (line == "/attach clear") {
    // Counted before the list is emptied, for the message below.
    const std::size_t n = st.attachments.size();
    st.attachments.clear();
    say_done("cleared " + std::to_string(n) + " pending attachment(s)");
    return;
  }
  const std::string path = rest_of(line, "/attach");
  // The chat sends its attachments inline: a larger file would go as a reference that
  // nothing on this side serves, so the call would fail at the far end.
  std::error_code ec;
  // If the size can't be read, as for a missing file, ec is set and this test is passed over; the
  // loader below then reports the error. A file of exactly the limit is accepted.
  if (const auto size = fs::file_size(fs::path(path), ec);
      !ec && size > local_attachment::kInlineLimit) {
    say_failure("attachment: " + path + " is " + std::to_string(size) + " bytes, over the " +
                std::to_string(local_attachment::kInlineLimit) + "-byte inline limit");
    return;
  }
  auto built = local_attachment::inline_attachment_from_file(path);
  if (!built) {
    say_failure(built.error().message());
    return;
  }
  // The summary copies its strings out before the attachment is moved into the list.
  const AttachmentSummary s = attachment_summary(built->attachment);
  say(std::string(kGreen) + "✚" + kReset + " attached " + strip_controls(s.name) + " (" +
      s.mime_type + ", " + s.size + ")\n");
  st.attachments.push_back(std::move(built->attachment));
}

}  // namespace zelk::cli::cmds::chat::dispatch
