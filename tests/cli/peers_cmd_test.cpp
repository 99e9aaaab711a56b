// The contacts book in zelk.db (checked with the sqlite3 tool), `/peers`, and the find,
// owner, info, init and reputation commands against real files and daemons.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/cmds/auth/approve.h"
#include "cli/cmds/find.h"
#include "cli/cmds/owner.h"
#include "cli/cmds/peers.h"
#include "core/encoding.h"
#include "daemon_support.h"
#include "identity/owner.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zelk::daemon_test {
namespace {

namespace fs = std::filesystem;
namespace peers = cli::cmds::peers;
namespace find = cli::cmds::find;
using json = nlohmann::json;

// Returns what the sqlite3 tool prints: one line per row, columns joined by `|`, NULL as nothing.
// Only standard output is kept, so a failed statement gives an empty text, as does one that
// returns no rows.
std::string sqlite(const fs::path& db, const std::string& sql) {
  return test::run_process("/usr/bin/sqlite3", {db.string(), sql}).out;
}

// Runs a shell line under the test environment and `home`. The line reaches the binary as "$ZELK".
// env applies its assignments in order, so those in `env` override base_env; timeout stops the
// line after 60 seconds and kills it 5 seconds later if it is still there.
test::ProcessOutput sh(const fs::path& home, const std::string& line,
                       const std::vector<std::string>& env = {}) {
  std::vector<std::string> args = base_env(home);
  args.insert(args.end(), env.begin(), env.end());
  args.push_back("ZELK=" + test::zelk_binary());
  for (std::string w : {"/usr/bin/timeout", "-k", "5", "60", "/bin/sh", "-c"}) args.push_back(w);
  args.push_back(line);
  return test::run_process("/usr/bin/env", args);
}

constexpr const char* kPeerA = "12D3KooWAbcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRST";

TEST(Contacts, SchemaUpsertLookupAndCallReferences) {
  test::TempDir home;
  // The functions under test run in this process and find the database through HOME, so it must
  // point to the temporary directory before the first of them is called.
  test::ScopedEnv env("HOME", home.path().string());
  const fs::path db = home / ".zelk" / "zelk.db";
  ASSERT_TRUE(peers::open_contacts_db());
  EXPECT_EQ(sqlite(db, "SELECT name FROM pragma_table_info('contacts')"),
            "peer_id\nalias\ncaps\ncap_meta\nadded_at\n");
  EXPECT_EQ(sqlite(db, "SELECT name FROM sqlite_master WHERE name LIKE 'contacts%' ORDER BY name"),
            "contacts\ncontacts_alias\n");

  // The alias and the description are trimmed, the cap with a blank name is dropped and the
  // references come back sorted: `b` precedes `chat` although it was given second.
  auto refs = peers::upsert_contact("peer-one-xyz", std::string("  bob "),
                                    {{"chat", " talks "}, {"b", ""}, {" ", "x"}});
  ASSERT_TRUE(refs) << refs.error().message();
  EXPECT_EQ(*refs, (std::vector<std::string>{"bob_b", "bob_chat"}));
  refs = peers::upsert_contact("peer-one-xyz", std::nullopt, {{"a", ""}});
  ASSERT_TRUE(refs);
  // An absent alias stores the short name.
  EXPECT_EQ(*refs, (std::vector<std::string>{"peerxyz_a", "peerxyz_b", "peerxyz_chat"}));
  // Caps add up over calls while the alias is replaced. The short name is the first four and last
  // three characters, peer-one-xyz to peerxyz. Only chat has an entry in cap_meta, since the other
  // two came with an empty description.
  EXPECT_EQ(sqlite(db, "SELECT alias, caps, cap_meta FROM contacts"),
            "peerxyz|[\"a\",\"b\",\"chat\"]|{\"chat\":\"talks\"}\n");
  const std::string added = sqlite(db, "SELECT added_at FROM contacts");
  EXPECT_NE(added.find("+00:00"), std::string::npos) << added;

  // Taking the alias of another contact fails and changes nothing.
  ASSERT_TRUE(peers::upsert_contact("peer-two-abc", std::string("two"), {}));
  auto clash = peers::upsert_contact("peer-two-abc", std::string("peerxyz"), {});
  EXPECT_FALSE(clash);
  EXPECT_EQ(sqlite(db, "SELECT alias FROM contacts WHERE peer_id='peer-two-abc'"), "two\n");

  auto conn = peers::open_contacts_db();
  ASSERT_TRUE(conn);
  for (std::string key : {"peer-two-abc", "two"}) {
    auto c = peers::lookup_contact(*conn, key);
    ASSERT_TRUE(c && *c) << key;
    EXPECT_EQ((*c)->peer_id, "peer-two-abc");
  }
  // Written past the functions, which store a short name where the alias is absent: these rows
  // have no alias, and caps that are no JSON or hold a number. Both ids shorten to 12D3Pq9.
  ASSERT_EQ(sqlite(db,
                   "INSERT INTO contacts (peer_id, caps, added_at) VALUES "
                   "('12D3KooWQxyzPq9', 'not json', 't'), ('12D3zzzzzzzPq9', '[1]', 't')"),
            "");
  // Two contacts share this short name and the one inserted first is returned. Its broken caps
  // read as an empty list, so the bad column does not make the lookup fail.
  auto by_short = peers::lookup_contact(*conn, "12D3Pq9");
  ASSERT_TRUE(by_short && *by_short);
  EXPECT_EQ((*by_short)->peer_id, "12D3KooWQxyzPq9");
  EXPECT_TRUE((*by_short)->caps.empty());
  // Both rows lack an alias, so this key fits two contacts, and the lookup fails instead of
  // picking one.
  auto ambiguous = peers::lookup_contact(*conn, "no alias");
  ASSERT_FALSE(ambiguous);
  EXPECT_NE(ambiguous.error().message().find("多个 peer 没有 alias"), std::string::npos);
  EXPECT_EQ(peers::short_name("12D3KooWQxyzPq9"), "12D3Pq9");
  EXPECT_EQ(peers::display_peer_id(kPeerA), "12D3KooW…NPQRST");
}

TEST(Contacts, MigratesTheOldLayoutInOneTransaction) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  const fs::path db = home / ".zelk" / "zelk.db";
  fs::create_directories(db.parent_path());
  // The old layout has one row per peer and cap. p1 has three rows, with `code` twice and the
  // alias in just one of them; the unrelated table shows whether the rest of the database is left
  // alone.
  sqlite(db,
         "CREATE TABLE contacts (peer_id TEXT, cap TEXT, alias TEXT, added_at TEXT);"
         "INSERT INTO contacts VALUES ('p1','code','bob','t1'),('p1','chat',NULL,'t2'),"
         "('p1','code',NULL,'t3'),('p2','chat',NULL,'t4');"
         "CREATE TABLE other (x INTEGER); INSERT INTO other VALUES (7);");
  ASSERT_TRUE(peers::open_contacts_db());
  // The three rows of p1 become one: caps code and chat in the order they first appear, the
  // repeated code dropped, alias bob kept over the NULLs and added_at t1 from the first row. p2
  // has no alias, so its column prints empty.
  EXPECT_EQ(sqlite(db,
                   "SELECT peer_id, alias, caps, cap_meta, added_at FROM contacts ORDER BY "
                   "peer_id"),
            "p1|bob|[\"code\",\"chat\"]|{}|t1\np2||[\"chat\"]|{}|t4\n");
  EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='contacts_old'"), "0\n");
  EXPECT_EQ(sqlite(db, "SELECT x FROM other"), "7\n");
  // A second opening changes nothing.
  ASSERT_TRUE(peers::open_contacts_db());
  EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM contacts"), "2\n");

