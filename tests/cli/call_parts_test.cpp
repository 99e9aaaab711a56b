// The pieces of outbound calls: the request's query and in-band keys, time-limit modes, the
// dial diagnosis, the attachment writer, local file attachments and the chain approval queue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "cli/api/attachments.h"
#include "cli/api/call.h"
#include "cli/api/events.h"
#include "cli/chain_approval.h"
#include "cli/local_attachment.h"
#include "cli/safe_write.h"
#include "codec/codec.h"
#include "core/crypto.h"
#include "core/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Covers three ways a call reaches the daemon: switches in the query string, task ids carried
// inside the input value, and the JSON body itself, each with the inputs it must refuse or pass
// over.
TEST(CallRequest, QueryKeysAndInBandTaskIds) {
  using api::call::parse_call_query;
  // %2B decodes to a plus sign, so stream arrives as "+1" and reads as 1: percent decoding comes
  // before number parsing, and a leading plus is allowed. The unknown key is passed over without
  // an error.
  auto q = parse_call_query("async=1&stream=%2B1&other=x");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->async, 1);
  EXPECT_EQ(q->stream, 1);
  EXPECT_EQ(parse_call_query("stream=0")->stream, 0);
  // The switches take numbers, not words. 256 is one past the largest eight-bit value and is
  // refused rather than wrapped to 0, and a repeated key is an error even when both values agree.
  for (const char* bad : {"stream=true", "stream=", "stream", "async=256", "stream=1&stream=1"})
    EXPECT_FALSE(parse_call_query(bad)) << bad;

  using api::call::read_task_ids;
  // An id that is not a string counts as absent and does not spoil its neighbour: 7 is dropped
  // while "p-1" is still read.
  auto ids = read_task_ids(json{{"__zelkTaskId", 7}, {"__zelkParentTaskId", "p-1"}});
  EXPECT_FALSE(ids.first);
  EXPECT_EQ(ids.second, "p-1");
  // Input that is not an object has no keys to look up, so both ids come back empty instead of the
  // lookup failing.
  ids = read_task_ids(json::array({1}));
  EXPECT_FALSE(ids.first || ids.second);

  // The body also reads as an array, and its second names.
  auto req = codec::from_json<api::call::CallReq>(
      R"({"input":null,"max_wait_secs":3,"attach_save":"AUTO"})");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->max_wait_secs, 3u);
  // The word is matched without regard to case, so "AUTO" selects auto_.
  EXPECT_EQ(api::attachments::attach_save_mode(req->attach_save),
            api::attachments::AttachSaveMode::auto_);
  // Array values are taken by position, so four of them leave the rest missing and the parse
  // fails. The object form above left out most fields and still parsed.
  auto short_array = codec::from_json<api::call::CallReq>(R"([null,null,null,""])");
  ASSERT_FALSE(short_array);
  // The workspace snapshot is read beside the body, so the array form keeps its ten values.
  EXPECT_NE(short_array.error().message().find("struct CallReq with 10 elements"),
            std::string::npos)
      << short_array.error().message();
}

// The two settings treat spelling differently: timeout modes must match exactly, while attach_save
// words ignore case. In both, an unknown word falls back to the same value as an unset one, idle
// or ask.
TEST(CallRequest, TimeoutModeAndAttachSaveWords) {
  using api::call::TimeoutMode;
  const std::vector<std::pair<std::optional<std::string>, TimeoutMode>> modes = {
      {std::nullopt, TimeoutMode::idle},
      {"wall", TimeoutMode::wall},
      {"WALL", TimeoutMode::idle},
      {" wall", TimeoutMode::idle},
      {"none", TimeoutMode::none}};
  for (const auto& [value, mode] : modes) {
    // The rows expect different modes within one process, so timeout_mode_from_env has to read the
    // environment on each call. Caching the first answer would break the later rows.
    test::ScopedEnv env("ZELK_TIMEOUT_MODE", value);
    EXPECT_EQ(api::call::timeout_mode_from_env(), mode) << value.value_or("(unset)");
  }
  using api::attachments::attach_save_mode;
  using api::attachments::AttachSaveMode;
  EXPECT_EQ(attach_save_mode(std::nullopt), AttachSaveMode::ask);
  EXPECT_EQ(attach_save_mode("Drop"), AttachSaveMode::none);
  EXPECT_EQ(attach_save_mode("discard"), AttachSaveMode::none);
  EXPECT_EQ(attach_save_mode("later"), AttachSaveMode::ask);
  // A failed result is replaced by a bare newline; the error's own text does not show up in it.
  EXPECT_EQ(api::call::result_or_default(Error("x")), "\n");
}

