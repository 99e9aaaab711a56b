/*
 * Builds the sandbox report as text and prints it. The detected engine and the fallback variable
 * together decide whether caps that use the credential proxy can run, and each registered cap is
 * then judged against that one answer. check does the work without printing, so the text and
 * status can be used apart from run_check, which writes them out.
 */
#include "cli/cmds/sandbox.h"

#include <cstdio>
#include <cstdlib>

#include "cli/caps_store.h"
#include "codec/text_forms.h"
#include "core/process.h"
#include "sandbox/sandbox.h"

namespace zelk::cli::cmds::sandbox {

namespace {

using zelk::sandbox::SandboxEngine;

// The switch names each engine without a default, so the return after it serves only a value
// outside the listed ones.
std::string shown(SandboxEngine e) {
  switch (e) {
    case SandboxEngine::none:
      return "NONE";
    case SandboxEngine::sandbox_exec:
      return "sandbox-exec";
    case SandboxEngine::bwrap:
      return "bubblewrap";
    case SandboxEngine::firejail:
      return "firejail";
    case SandboxEngine::docker:
      return "docker";
  }
  return "NONE";
}

// The executable name, which differs from the name shown in the report for bubblewrap (`bwrap`).
// The null result for `none` is what makes lookup answer "N/A".
const char* program_of(SandboxEngine e) {
  switch (e) {
    case SandboxEngine::sandbox_exec:
      return "sandbox-exec";
    case SandboxEngine::bwrap:
      return "bwrap";
    case SandboxEngine::firejail:
      return "firejail";
    case SandboxEngine::docker:
      return "docker";
    default:
      return nullptr;
  }
}

// Asks the external `which` for the path. A failed spawn, a non-zero exit status and output that
// is not UTF-8 all give "N/A".
std::string lookup(SandboxEngine e) {
  const char* program = program_of(e);
  if (!program) return "N/A";
  core::process::SpawnOptions o;
  o.program = "which";
  o.args = {program};
  o.in = core::process::Stdio::null;
  auto ran = core::process::run(o);
  if (!ran || core::process::exit_code(ran->status) != 0 || !codec::is_valid_utf8(ran->out))
    return "N/A";
  // `which` ends its line with a newline, which would break the report's layout, so white space is
  // trimmed at both ends.
  std::string s = ran->out;
  const char* ws = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Pads by bytes and never cuts: an id longer than the width shifts its row to the right.
std::string padded(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

Report check() {
  SandboxEngine engine = zelk::sandbox::detect_l3_engine();
  const char* unsafe = std::getenv("ZELK_ALLOW_UNSAFE_L3_FALLBACK");
  // Only the exact text "1" turns the fallback on; "true" or "yes" leaves it off.
  bool fallback = unsafe && std::string_view(unsafe) == "1";
  bool can_run = engine != SandboxEngine::none || fallback;
  Report r;
  r.text = "zelk sandbox check — OS isolation engine status\n\nEngine        :  " + shown(engine) +
           "\nPATH lookup   :  " + lookup(engine) +
           "\nUnsafe fallback (ZELK_ALLOW_UNSAFE_L3_FALLBACK): " + (fallback ? "on" : "off") + "\n";
  auto caps = caps_store::load();
  std::size_t proxied = 0;
  if (caps.empty()) {
    r.text += "\nCaps registered (~/.zelk/caps.json):  (none)\n";
  } else {
    r.text += "\nCaps registered (~/.zelk/caps.json):\n";
    for (const auto& cap : caps) {
      if (cap.use_auth_proxy) {
        ++proxied;
        r.text += "  " + padded(cap.id, 10) + " useAuthProxy=true  -> " +
                  (can_run ? "requires L3 (OK)" : "requires L3 (RESTRICTED)") + "\n";
      } else {
        r.text += "  " + padded(cap.id, 10) + " useAuthProxy=false -> no auth, no requirement\n";
      }
    }
  }
  r.text += "\n";
  // Proxied caps count as gated only when nothing can run them. With no engine, no fallback and
  // two proxied caps among three, gated is 2 and the verdict says "2 caps"; with an engine it is
  // 0.
  std::size_t gated = can_run ? 0 : proxied;
  if (gated == 0) {
    r.text += "Verdict:  OK\n";
  } else {
    r.text += "Verdict:  RESTRICTED (" + std::to_string(gated) + " cap" + (gated == 1 ? "" : "s") +
              " gated — install bubblewrap to enable for untrusted callers)\n";
    r.status = 1;
  }
  return r;
}

int run_check() {
  Report r = check();
  // The text is written with its length and flushed at once, since the REPL and chat go on running
  // after this returns.
  std::fwrite(r.text.data(), 1, r.text.size(), stdout);
  std::fflush(stdout);
  return r.status;
}

}  // namespace zelk::cli::cmds::sandbox