  // A layout that lacks only cap_meta gains it.
  test::TempDir home2;
  test::ScopedEnv env2("HOME", home2.path().string());
  const fs::path db2 = home2 / ".zelk" / "zelk.db";
  fs::create_directories(db2.parent_path());
  sqlite(db2,
         "CREATE TABLE contacts (peer_id TEXT PRIMARY KEY, alias TEXT UNIQUE, caps TEXT NOT "
         "NULL DEFAULT '[]', added_at TEXT NOT NULL); INSERT INTO contacts VALUES "
         "('p','a','[\"x\"]','t')");
  ASSERT_TRUE(peers::open_contacts_db());
  EXPECT_EQ(sqlite(db2, "SELECT caps, cap_meta FROM contacts"), "[\"x\"]|{}\n");
}

// /peers through its function, the call site the REPL and the chat use.
TEST(PeersCommand, ListAddCapRenameRmAndCall) {
  Daemon d;
  test::ScopedEnv env("HOME", d.home().string());
  // Calls the command in this process and captures both streams. gtest allows one capture of a
  // stream at a time, so both are taken back before run returns and the next step may start. The
  // extra slashes show that the address is normalised.
  auto run = [&](const std::string& line) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = peers::slash(line, d.url("") + "///");
    return std::tuple{rc, testing::internal::GetCapturedStdout(),
                      testing::internal::GetCapturedStderr()};
  };
  // An empty line lists the contacts. The steps from here on build on each other, as each finds
  // the contacts the way the one before left them.
  auto [rc0, empty, e0] = run("");
  EXPECT_EQ(rc0, 0) << e0;
  EXPECT_EQ(empty, "(no contacts — `zelk peers add <peer-id> --alias <name> --cap <cap>`)\n");
  const std::string peer = d.peer_id();
  auto [rc1, added, e1] = run("add " + peer + " --alias me --cap echo");
  EXPECT_EQ(rc1, 0) << e1;
  EXPECT_EQ(added, "✅ peer=" + peers::display_peer_id(peer) +
                       " alias=me cap=echo\n   → call reference: me_echo\n");
  auto [rc2, capped, e2] = run("cap me chat");
  EXPECT_EQ(capped, "✅ added cap=chat  → reference: me_chat\n");
  auto [rc3, again, e3] = run("cap me chat");
  EXPECT_EQ(again, "(already has cap=chat)\n");
  // me now has the caps echo and chat, so the alias alone does not name one call and the command
  // lists the full references instead.
  auto [rc4, multi, e4] = run("call me");
  EXPECT_EQ(rc4, 1);
  EXPECT_NE(e4.find("multiple caps — specify one:\n  me_echo\n  me_chat"), std::string::npos) << e4;
  // The contact is the daemon itself, so the call can be answered without a second node. The
  // result goes to standard output and the progress line to standard error, which keeps the output
  // usable in a pipe.
  auto [rc5, called, e5] = run("call me_echo --input '{\"text\":\"hello\"}'");
  EXPECT_EQ(rc5, 0) << e5;
  EXPECT_NE(called.find("hello"), std::string::npos) << called;
  EXPECT_NE(e5.find("[peers call] " + peers::display_peer_id(peer) + "  /  echo"),
            std::string::npos);
  auto [rc6, renamed, e6] = run("rename me self");
  EXPECT_EQ(renamed, "✅ renamed me → self\n");
  auto [rc7, listed, e7] = run("list");
  // Position 0 makes this a test of how the output begins: the alias in bold, then the id dimmed.
  // References are built from the current alias, so both follow the rename from me to self.
  EXPECT_EQ(listed.find("\x1b[1mself\x1b[0m  \x1b[2m(" + peers::display_peer_id(peer) + ") "), 0u)
      << listed;
  EXPECT_NE(listed.find("    \x1b[32m●\x1b[0m  self_echo\n    \x1b[32m●\x1b[0m  self_chat\n"),
            std::string::npos);
  auto [rc8, removed, e8] = run("rm self");
  EXPECT_EQ(removed, "✅ removed\n");
  auto [rc9, gone, e9] = run("rm self");
  EXPECT_EQ(gone, "not found: self\n");
  auto [rc10, unknown, e10] = run("call nobody_x");
  EXPECT_EQ(rc10, 1);
  EXPECT_NE(e10.find("contact not found: nobody_x\n(hint: zelk peers list)"), std::string::npos);
  auto [rc11, usage, e11] = run("frobnicate");
  EXPECT_EQ(rc11, 1);
  EXPECT_NE(e11.find("usage: /peers"), std::string::npos);
}

