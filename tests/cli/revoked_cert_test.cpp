// A gated daemon admits callers by the owner certificate they present; once it has loaded a
// revocation of that owner key (written by `zelk identity rotate` on the caller's machine),
// the same certificate is refused. Two real daemons on loopback, each with its own HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "daemon_support.h"
#include "identity/owner.h"
#include "identity/owner_keys.h"
#include "p2p/keys.h"
#include "support/temp_dir.h"

namespace zelk::revoked_cert_test {
namespace {

namespace fs = std::filesystem;
namespace ok = identity::owner_keys;
using daemon_test::Daemon;
using daemon_test::run_zelk;
using daemon_test::slurp;
using nlohmann::json;

constexpr const char* kAclRejected = "unauthorized: caller not in ACL whitelist";

ok::OwnerSubKey sub_key(const std::string& label) {
  p2p::Keypair k = p2p::Keypair::generate();
  return {identity::owner::fingerprint(k.public_key()), ok::key_text(k),
          "2026-01-01T00:00:00+00:00", "m/44'/9999'/0'/0'/0'", label};
}

struct Reply {
  int status = 0;
  std::string body;
};

// The caller daemon's POST /call of `echo` on the gated daemon.
Reply call_echo(const Daemon& from, const Daemon& to) {
  const json body = {{"peer", to.dial_addr()}, {"capability", "echo"}, {"input", {{"x", 1}}}};
  auto r = daemon_test::curl({"-s", "-X", "POST", "-H", "Content-Type: application/json", "-d",
                              body.dump(), "-w", "\n%{http_code}", from.url("/call")});
  Reply out;
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return out;
  out.body = r.out.substr(0, nl);
  out.status = std::atoi(r.out.c_str() + nl + 1);
  return out;
}

TEST(RevokedOwnerCert, GatedDaemonRefusesACertificateOfARevokedKey) {
  test::TempDir caller_home, gated_home;
  ok::OwnerKeyFile owner;
  owner.active = sub_key("a");
  owner.backup = sub_key("b");
  owner.owner_id = owner.active.fingerprint;
  ASSERT_TRUE(owner.save(caller_home / ".zelk" / "owner.json"));
  const std::string old_key = owner.active.fingerprint;

  // The caller's certificate is issued at its start, signed by the active key.
  auto caller = std::make_unique<Daemon>(std::vector<std::string>{}, std::vector<std::string>{},
                                         caller_home.path());
  std::string new_key;
  {
    Daemon gated({}, {"ZELK_VISIBILITY=gated", "ZELK_ALLOWED_OWNERS=" + old_key},
                 gated_home.path());
    Reply admitted = call_echo(*caller, gated);
    ASSERT_EQ(admitted.status, 200) << admitted.body;
    EXPECT_NE(admitted.body.find("\"echo\""), std::string::npos) << admitted.body;

    // The owner rotates away from the key; the revocation is signed by the new key.
    auto rotated = run_zelk(caller_home.path(), {"identity", "rotate"});
    ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
    new_key = codec::from_json<ok::OwnerKeyFile>(slurp(caller_home / ".zelk" / "owner.json"))
                  .value()
                  .active.fingerprint;
    ASSERT_NE(new_key, old_key);
    // Before the gated daemon knows of it, the old certificate still passes.
    Reply still = call_echo(*caller, gated);
    EXPECT_EQ(still.status, 200) << still.body;
  }

  // The gated daemon restarts with the revocation file, both keys on its owner list.
  fs::copy_file(caller_home / ".zelk" / "revocations.json",
                gated_home / ".zelk" / "revocations.json", fs::copy_options::overwrite_existing);
  {
    Daemon gated({}, {"ZELK_VISIBILITY=gated", "ZELK_ALLOWED_OWNERS=" + old_key + "," + new_key},
                 gated_home.path());
    Reply refused = call_echo(*caller, gated);
    EXPECT_NE(refused.status, 200);
    EXPECT_NE(refused.body.find(kAclRejected), std::string::npos) << refused.body;
    EXPECT_EQ(refused.body.find("\"echo\""), std::string::npos) << refused.body;

    // The caller restarted: its certificate is now signed by the new key and is admitted.
    caller.reset();
    caller = std::make_unique<Daemon>(std::vector<std::string>{}, std::vector<std::string>{},
                                      caller_home.path());
    Reply renewed = call_echo(*caller, gated);
    EXPECT_EQ(renewed.status, 200) << renewed.body;
  }
}

}  // namespace
}  // namespace zelk::revoked_cert_test
