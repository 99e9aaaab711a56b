// The DNS client and DNS seeds, against a small name server of the test's own on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/log.h"
#include "p2p/dns/message.h"
#include "p2p/dns/resolver.h"
#include "p2p/dns/seeds.h"
#include "p2p_support.h"
#include "support/fake_name_server.h"
#include "support/temp_dir.h"

namespace zelk::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using test::FakeNameServer;
using test::run_until_done;

// Both ids must parse as peer ids and must differ, because the dnsaddr test tells entries apart by
// the id at their end.
constexpr const char* kPeer = "12D3KooWGRUVh2dKh5M3UfEXGE1BZNMgzhpsvE47uNxpESokKWeU";
constexpr const char* kOtherPeer = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";

// Makes the fake server the only name server and clears the hosts file path, so that answers
// depend on the records a test adds and not on the machine it runs on.
dns::ResolverConfig config_for(const FakeNameServer& server) {
  dns::ResolverConfig cfg;
  cfg.servers = {server.address()};
  cfg.timeout = 500ms;
  cfg.hosts_file.clear();
  return cfg;
}

// Turns addresses into text, keeping order and duplicates, so that comparisons check both and a
// failure prints readable addresses.
std::vector<std::string> texts(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

TEST(DnsMessage, QueriesAnswersAndTruncatedResponses) {
  auto query = dns::encode_query(0x1234, "seed.example", dns::RecordType::txt);
  // In wire order: the id, flags 0x0100 (recursion desired), one question and three zero counts.
  // Then comes the name as length-prefixed labels (4 "seed", 7 "example", 0 for the root), type 16
  // (TXT) and class 1 (IN).
  const std::vector<std::uint8_t> want = {0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0,  0,   0,
                                          0,    0,    4,    's',  'e', 'e', 'd', 7,  'e', 'x',
                                          'a',  'm',  'p',  'l',  'e', 0,   0,   16, 0,   1};
  EXPECT_EQ(query, want);
  // The query is well formed, but the response bit, the top bit of its third byte, is clear, and
  // that alone must make the parser refuse it.
  auto not_answer = dns::parse_response(query);
  ASSERT_FALSE(not_answer);
  EXPECT_EQ(not_answer.error().message(), "malformed DNS message: not a response");

  // An answer: a CNAME, then the TXT record it leads to; the question keeps its case.
  dns::Message answer;
  answer.id = 0x1234;
  answer.response = true;
  answer.questions.push_back({"Seed.Example", 16});
  // Type 5 is CNAME and 16 is TXT. A CNAME carries its name in the last field and leaves the data
  // empty; the TXT record does the reverse.
  answer.answers.push_back({"seed.example", 5, 60, {}, "txt.example"});
  answer.answers.push_back({"txt.example", 16, 30, dns::txt_data({"a=b", ""}), {}});
  auto bytes = dns::encode(answer);
  auto back = dns::parse_response(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, answer);
  // The empty string takes a length byte of its own on the wire and must come back as an entry,
  // not vanish.
  EXPECT_EQ(dns::txt_strings(back->answers[1].data).value(), (std::vector<std::string>{"a=b", ""}));

  // Cut inside the second record: malformed, unless the message says it was truncated.
  bytes.resize(bytes.size() - 3);
  // The TXT data is five bytes (3, 'a', '=', 'b', 0). With three cut off, the record's length
  // field promises more than the message holds.
  EXPECT_FALSE(dns::parse_response(bytes));
  // Byte 2 is the first flags byte, and 0x02 in it is the TC (truncated) bit.
  bytes[2] |= 0x02;
  auto partial = dns::parse_response(bytes);
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_TRUE(partial->truncated);
  // The CNAME before the cut is whole and is kept; the half record after it is dropped without an
  // error.
  ASSERT_EQ(partial->answers.size(), 1u);
  EXPECT_EQ(partial->answers[0].target, "txt.example");
}

TEST(DnsSeeds, ReadsMultiaddrsFromTxtStrings) {
  std::string tcp = std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kPeer;
  struct Case {
    std::string txt;
    std::vector<std::string> want;
  };
  // The prefix is optional and may be repeated, and white space around an address is trimmed. A
  // string may hold several lines, and a line that is no address is dropped without harming its
  // neighbours.
  const std::vector<Case> cases = {
      {"dnsaddr=" + tcp, {tcp}},
      {tcp, {tcp}},
      {"dnsaddr=dnsaddr=" + tcp, {tcp}},
      {"dnsaddr=   " + tcp + "  \t", {tcp}},
      {"dnsaddr=\u00a0" + tcp + "\u3000", {tcp}},  // Unicode white space
      {"dnsaddr=/ip4/5.6.7.8/tcp/1\n/dns4/seed.example.com/tcp/443/wss\r\nnot an address\n",
       {"/ip4/5.6.7.8/tcp/1", "/dns4/seed.example.com/tcp/443/wss"}},
      {"google-site-verification=abc123", {}},
      {"dnsaddr=", {}},
      {"dnsaddr=/ip4/1.2.3.4/tcp/40\xff", {}},  // not UTF-8: the whole string is skipped
  };
  for (const auto& c : cases) EXPECT_EQ(texts(dns::seed_addrs_of(c.txt)), c.want) << c.txt;
}

// Pieces that are blank after trimming are dropped, so a list of nothing but commas and spaces
// gives no names at all.
TEST(DnsSeeds, SeedListIsSplitAtCommasAndTrimmed) {
  EXPECT_TRUE(dns::parse_seed_list(" , ,  ,").empty());
  EXPECT_TRUE(dns::parse_seed_list("").empty());
  EXPECT_EQ(dns::parse_seed_list(" _dnsaddr.a.example ,b.example,, "),
            (std::vector<std::string>{"_dnsaddr.a.example", "b.example"}));
}

TEST(DnsSeeds, ResolvesEveryNameInOrderAndSkipsTheFailedOnes) {
  asio::io_context io;
  FakeNameServer server(io);
  std::string tcp1 = std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kPeer;
  std::string tcp2 = std::string("/ip4/5.6.7.8/tcp/4001/p2p/") + kOtherPeer;
  server.add_txt("_dnsaddr.seed1.test", {"dnsaddr=" + tcp1});
  // An entry that holds no address is passed over quietly: the test expects two warnings, both for
  // names that failed to resolve.
  server.add_txt("_dnsaddr.seed1.test", {"v=verification-token"});
  // One address split over two strings of one entry: each piece on its own (and "/p2p/<id>"
  // alone is a multiaddr too).
  server.add_txt("_dnsaddr.seed1.test",
                 {"dnsaddr=/ip4/9.9.9.9/tcp/1", "/p2p/" + std::string(kPeer)});
  // One string with two lines, each with its own prefix, gives two addresses in line order.
  server.add_txt("seed2.test", {"dnsaddr=" + tcp2 + "\ndnsaddr=" + tcp1});

  std::vector<std::string> warnings;
  std::mutex m;
  // The sink refers to the local mutex and vector, so the previous sink has to be put back before
  // they go out of scope.
  auto previous = log::set_sink([&](const log::Event& e) {
    std::lock_guard lock(m);
    if (e.level == log::Level::warn && e.target == "zelk_transport::dns_seeds")
      warnings.emplace_back(e.message);
  });
  std::vector<Multiaddr> got;
  run_until_done(io, [&]() -> asio::awaitable<void> {
    // The two names that fail stand between good ones, so seed2.test is reached only if a failure
    // does not end the run. "bad..name" has an empty label, which a DNS name may not have.
    std::vector<std::string> names{"_dnsaddr.seed1.test", "missing.test", "bad..name",
                                   "seed2.test"};
    got = co_await dns::resolve_dns_seeds(names, config_for(server));
    server.stop();
  }());
  log::set_sink(previous);
  // Addresses follow the order of the names, then of the entries. Duplicates stay: tcp1 comes from
  // both seeds and is listed twice.
  EXPECT_EQ(texts(got), (std::vector<std::string>{tcp1, "/ip4/9.9.9.9/tcp/1",
                                                  "/p2p/" + std::string(kPeer), tcp2, tcp1}));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("[dns-seeds] resolve missing.test failed: ")) << warnings[0];
  EXPECT_NE(warnings[0].find("no such name"), std::string::npos) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("[dns-seeds] resolve bad..name failed: ")) << warnings[1];
}