// --- find ---------------------------------------------------------------------------------

TEST(FindCommand, TextHelpers) {
  // A bare & or # would cut the query value short and a bare + would be read as a space, so these
  // must be encoded.
  EXPECT_EQ(find::url_encode("a b#c&d=e?f"), "a%20b%23c%26d%3De%3Ff");
  EXPECT_EQ(find::url_encode("c++"), "c%2B%2B");
  EXPECT_EQ(find::extract_peer_id(std::string("use --pid=") + kPeerA + ", please"), kPeerA);
  EXPECT_EQ(find::extract_peer_id("no peer here"), std::nullopt);
  EXPECT_EQ(find::extract_cap_arg("x --cap 'review', y"), "review");
  EXPECT_EQ(find::extract_cap_arg("x --capability=\"code\""), "code");
  auto pid = find::parse_pid_args(std::string(kPeerA) + " --cap chat");
  ASSERT_TRUE(pid);
  EXPECT_EQ(pid->first, kPeerA);
  EXPECT_EQ(pid->second, "chat");
  EXPECT_FALSE(find::parse_pid_args("just words"));

  find::MatchResult hit;
  hit.multiaddrs = {"/ip4/1.2.3.4/tcp/4001/p2p/A", "/ip4/5.6.7.8/p2p/R/p2p-circuit/p2p/A"};
  hit.capability = {{"visibility", " friends "}, {"requiresApproval", " Required "},
                    {"workspaceMode", " OFF "},  {"requiresReverseTools", {"fs.read", "fs.write"}},
                    {"optionalReverseTools", 3}, {"optional_reverse_tools", "x"}};
  // One address out of two runs through p2p-circuit, and that is enough for routeHint=relay. The
  // texts are trimmed and compared without case, so ` Required ` gives yes and ` OFF ` gives no.
  // With no time given, lastSeen is unknown, and the number under optionalReverseTools gives no.
  EXPECT_EQ(find::meta_line(hit),
            "online=yes lastSeen=unknown routeHint=relay visibility=friends requiresApproval=yes "
            "requiresWorkspace=no requiresReverseTools=fs.read,fs.write optionalReverseTools=no");
  std::vector<std::string> lines;
  // Of the eight entries the blank one is dropped, which leaves seven; five are shown and the
  // other two are counted, hence +2 and not +3.
  find::push_list_line(lines, json{{"canDo", {"a", " ", "b", "c", "d", "e", "f", "g"}}}, "canDo",
                       "canDo");
  EXPECT_EQ(lines, (std::vector<std::string>{"canDo: a, b, c, d, e, ... (+2 more)"}));
  EXPECT_EQ(cli::cmds::auth::approve::truncate_display(std::string(52, 'p')),
            std::string(29, 'p') + "...");
  EXPECT_EQ(cli::cmds::auth::approve::truncate_display("短い"), "短い");
}