// Follows a failed call from recognising the error text, through comparing the target address with
// the machine's own, to the hint printed for the user. A likely hairpin means that both ends seem
// to sit behind one router that does not loop the port back.
TEST(DialDiagnosis, MarkersHairpinAndPorts) {
  using namespace api::call;
  EXPECT_TRUE(is_dial_error("Dial error: refused"));
  EXPECT_TRUE(is_dial_error("TRANSPORT gone"));
  EXPECT_FALSE(is_dial_error("input schema invalid: x"));

  // A target without an IPv4 part gives nothing to compare, so the hint stays at its general
  // three-line form.
  auto plain = local_outbound_ip("/p2p/12D3KooWabc", "boom", std::vector<std::string>{});
  EXPECT_EQ(dial_failure_hint(plain),
            "✗ zelk could not dial peer at /p2p/12D3KooWabc\n  underlying error: boom\n  "
            "diagnose: `zelk doctor`\n");

  const std::string target = "/ip4/192.168.1.20/tcp/4001/p2p/x";
  auto lan = local_outbound_ip(target, "e", std::vector<std::string>{"192.168.7.5"});
  EXPECT_TRUE(lan.hairpin_likely);
  const std::string hint = dial_failure_hint(lan);
  EXPECT_NE(hint.find("your machine (192.168.7.5)"), std::string::npos) << hint;
  EXPECT_NE(hint.find("doesn't loop port 4001 back"), std::string::npos) << hint;
  EXPECT_FALSE(local_outbound_ip(target, "e", std::vector<std::string>{"10.0.0.5"}).hairpin_likely);
  // Both addresses begin with 127.0, yet loopback is left out of the comparison, because no router
  // is involved.
  EXPECT_FALSE(local_outbound_ip("/ip4/127.0.0.9/tcp/1", "e", std::vector<std::string>{"127.0.0.1"})
                   .hairpin_likely);
  // The port is read from a udp part as well as from a tcp one.
  auto udp =
      local_outbound_ip("/ip4/10.1.2.3/udp/9000/quic", "e", std::vector<std::string>{"10.1.9.9"});
  EXPECT_NE(dial_failure_hint(udp).find("port 9000"), std::string::npos);
  // An address with neither a tcp nor a udp part still yields a hint, with 0 printed in place of
  // the port.
  auto none = local_outbound_ip("/ip4/10.1.2.3", "e", std::vector<std::string>{"10.1.9.9"});
  EXPECT_NE(dial_failure_hint(none).find("port 0 back"), std::string::npos);
}

TEST(SafeWrite, NamesAreMadeSafe) {
  // Directories are cut off first, and a name left with nothing becomes "attachment". A leading
  // dot never survives: ".env" gives "attachment_env". For "._x_" the dot turns into an
  // underscore, the last underscore is trimmed, and "attachment" goes in front of "__x".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../etc/passwd", "passwd"}, {".env", "attachment_env"},
      {"a..b.txt", "a_b.txt"},        {"", "attachment"},
      {"///", "attachment"},          {"._x_", "attachment__x"},
      {"  report.pdf ", "report.pdf"}};
  for (const auto& [declared, safe] : cases)
    EXPECT_EQ(safe_write::sanitize_attachment_name(declared), safe) << declared;
}