TEST(DnsResolver, AddressesTruncationForgeriesAndTheHostsFile) {
  asio::io_context io;
  FakeNameServer server(io);
  server.add_a("host.test", "192.0.2.1");
  server.add_a("host.test", "192.0.2.2");
  server.add_aaaa("host.test", "2001:db8::1");
  std::vector<std::string> many;
  // The strings alone take 10 * 28 + 30 * 29 = 1150 bytes, more than the 512 of a classic DNS
  // datagram.
  for (int i = 0; i < 40; ++i)
    many.push_back("dnsaddr=/ip4/192.0.2." + std::to_string(i) + "/tcp/1");
  for (const auto& s : many) server.add_txt("big.test", {s});
  server.truncate.insert("big.test");
  server.add_a("spoof.test", "192.0.2.9");
  server.spoof.insert("spoof.test");
  zelk::test::TempDir dir;
  {
    std::ofstream hosts(dir / "hosts");
    // Covers comments on their own line and after an entry, two names for one address, and a name
    // that has both an IPv4 and an IPv6 line.
    hosts << "# comment\n192.0.2.77 mine.test alias.test  # trailing\n::1 mine.test\n";
  }
  auto cfg = config_for(server);
  cfg.hosts_file = (dir / "hosts").string();
  run_until_done(io, [&]() -> asio::awaitable<void> {
    dns::Resolver resolver(io.get_executor(), cfg);
    // Upper case and the final dot must make no difference: this is the same name as "host.test".
    auto v4 = co_await resolver.ipv4("HOST.test.");
    CO_ASSERT_OK(v4);
    EXPECT_EQ(*v4, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    auto v6 = co_await resolver.ipv6("host.test");
    CO_ASSERT_OK(v6);
    EXPECT_EQ(*v6, (std::vector<std::string>{"2001:db8::1"}));
    // A second ask comes from the cache.
    int before = server.queries;
    // The first ask spelled the name "HOST.test.", so a cache hit here also shows that both
    // spellings share one entry.
    CO_ASSERT_OK(co_await resolver.ipv4("host.test"));
    EXPECT_EQ(server.queries, before);

    auto big = co_await resolver.txt("big.test");
    CO_ASSERT_OK(big);
    EXPECT_EQ(big->size(), 40u);  // over TCP after the truncated UDP answer

    auto spoofed = co_await resolver.ipv4("spoof.test");
    CO_ASSERT_OK(spoofed);
    // Exactly the registered address must come back, with nothing from a forged reply in its place
    // or beside it.
    EXPECT_EQ(*spoofed, (std::vector<std::string>{"192.0.2.9"}));

    // The count is taken again because the lookups since the last one went to the server.
    before = server.queries;
    auto mine = co_await resolver.ipv4("alias.test");
    CO_ASSERT_OK(mine);
    EXPECT_EQ(*mine, (std::vector<std::string>{"192.0.2.77"}));
    EXPECT_EQ(server.queries, before);  // the hosts file answered

    // The name exists but has only address records; a missing record type is reported as
    // not_found, not as an empty list.
    auto none = co_await resolver.txt("host.test");
    CO_ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), Errc::not_found);
    // A DNS label holds at most 63 bytes, so one of 70 makes the name invalid, which is told apart
    // from a name that is not found.
    auto invalid = co_await resolver.ipv4(std::string(70, 'a') + ".test");
    CO_ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().code(), Errc::invalid_data);
    server.stop();
  }());
}