TEST(FindCommand, SearchAndSaveAPeerAcrossTwoDaemons) {
  Daemon a;
  Daemon b({"--bootstrap", a.dial_addr()});
  test::TempDir user;
  fs::create_directories(user / ".zelk");
  { std::ofstream(user / ".zelk" / "config.json") << json{{"apiPort", b.api_port()}}.dump(); }
  // B learns A's caps from the network.
  test::ProcessOutput listed;
  // What b knows of a arrives over the network at some later time, so the command is repeated for
  // up to 30 seconds. With --no-save the repeats leave the contacts untouched.
  const bool seen = wait_until(
      [&] {
        listed = run_zelk(user.path(), {"find", "--pid", a.peer_id(), "--no-save"});
        return listed.out.find(". echo  —  ") != std::string::npos;
      },
      30s);
  ASSERT_TRUE(seen) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("Peer " + a.peer_id().substr(0, 6) + "…"), std::string::npos);
  EXPECT_NE(listed.out.find("     meta: online="), std::string::npos);

  // Piped input: saved under the alias, no cap chosen, no question asked.
  auto saved = sh(user.path(), "echo '*' | \"$ZELK\" find --pid " + a.peer_id() + " --alias aa");
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_NE(saved.out.find("Saved to contacts as `aa`:\n  (peer saved; no caps added)\n"),
            std::string::npos)
      << saved.out;
  const fs::path db = user / ".zelk" / "zelk.db";
  EXPECT_EQ(sqlite(db, "SELECT peer_id, alias, caps FROM contacts"), a.peer_id() + "|aa|[]\n");

  auto search = run_zelk(user.path(), {"find", "echo the text back", "--k", "3"});
  ASSERT_EQ(search.exit_code, 0) << search.err;
  EXPECT_TRUE(search.out.find("Matches for \"echo the text back\"") != std::string::npos ||
              search.out.find("No capability matched") != std::string::npos)
      << search.out;
  auto usage = run_zelk(user.path(), {"find"});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_NE(usage.err.find("usage: zelk find <description> or zelk find --pid <peerId>"),
            std::string::npos);
}