TEST(SafeWrite, WritesExclusivelyNumbersRepeatsAndRefusesWhatItMust) {
  test::TempDir dir;
  // The checks below look for .zelk/attachments under this directory, so it has to be the working
  // directory. Being declared after dir, cwd is destroyed before the temporary directory is.
  test::ScopedCwd cwd(dir.path());
  const std::string text = "hello";
  // The span is a view and owns nothing, so text must outlive the writes that use it.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto w = safe_write::write_attachment("req-1", "report.txt", "text/plain", bytes);
    // gtest evaluates the streamed message only on failure. On success std::get<1> would throw,
    // since the variant then holds a path.
    ASSERT_TRUE(std::holds_alternative<fs::path>(w)) << std::get<1>(w).text();
    names.push_back(std::get<fs::path>(w).filename().string());
  }
  // A taken name is not overwritten. The number goes before the extension and starts at 1 for the
  // second copy.
  EXPECT_EQ(names, (std::vector<std::string>{"report.txt", "report (1).txt", "report (2).txt"}));
  // Without an extension the number goes at the very end of the name.
  auto notes = safe_write::write_attachment("req-1", "notes", "text/plain", bytes);
  auto notes2 = safe_write::write_attachment("req-1", "notes", "text/plain", bytes);
  EXPECT_EQ(std::get<fs::path>(notes2).filename(), "notes (1)");
  EXPECT_EQ(*read_file(std::get<fs::path>(notes)), "hello");

  // A request id that is no plain name makes no directory at all.
  for (const char* id : {"../../x", "..", "a/b", ""}) {
    auto w = safe_write::write_attachment(id, "f.txt", "text/plain", bytes);
    ASSERT_TRUE(std::holds_alternative<safe_write::SafeWriteError>(w)) << id;
    EXPECT_EQ(std::get<1>(w).kind, safe_write::SafeWriteError::Kind::root_resolve);
  }
  EXPECT_FALSE(fs::exists(dir.path().parent_path().parent_path() / "x"));
  // "a" is the directory that the id "a/b" would have created on its way to "b".
  EXPECT_FALSE(fs::exists(dir.path() / ".zelk" / "attachments" / "a"));

  // Executables are refused only when rejection is on ("TRUE" does not turn it on).
  auto program = read_file("/bin/true");
  ASSERT_TRUE(program);
  // The bytes of a real program are used because the decision rests on content: neither the name
  // "tool" nor the declared type marks it as executable.
  const std::span<const std::uint8_t> elf(reinterpret_cast<const std::uint8_t*>(program->data()),
                                          program->size());
  {
    test::ScopedEnv env("ZELK_REJECT_EXECUTABLE_ATTACHMENTS", "TRUE");
    EXPECT_TRUE(std::holds_alternative<fs::path>(
        safe_write::write_attachment("req-2", "tool", "application/octet-stream", elf)));
  }
  {
    test::ScopedEnv env("ZELK_REJECT_EXECUTABLE_ATTACHMENTS", "true");
    auto w = safe_write::write_attachment("req-3", "tool", "application/octet-stream", elf);
    ASSERT_TRUE(std::holds_alternative<safe_write::SafeWriteError>(w));
    // The type in the message was found by looking at the bytes; the caller declared
    // application/octet-stream.
    EXPECT_EQ(std::get<1>(w).text(),
              "rejected executable attachment 'tool' (mime=application/x-executable)");
    // The refusal comes before the request's directory is made, so a rejected attachment leaves no
    // empty directory behind.
    EXPECT_FALSE(fs::exists(dir.path() / ".zelk" / "attachments" / "req-3"));
  }

  // A declared type that disagrees with the bytes gets the sniffed extension.
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0,    0,    0,
                              13,   'I', 'H', 'D', 'R',  0,    0,    0,    1,    0,    0,
                              0,    1,   8,   2,   0,    0,    0,    0x90, 0x77, 0x53, 0xde};
  // Name and declared type agree on JPEG, but the content is PNG. The extension is replaced, not
  // appended, so the result is not "photo.jpg.png".
  auto w = safe_write::write_attachment("req-4", "photo.jpg", "image/jpeg", png);
  ASSERT_TRUE(std::holds_alternative<fs::path>(w));
  EXPECT_EQ(std::get<fs::path>(w).filename(), "photo.png");
}