TEST(DnsResolver, SilentServerIsPassedForTheNextOne) {
  asio::io_context io;
  FakeNameServer server(io);
  server.add_a("host.test", "192.0.2.1");
  // The socket is bound but never read. Queries to its port vanish without a refusal from the
  // system, so only the timeout can end the wait.
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto cfg = config_for(server);
  cfg.servers = {{"127.0.0.1", silent.local_endpoint().port()}, server.address()};
  // Were both servers asked at once, the second could answer while the first was still awaited,
  // and moving on after a timeout would go untested.
  cfg.concurrent = 1;
  cfg.timeout = 200ms;
  run_until_done(io, [&]() -> asio::awaitable<void> {
    dns::Resolver resolver(io.get_executor(), cfg);
    auto v4 = co_await resolver.ipv4("host.test");
    CO_ASSERT_OK(v4);
    EXPECT_EQ(v4->front(), "192.0.2.1");
    // With only the silent one, every attempt times out.
    cfg.servers.pop_back();
    // A new resolver is needed: the first one has host.test in its cache and could answer without
    // asking a server.
    dns::Resolver lonely(io.get_executor(), cfg);
    auto none = co_await lonely.ipv4("host.test");
    CO_ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), Errc::timed_out);
    server.stop();
  }());
}

TEST(DnsResolver, ResolvesDnsMultiaddrs) {
  asio::io_context io;
  FakeNameServer server(io);
  server.add_a("host.test", "192.0.2.1");
  server.add_aaaa("host.test", "2001:db8::1");
  std::string p = std::string("/p2p/") + kPeer;
  std::string other = std::string("/p2p/") + kOtherPeer;
  server.add_txt("_dnsaddr.boot.test", {"dnsaddr=/ip4/192.0.2.5/tcp/4001" + p});
  // This entry ends in another peer's id, so resolving boot.test for kPeer must leave it out.
  server.add_txt("_dnsaddr.boot.test", {"dnsaddr=/ip4/192.0.2.6/tcp/4001" + other});
  server.add_txt("_dnsaddr.boot.test", {"dnsaddr=/dnsaddr/nested.test" + p});
  server.add_txt("_dnsaddr.nested.test", {"dnsaddr=/dns4/host.test/tcp/443/wss" + p});
  // The entry names itself, so following it without a bound would never end; the lookup has to
  // give up with an error.
  server.add_txt("_dnsaddr.loop.test", {"dnsaddr=/dnsaddr/loop.test"});
  run_until_done(io, [&]() -> asio::awaitable<void> {
    dns::Resolver resolver(io.get_executor(), config_for(server));
    struct Case {
      std::string in;
      std::vector<std::string> want;
    };
    // /dns4 takes only IPv4 records, /dns6 only IPv6, and /dns both with IPv4 first. Only the name
    // part is replaced, what follows it is kept, and an address without a name comes back
    // unchanged.
    std::vector<Case> cases = {
        {"/dns4/host.test/tcp/1", {"/ip4/192.0.2.1/tcp/1"}},
        {"/dns6/host.test/tcp/1/ws", {"/ip6/2001:db8::1/tcp/1/ws"}},
        {"/dns/host.test/tcp/1" + p, {"/ip4/192.0.2.1/tcp/1" + p, "/ip6/2001:db8::1/tcp/1" + p}},
        {"/dnsaddr/boot.test" + p,
         {"/ip4/192.0.2.5/tcp/4001" + p, "/ip4/192.0.2.1/tcp/443/wss" + p}},
        {"/ip4/127.0.0.1/tcp/5", {"/ip4/127.0.0.1/tcp/5"}},
    };
    for (const auto& c : cases) {
      auto in = Multiaddr::parse(c.in);
      CO_ASSERT_OK(in);
      auto out = co_await dns::resolve_multiaddr(resolver, *in);
      CO_ASSERT_OK(out);
      EXPECT_EQ(texts(*out), c.want) << c.in;
    }
    auto looping =
        co_await dns::resolve_multiaddr(resolver, *Multiaddr::parse("/dnsaddr/loop.test"));
    EXPECT_FALSE(looping);
    auto missing =
        co_await dns::resolve_multiaddr(resolver, *Multiaddr::parse("/dns4/nowhere.test/tcp/1"));
    EXPECT_FALSE(missing);
    server.stop();
  }());
}

}  // namespace
}  // namespace zelk::p2p