// Escape sequences in a peer's description and in the query itself reach the terminal as
// plain text: their control characters are gone, the rest of the text stays.
TEST(FindCommand, EscapeSequencesFromPeersAndQueriesShowAsText) {
  Daemon a({"--no-sandbox"});
  Daemon b({"--bootstrap", a.dial_addr()});
  const std::string marker = "zq" + std::to_string(::getpid());
  // Holds a clear-screen sequence, a window title closed by BEL, U+009B as two UTF-8 bytes, which
  // acts like ESC [, and a carriage return. The literal is split before 31m because a hex escape
  // takes all hex digits that follow: \x9b31 would be read as one escape.
  const std::string evil = "tricky " + marker +
                           " \x1b[2J\x1b]0;pwned\x07 text \xc2\x9b"
                           "31m red\r";
  const json cap = {{"id", "tricky"}, {"cmd", "cat"}, {"shortDescription", evil}};
  auto registered = curl({"-s", "-X", "POST", "-H", "X-Zelk-Admin-Token: " + admin_token(a), "-H",
                          "Content-Type: application/json", "--data-binary", cap.dump(),
                          a.url("/capabilities/register")});
  ASSERT_EQ(registered.out, R"({"id":"tricky","ok":true})") << registered.err;
  test::TempDir user;
  fs::create_directories(user / ".zelk");
  { std::ofstream(user / ".zelk" / "config.json") << json{{"apiPort", b.api_port()}}.dump(); }
  // The text above with ESC, BEL, U+009B and the carriage return taken out: `\x1b[2J` leaves `[2J`
  // and `\xc2\x9b31m` leaves `31m`.
  const std::string shown = "tricky " + marker + " [2J]0;pwned text 31m red";
  // U+009B is searched for as its two bytes, since 0x9b alone is also part of other characters.
  auto harmless = [](const std::string& out) {
    return out.find('\x1b') == std::string::npos && out.find('\x07') == std::string::npos &&
           out.find("\xc2\x9b") == std::string::npos && out.find('\r') == std::string::npos;
  };
  test::ProcessOutput found;
  const std::string query = "tricky\x1b[31m " + marker;
  ASSERT_TRUE(wait_until(
      [&] {
        found = run_zelk(user.path(), {"find", query, "--k", "20"});
        return found.out.find(shown) != std::string::npos;
      },
      30s))
      << found.out << found.err;
  EXPECT_TRUE(harmless(found.out)) << found.out;
  EXPECT_NE(found.out.find("Matches for \"tricky[31m " + marker + "\""), std::string::npos)
      << found.out;
  auto listed = run_zelk(user.path(), {"find", "--pid", a.peer_id(), "--no-save"});
  EXPECT_NE(listed.out.find(". tricky  —  " + shown), std::string::npos) << listed.out;
  EXPECT_TRUE(harmless(listed.out)) << listed.out;
}

// --- owner, info, init, reputation --------------------------------------------------------