TEST(ReverseFetch, BudgetAndDecryption) {
  using api::attachments::fetch_budget_secs;
  // The expected values fit 5 seconds plus 2 for each MiB begun, with a ceiling of 60. One MiB
  // gives 7, a single byte more begins a second MiB and gives 9, and 100 MiB would come to 205 but
  // is held at 60. An unknown size gets the same 7 as a small one.
  EXPECT_EQ(fetch_budget_secs(std::nullopt), 7u);
  EXPECT_EQ(fetch_budget_secs(1'048'576), 7u);
  EXPECT_EQ(fetch_budget_secs(1'048'577), 9u);
  EXPECT_EQ(fetch_budget_secs(100ull << 20), 60u);

  const std::string plain = "secret text";
  auto sealed = protocol::encrypt_payload(as_bytes(plain));
  ASSERT_TRUE(sealed);
  protocol::ReferenceAttachment ref;
  ref.name = "s.txt";
  // The header made while sealing travels in the reference, and decrypt_reference_payload takes
  // what it needs to open the payload from there.
  ref.encryption = sealed->header;
  const protocol::Attachment att(ref);
  {
    // This switch is not turned on by "true", unlike the executable check above; "1" turns it on.
    // While it is off the payload is handed back still sealed, and that counts as success.
    test::ScopedEnv env("ZELK_ATTACHMENT_DECRYPT_TO_DISK", "true");
    auto kept = api::attachments::decrypt_reference_payload(att, sealed->sealed);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, sealed->sealed);
  }
  test::ScopedEnv env("ZELK_ATTACHMENT_DECRYPT_TO_DISK", "1");
  auto opened = api::attachments::decrypt_reference_payload(att, sealed->sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
  // A payload that does not open is an error: the ciphertext is never saved as the file.
  Bytes broken = sealed->sealed;
  // Flipping one bit is enough, because the encryption is authenticated and a changed payload
  // fails to open as a whole.
  broken[0] ^= 1;
  EXPECT_FALSE(api::attachments::decrypt_reference_payload(att, broken));
}

TEST(LocalAttachment, MimeTableAndThreshold) {
  using local_attachment::mime_type_for_path;
  // The last extension decides and its case is ignored, so "archive.tar.gz" is gzip. A trailing
  // dot, a name with no dot and a dotfile such as ".bashrc" all count as having no extension and
  // get the general binary type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"REPORT.PDF", "application/pdf"},
      {"archive.tar.gz", "application/gzip"},
      {"notes.", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"a.yml", "application/yaml"},
      {"x.svg", "image/svg+xml"}};
  for (const auto& [name, mime] : cases) EXPECT_EQ(mime_type_for_path(name), mime) << name;

  test::TempDir dir;
  // rfind with position 0 compared to 0 is a "starts with" test, which leaves room for the
  // system's own reason after the path.
  EXPECT_EQ(local_attachment::inline_attachment_from_file("no/such/file")
                .error()
                .message()
                .rfind("attachment: cannot find / read no/such/file", 0),
            0u);
  std::ofstream(dir.path() / "empty.txt").close();
  EXPECT_NE(local_attachment::inline_attachment_from_file((dir.path() / "empty.txt").string())
                .error()
                .message()
                .find("is empty (0 bytes)"),
            std::string::npos);
  // The limit is inclusive: a file of exactly kInlineLimit bytes is sent inline, and one more byte
  // turns it into a reference.
  const std::string exact(local_attachment::kInlineLimit, 'a');
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before its size is read.
  std::ofstream(dir.path() / "exact.txt") << exact;
  std::ofstream(dir.path() / "big.txt") << exact << "a";
  // The link has no extension of its own. Both the name and the type expected below come from the
  // file it points to.
  fs::create_symlink(dir.path() / "exact.txt", dir.path() / "link");
  auto small = local_attachment::inline_attachment_from_file((dir.path() / "link").string());
  ASSERT_TRUE(small);
  const auto* in = std::get_if<protocol::InlineAttachment>(&small->attachment);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->name, "exact.txt");
  EXPECT_EQ(in->mime_type, "text/plain");
  auto big = local_attachment::inline_attachment_from_file((dir.path() / "big.txt").string());
  ASSERT_TRUE(big);
  const auto* ref = std::get_if<protocol::ReferenceAttachment>(&big->attachment);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->size, local_attachment::kInlineLimit + 1);
  EXPECT_EQ(ref->token, "");
  // The id is the SHA-256 of the content, so equal bytes give equal ids whatever the file is
  // called. The bytes come back beside the reference.
  EXPECT_EQ(ref->file_id, crypto::sha256_hex(big->bytes));
}

