/*
 * Gathers the local node's identity from up to three places and prints it as a short summary.
 * gather fills one Identity: from_daemon is tried first, from_agent_file runs only if that returns
 * false, and from_owner_file runs in either case. render then turns the result into text without
 * any further lookups, using `source` to say where the peer id came from. A missing or unreadable
 * piece leaves its optional empty, which render shows as a hint or leaves out.
 */
#include "cli/cmds/whoami.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/cmds/daemon.h"
#include "core/files.h"
#include "core/paths.h"
#include "identity/owner_keys.h"

namespace zelk::cli::cmds::whoami {

namespace {

namespace fs = std::filesystem;

// The daemon's view: its peer id and addresses, when /info has a string peerId and a
// readable multiaddrs.
bool from_daemon(Identity& id) {
  auto info = zelk::cmds::daemon::fetch_daemon_json(zelk::cmds::daemon::config_api_port(), "/info",
                                                    std::chrono::milliseconds(1500));
  if (!info || !info->is_object()) return false;
  auto peer = info->find("peerId");
  if (peer == info->end() || !peer->is_string()) return false;
  std::vector<std::string> addrs;
  // Collected in a local vector, so one element that is not a string rejects the whole reply while
  // `id` is still untouched and ready for from_agent_file. Absent or null multiaddrs count as an
  // empty list.
  if (auto m = info->find("multiaddrs"); m != info->end() && !m->is_null()) {
    if (!m->is_array()) return false;
    for (const auto& a : *m) {
      if (!a.is_string()) return false;
      addrs.push_back(a.get<std::string>());
    }
  }
  id.peer_id = peer->get<std::string>();
  id.source = PeerSource::daemon;
  id.multiaddrs = std::move(addrs);
  return true;
}

void from_agent_file(Identity& id) {
  auto text = read_file(core::zelk_home() / "agent.json");
  if (!text) return;
  // With exceptions turned off, broken JSON yields a discarded value, which ends here as quietly
  // as a missing file.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return;
  auto peer = value.find("peerId");
  if (peer == value.end() || !peer->is_string()) return;
  id.peer_id = peer->get<std::string>();
  id.source = PeerSource::agent_file;
}

void from_owner_file(Identity& id) {
  fs::path path = core::zelk_home() / "owner.json";
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined is treated like an
  // absent owner key.
  if (!fs::exists(path, ec)) return;
  auto file = identity::owner_keys::OwnerKeyFile::load(path);
  if (!file) {
    std::string line = "[whoami] failed to load owner key: " + file.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  id.owner_id = file->owner_id;
  id.derivation_path = file->active.derivation_path;
}

}  // namespace

Identity gather() {
  Identity id;
  if (!from_daemon(id)) from_agent_file(id);
  from_owner_file(id);
  return id;
}

std::string render(const Identity& id) {
  // 17 columns is the width of "  agent peerId:  ", so hint lines start under the value.
  const std::string indent(17, ' ');
  std::string out = "zelk whoami\n\n";
  if (id.peer_id) {
    out +=
        "  agent peerId:  " + *id.peer_id + "  " +
        (id.source == PeerSource::daemon ? "(daemon online)"
                                         : "(derived from ~/.zelk/agent.json — daemon offline)") +
        "\n";
  } else {
    out += "  agent peerId:  — no agent key yet\n" + indent +
           "run `zelk serve` once to generate one\n";
  }
  if (id.owner_id) {
    out += "  owner:         " + *id.owner_id + "\n";
    if (id.derivation_path) out += "  derivation:    " + *id.derivation_path + "\n";
  } else {
    out += "  owner:         — no owner key\n" + indent +
           "run `zelk init` to set one up (generate / restore / skip)\n";
  }
  if (!id.multiaddrs.empty()) {
    out += "  multiaddrs:\n";
    for (const std::string& a : id.multiaddrs) out += "    " + a + "\n";
  } else if (id.source == PeerSource::agent_file) {
    // Reached only with a peer id from the file; a running daemon that reports no addresses gets
    // no multiaddrs line.
    out += "  multiaddrs:    — daemon offline; no listening address\n";
  }
  return out;
}

void run() {
  Identity id = gather();
  std::string text = render(id);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace zelk::cli::cmds::whoami