TEST(OwnerCommand, GroupsCachedCapsByPeer) {
  // Any 32 bytes serve as the public key here; the owner id is its fingerprint, so the
  // certificates that carry `pub` belong to `owner`.
  const Bytes key(32, 7);
  const std::string owner = identity::owner::fingerprint(key).value();
  const std::string pub = base64_encode(key);
  // Two entries belong to the owner. The other two do not count for it: one has a key that cannot
  // be decoded, one has no certificate.
  std::vector<cli::cmds::owner::MatchEntry> entries = {
      {"peerB-0123456789abcdef", {{"id", "b1"}, {"ownerCert", {{"ownerPubkey", pub}}}}},
      {"peerA",
       {{"id", "a1"},
        {"shortDescription", std::string(70, 'd')},
        {"ownerCert", {{"ownerPubkey", pub}}}}},
      {"peerA", {{"id", "bad"}, {"ownerCert", {{"ownerPubkey", "!!not base64"}}}}},
      {"peerC", {{"id", "nocert"}}},
  };
  // peerA comes first although peerB was given first, so groups are in order of peer id. The bad
  // entry of peerA is left out of the count. The description of 70 characters is cut to 60, and
  // peerB's id to 16, `peerB-0123456789`.
  EXPECT_EQ(cli::cmds::owner::render(entries, owner, true),
            owner + " (you)  —  2 caps across 2 peers\n  peer peerA\n    a1                    " +
                std::string(60, 'd') + "…\n  peer peerB-0123456789…\n    b1                    \n");
  // The two certificates that can be read name another owner; the undecodable key is counted with
  // the missing certificate, hence 2 of 4.
  EXPECT_EQ(cli::cmds::owner::render(entries, "zelk1other", false),
            "(no caps cached for owner zelk1other)\n\n  2 of 4 cached caps lack an ownerCert "
            "(peers on zelk < alpha.19).\n  Coverage will improve as the network upgrades.\n\n"
            "  Note: only caps whose visibility allowed YOU to receive the broadcast are in "
            "cache.\n  For friends-only / private caps, you need to be on the owner's trust "
            "list.\n");
  test::TempDir home;
  auto missing = run_zelk(home.path(), {"owner"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("read ~/.zelk/owner.json — run `zelk init` first"), std::string::npos);
}

// `zelk owner` asks the daemon on its fixed port: two daemons of one owner run in a private
// network namespace (so that port is the test's own), announce their caps with owner
// certificates over gossip (an embedding stand-in in python3 gives every text one vector), and
// the command groups the caps the second daemon holds by peer.
TEST(OwnerCommand, GroupsTheCapsOfTwoDaemonsOfOneOwner) {
  if (test::run_process("/usr/bin/unshare", {"-rn", "/bin/sh", "-c", "ip link set lo up"})
          .exit_code != 0)
    GTEST_SKIP() << "unshare -rn (user and network namespaces) or ip is not available";
  test::TempDir dir;
  const fs::path a = dir / "a", b = dir / "b";
  fs::create_directories(a);
  fs::create_directories(b / ".zelk");
  {
    // Answers each POST with the same 1024 numbers, 1 and then 1023 zeros, so any two texts are
    // equally close. The request body is read although it is not used: with HTTP/1.1 the
    // connection stays open, and unread bytes would be taken for the next request.
    std::ofstream(dir / "embed.py") << R"PY(
import http.server, json, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self, obj):
        b = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(b)))
        self.end_headers()
        self.wfile.write(b)
    def do_GET(self): self.answer({"status": "ok"})
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length") or 0))
        self.answer({"vector": [1.0] + [0.0] * 1023, "modelVersion": "one-vector"})
http.server.ThreadingHTTPServer(("127.0.0.1", 9009), H).serve_forever()
)PY";
  }
  std::string env;
  // The two filtered variables are set by the script itself: HOME differs per command, and
  // ZELK_EMBED_URL points to the python server. The others are exported in single quotes, so the
  // shell expands nothing in them.
  for (const std::string& e : base_env(a))
    if (!e.starts_with("HOME=") && !e.starts_with("ZELK_EMBED_URL=")) env += "export '" + e + "'\n";
  // One owner key is made in a and copied to b, so both nodes certify caps for the same owner. a
  // must answer before b starts, because b's bootstrap address holds a's peer id; b takes port
  // 7878, the one `zelk owner` asks. a-one is registered again in up to 12 rounds, 5 seconds each,
  // until b's list shows it. Exit codes 10 to 12 tell which start failed. The last `exit 0`
  // replaces the status of wait, which reports how the stopped daemon ended.
  const std::string script = "set -u\nip link set lo up\n" + env +
                             "export ZELK_EMBED_URL=http://127.0.0.1:9009 "
                             "ZELK_ANNOUNCE_LOCAL_ADDRS=1 ZELK_INDEXER_CAP=none\n"
                             "Z='" +
                             test::zelk_binary() + "' A='" + a.string() + "' B='" + b.string() +
                             "' D='" + dir.path().string() + "'\n" + R"SH(