TEST(ChainQueue, TimeoutPreviewAndShortPeer) {
  using chain_approval::ChainApprovalQueue;
  // Zero is a real setting and is kept, as the last test in this file relies on. Negative numbers,
  // words, an empty value and a lone plus all fall back to 60 seconds.
  const std::vector<std::pair<std::optional<std::string>, long>> timeouts = {
      {std::nullopt, 60}, {"0", 0}, {"+5", 5}, {"-5", 60}, {"ten", 60}, {"", 60}, {"+", 60}};
  for (const auto& [value, secs] : timeouts) {
    test::ScopedEnv env("ZELK_CHAIN_APPROVAL_TIMEOUT_SECS", value);
    EXPECT_EQ(ChainApprovalQueue::timeout_from_env().count(), secs) << value.value_or("(unset)");
  }
  using chain_approval::input_preview;
  // A known key whose value is not text is skipped and the search goes on, so "query" is shown
  // instead of the number under "prompt".
  EXPECT_EQ(input_preview(json{{"prompt", 5}, {"query", "hi"}}), "hi");
  // A value without such a key is previewed as its JSON text. The opening quote counts towards the
  // 200 characters, which leaves room for 199 of the x's.
  EXPECT_EQ(input_preview(json(std::string(200, 'x'))), "\"" + std::string(199, 'x') + "…");
  const std::string two_hundred(200, 'y');
  EXPECT_EQ(input_preview(json{{"text", two_hundred}}), two_hundred);
  std::string accents;
  // Each accented letter takes two bytes, so 201 of them make 402. The cut at byte 400 shows that
  // the limit counts 200 characters, not bytes, and never splits one.
  for (int i = 0; i < 201; ++i) accents += "é";
  EXPECT_EQ(input_preview(json{{"text", accents}}), accents.substr(0, 400) + "…");
  // Fourteen characters are shown whole; from fifteen on, the first six and last four remain
  // around an ellipsis.
  EXPECT_EQ(chain_approval::short_peer("12345678901234"), "12345678901234");
  EXPECT_EQ(chain_approval::short_peer("123456789012345"), "123456…2345");
}

// Runs the coroutine on its own io_context to its end.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> body) {
  // The optional lets T be a type without a default constructor. The body has to end with a value,
  // since out is read without a check.
  std::optional<T> out;
  // The lambda itself is passed, not the awaitable it returns, so that co_spawn keeps the closure
  // alive while the coroutine runs. Capturing locals by reference works because run blocks until
  // the coroutine is done.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out = co_await std::move(body); },
      boost::asio::detached);
  io.run();
  // A context that has run out of work stays stopped, and a later run would return at once without
  // this.
  io.restart();
  return std::move(*out);
}