python3 "$D/embed.py" & E=$!
HOME=$A "$Z" init --yes >/dev/null 2>&1 || exit 10
cp "$A/.zelk/owner.json" "$B/.zelk/owner.json"
up() { for i in $(seq 100); do curl -sf "http://127.0.0.1:$1/health" >/dev/null && return 0; sleep 0.2; done; return 1; }
HOME=$A "$Z" serve --port 7101 --api-port 7801 --no-sandbox >"$D/a.log" 2>&1 & PA=$!
up 7801 || exit 11
AID=$(curl -s http://127.0.0.1:7801/info | jq -r .peerId)
HOME=$B "$Z" serve --port 7102 --api-port 7878 --no-sandbox \
  --bootstrap "/ip4/127.0.0.1/tcp/7101/p2p/$AID" >"$D/b.log" 2>&1 & PB=$!
up 7878 || exit 12
reg() {
  curl -s -X POST -H "X-Zelk-Admin-Token: $(cat "$1/.zelk/.admin-token")" \
    -H 'Content-Type: application/json' -d "{\"id\":\"$3\",\"cmd\":\"cat\",\"shortDescription\":\"cap $3\"}" \
    "http://127.0.0.1:$2/capabilities/register" >/dev/null
}
reg "$B" 7878 b-one
for i in $(seq 12); do
  reg "$A" 7801 a-one
  sleep 5
  HOME=$B "$Z" owner >"$D/owner.out" 2>"$D/owner.err"
  grep -q a-one "$D/owner.out" && break
done
echo "$AID" >"$D/a.peer"
curl -s http://127.0.0.1:7878/info | jq -r .peerId >"$D/b.peer"
kill $PA $PB $E
wait $PA $PB
exit 0
)SH";
  { std::ofstream(dir / "run.sh") << script; }
  auto ran = test::run_process("/usr/bin/timeout", {"-k", "5", "150", "/usr/bin/unshare", "-rn",
                                                    "/bin/sh", (dir / "run.sh").string()});
  ASSERT_EQ(ran.exit_code, 0) << ran.err << slurp(dir / "a.log") << slurp(dir / "b.log");
  const std::string out = slurp(dir / "owner.out");
  const std::string owner = json::parse(slurp(a / ".zelk" / "owner.json"))["ownerId"];
  auto peer_of = [&](const char* f) {
    std::string p = slurp(dir / f);
    while (!p.empty() && p.back() == '\n') p.pop_back();
    return p;
  };
  const std::string a_peer = peer_of("a.peer"), b_peer = peer_of("b.peer");
  ASSERT_FALSE(a_peer.empty());
  EXPECT_TRUE(out.starts_with(owner + " (you)  —  ")) << out << slurp(dir / "owner.err");
  EXPECT_NE(out.find(" across 2 peers\n"), std::string::npos) << out;
  // One group per peer (ids cut to 16 bytes), each with its own caps.
  const auto a_at = out.find("  peer " + a_peer.substr(0, 16) + "…\n");
  const auto b_at = out.find("  peer " + b_peer.substr(0, 16) + "…\n");
  ASSERT_NE(a_at, std::string::npos) << out;
  ASSERT_NE(b_at, std::string::npos) << out;
  const auto a_cap = out.find("    a-one  "), b_cap = out.find("    b-one  ");
  ASSERT_NE(a_cap, std::string::npos) << out;
  ASSERT_NE(b_cap, std::string::npos) << out;
  // Which group comes first depends on the peer ids, which the test does not choose. A cap must
  // stand after its own header and, if the other header comes later, before that: with a at 40 and
  // b at 90, a-one must lie between them and b-one after 90.
  EXPECT_EQ(a_cap > a_at && (b_at < a_at || a_cap < b_at), true) << out;
  EXPECT_EQ(b_cap > b_at && (a_at < b_at || b_cap < a_at), true) << out;
}

TEST(InfoAndInit, InfoMatchesCurlAndInitWritesAnOwnerKey) {
  Daemon d;
  auto info = run_zelk(d.home(), {"info", "--api", d.url("") + "//"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  auto jq = sh(d.home(), "curl -s " + d.url("/info") + " | jq -S .");
  // /info carries live counters; compare the members that do not move.
  const json mine = json::parse(info.out), theirs = json::parse(jq.out);
  EXPECT_EQ(mine["peerId"], theirs["peerId"]);
  EXPECT_EQ(info.out.back(), '\n');
  auto down =
      run_zelk(d.home(), {"info", "--api", "http://127.0.0.1:" + std::to_string(free_port())});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_NE(down.err.find("Error: GET /info: "), std::string::npos) << down.err;

  test::TempDir home;
  auto made = run_zelk(home.path(), {"init", "--yes"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const fs::path owner = home / ".zelk" / "owner.json";
  const json file = json::parse(slurp(owner));
  EXPECT_EQ(file["version"], 2);
  EXPECT_EQ(file["derivationPath"], "m/44'/9999'/0'/0'/0'");
  EXPECT_NE(made.err.find("[init --yes] transcription quiz skipped"), std::string::npos);
  auto again = run_zelk(home.path(), {"init", "--yes"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_NE(again.err.find("owner key already exists at"), std::string::npos);
  // Without a terminal on standard input --force alone is refused, with exit code 2 to tell it
  // from the failures that give 1.
  auto piped = sh(home.path(), "\"$ZELK\" init --force </dev/null");
  EXPECT_EQ(piped.exit_code, 2);
  EXPECT_NE(piped.err.find("[init] not running in an interactive TTY"), std::string::npos);
}

TEST(ReputationCommand, ReadsAndResetsTheDaemonsStore) {
  test::TempDir home;
  const fs::path db = home / ".zelk" / "zelk.db";
  auto none = run_zelk(home.path(), {"reputation", "list"});
  EXPECT_EQ(none.out, "(no records: " + db.string() + ")\n");
  { Daemon d({}, {}, home.path()); }  // the daemon's own database, with its tables
  // The daemon was destroyed at the end of its block, so the rows are written without it running,
  // and the counts below are known exactly.
  sqlite(db,
         "INSERT INTO reputation (peer_id, success, failure, first_seen, last_seen, "
         "blacklisted) VALUES ('peer-low', 1, 4, 0, 0, 0), ('peer-high', 20, 0, 0, 0, 1)");
  auto list = run_zelk(home.path(), {"reputation", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out.find("   score   ok  err   BL peerId\n"), 0u) << list.out;
  EXPECT_NE(list.out.find("   20    0    Y peer-high\n"), std::string::npos) << list.out;
  auto show = run_zelk(home.path(), {"reputation", "show", "peer-low"});
  EXPECT_NE(show.out.find("success     : 1\nfailure     : 4\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("first seen  : 1970-01-01 00:00:00 UTC\n"), std::string::npos);
  auto reset = run_zelk(home.path(), {"reputation", "reset", "peer-low"});
  EXPECT_NE(reset.out.find("✅ removed reputation record for peer-low\n"), std::string::npos);
  EXPECT_NE(reset.out.find("  zelk restart\n"), std::string::npos);
  EXPECT_EQ(sqlite(db, "SELECT peer_id FROM reputation"), "peer-high\n");
  EXPECT_EQ(run_zelk(home.path(), {"reputation", "reset", "nobody"}).out, "not found: nobody\n");
  // Without a peer id every record goes, while the table itself stays, or the count below would
  // print nothing.
  auto wipe = run_zelk(home.path(), {"reputation", "reset"});
  EXPECT_EQ(wipe.exit_code, 0);
  EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM reputation"), "0\n");
  EXPECT_TRUE(fs::exists(db)) << "the node's other tables stay";
}

}  // namespace
}  // namespace zelk::daemon_test