TEST(ChainQueue, HeldCallsAreDecidedOnceAndLeaveNothingBehind) {
  test::TempDir dir;
  // Five seconds is longer than the decider's polling, at most 200 steps of 10 ms or about 2
  // seconds, so the decision comes before the timeout.
  chain_approval::ChainApprovalQueue queue(dir.path(), std::chrono::seconds(5));
  // The subscription has to exist before the call is held, or the chain.pending event would be
  // missed.
  auto watcher = queue.events().subscribe();
  boost::asio::io_context io;
  chain_approval::PendingChainCall call;
  call.id = "capv-1-1";
  call.dst_peer = "p";
  call.dst_cap = "c";
  std::optional<chain_approval::ChainDecision> decided;
  bool seen_file = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto waiting = queue.hold_and_wait(call);
        decided = co_await std::move(waiting);
      },
      boost::asio::detached);
  // io.run blocks the test's thread, so the decision has to come from another one. The file's
  // appearance is the sign that the call is held and can be resolved.
  std::thread decider([&] {
    for (int i = 0; i < 200 && !seen_file; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      seen_file = fs::exists(dir.path() / "capv-1-1.json");
    }
    EXPECT_TRUE(queue.resolve("capv-1-1", chain_approval::ChainPick{"p2", "c2"}));
    // The first decision wins at once: the second is refused even if the waiting coroutine has not
    // resumed yet.
    EXPECT_FALSE(queue.resolve("capv-1-1", chain_approval::ChainAccept{}));
  });
  io.run();
  // The join makes the thread's write to seen_file visible here. It also has to come before the
  // first ASSERT, which returns from the test, because destroying a joinable thread ends the
  // process.
  decider.join();
  ASSERT_TRUE(decided);
  const auto* pick = std::get_if<chain_approval::ChainPick>(&*decided);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->cap_id, "c2");
  EXPECT_TRUE(seen_file);
  EXPECT_FALSE(fs::exists(dir.path() / "capv-1-1.json"));
  EXPECT_TRUE(queue.list_pending().empty());
  EXPECT_FALSE(queue.resolve("capv-1-1", chain_approval::ChainAccept{}));
  auto first = watcher.try_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(api::events::event_name(*first), "chain.pending");
  auto second = watcher.try_next();
  ASSERT_TRUE(second);
  // The comparison is on the exact text, so the order of the keys is fixed too, and the event
  // carries the replacement peer and capability, not those of the held call.
  EXPECT_EQ(
      *api::events::to_json(*second),
      R"({"type":"chain.resolved","id":"capv-1-1","decision":"pick","peerId":"p2","capId":"c2"})");
}

TEST(ChainQueue, ADroppedWaitRemovesItsEntryAndFile) {
  test::TempDir dir;
  // A minute is far longer than the 100 ms run below, so the cleanup seen here cannot come from
  // the timeout.
  chain_approval::ChainApprovalQueue queue(dir.path(), std::chrono::seconds(60));
  chain_approval::PendingChainCall call;
  call.id = "capv-2-1";
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto waiting = queue.hold_and_wait(call);
          (void)co_await std::move(waiting);
        },
        boost::asio::detached);
    // run_for returns with the coroutine still suspended in its wait. Destroying the context then
    // destroys the coroutine's frame, so no code after the co_await runs and the cleanup has to
    // happen in destructors.
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(queue.list_pending().size(), 1u);
    EXPECT_TRUE(fs::exists(dir.path() / "capv-2-1.json"));
  }  // the io_context goes, and with it the waiting coroutine
  EXPECT_TRUE(queue.list_pending().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "capv-2-1.json"));
  EXPECT_FALSE(queue.resolve("capv-2-1", chain_approval::ChainAccept{}));

  // With a zero timeout a held call ends at once.
  chain_approval::ChainApprovalQueue instant(dir.path(), std::chrono::seconds(0));
  boost::asio::io_context io;
  // The same call and directory are used again, which works because the dropped wait left no file.
  // Running out of time is reported as its own kind of decision, apart from an answer given by a
  // user.
  auto decision = run_on(io, instant.hold_and_wait(call));
  EXPECT_TRUE(std::holds_alternative<chain_approval::ChainTimedOut>(decision));
}

}  // namespace
}  // namespace zelk::cli
