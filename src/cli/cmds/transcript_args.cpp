/*
 * Builds the command-line description of `transcript`: its subcommands, their options and the help
 * text. transcript_command creates the top command, passes it by reference to
 * add_transcript_subcommands, and returns it with the requirement that a subcommand be given. Each
 * subcommand has its own argument struct, and all of them are bound to the one variant member
 * Transcript::command, so the alternative it holds after parsing tells which subcommand was typed.
 * Nothing here reads or writes a transcript; the code only declares how arguments map to struct
 * fields.
 */
#include "cli/cmds/transcript_args.h"

#include "cli/cmds/common_args.h"

namespace zelk::cmds {

using cli::parser::command;
using cli::parser::opt;
using cli::parser::pos;

namespace {

// Shared by show, rm and export; pull and restore word their own help, because there the id also
// says what is pulled or uploaded.
constexpr const char* kSidHelp = "session-id or unique prefix";

// The eight subcommands of `transcript`, in order.
void add_transcript_subcommands(cli::parser::Command<Transcript>& c) {
  // The two portability filters name each other as conflicts, by the same names given to opt, so
  // renaming one means changing both places. With neither given both fields stay false, which
  // means no filter. `--cap a --cap b` collects two elements in the vector.
  c.subcommand(&Transcript::command,
               command<TranscriptLs>("ls")
                   .about("List stored transcripts (newest first). Without filters, shows every "
                          "conversation zelk has ever pulled back from a provider")
                   .arg(opt("cap", &TranscriptLs::cap)
                            .help("Filter by capability id (repeatable, e.g. `--cap claude`)"))
                   .arg(opt("lossless", &TranscriptLs::lossless)
                            .conflicts_with("message_only")
                            .help("Only show `portability=lossless` transcripts"))
                   .arg(opt("message_only", &TranscriptLs::message_only)
                            .conflicts_with("lossless")
                            .help("Only show `portability=message-only` transcripts (codex)"))
                   .arg(opt("json", &TranscriptLs::json)
                            .help("Machine-readable JSON output (one summary per line)")));
  // The default of 5 stands in three places that must agree: the initializer of
  // TranscriptShow::last, the default text and the help. Zero is a valid value meaning every turn,
  // so it can't serve as a mark for "not given".
  c.subcommand(&Transcript::command,
               command<TranscriptShow>("show")
                   .about("Show a stored transcript. By default prints the last 5 turns in a "
                          "human-readable form; pass --last 0 to dump everything")
                   .arg(pos("sid", &TranscriptShow::sid).help(kSidHelp))
                   .arg(opt("last", &TranscriptShow::last)
                            .default_text("5")
                            .help("Number of trailing turns to render (default 5, 0 = all)"))
                   .arg(opt("json", &TranscriptShow::json)
                            .help("Emit JSON (manifest + turns array) instead of pretty text")));
  // Parsing asks nothing itself: `yes` just stays false unless `--yes` or `-y` is given.
  c.subcommand(
      &Transcript::command,
      command<TranscriptRm>("rm")
          .about("Delete a stored transcript from the caller's disk. Provider's copy (if "
                 "any) is unaffected — use `zelk sessions kill` for that")
          .arg(pos("sid", &TranscriptRm::sid).help(kSidHelp))
          .arg(opt("yes", &TranscriptRm::yes).short_name('y').help("Skip confirmation prompt")));
  // The path is an optional, so leaving it out stays distinct from any typed path, and the default
  // file name is not filled in here.
  c.subcommand(&Transcript::command,
               command<TranscriptExport>("export")
                   .about("Write a transcript to a single self-contained JSON file (manifest + "
                          "turns array). Used to back up or hand to another machine for `zelk "
                          "transcript import`")
                   .arg(pos("sid", &TranscriptExport::sid).help(kSidHelp))
                   .arg(pos("path", &TranscriptExport::path)
                            .path()
                            .help("Output path; default = `<sid>.transcript.json` in cwd")));
  // Unlike export, the path is a plain string, with no state for "not given": there is no default
  // bundle to read.
  c.subcommand(&Transcript::command,
               command<TranscriptImport>("import")
                   .about("Read a transcript bundle written by `export` and add it to the local "
                          "store. Fails if a transcript with that session-id already exists (run "
                          "`zelk transcript rm` first)")
                   .arg(pos("path", &TranscriptImport::path)
                            .path()
                            .help("Bundle path produced by `zelk transcript export`")));
  // The mode is bound as free text, so a misspelling such as `atuo` gets through this declaration
  // and is left to the handler.
  c.subcommand(
      &Transcript::command,
      command<TranscriptMode>("mode")
          .about("Show or set the auto-pull mode. With no arg, prints current "
                 "`~/.zelk/transcripts.json`. With `auto|manual|off`, persists. See "
                 "`transcripts_config` for the 4-layer model")
          .arg(pos("mode", &TranscriptMode::mode).help("New mode; omit to just print current")));
  // TranscriptPull::api has no initializer, so its default address is declared here alone.
  c.subcommand(
      &Transcript::command,
      command<TranscriptPull>("pull")
          .about("Pull the latest delta for a session from the local daemon and append "
                 "to `~/.zelk/transcripts/<sid>/`. Useful in `manual` mode where "
                 "auto-pull is disabled")
          .arg(pos("sid", &TranscriptPull::sid).help("session-id or unique prefix to pull"))
          .arg(opt("api", &TranscriptPull::api).default_text(kDaemonUrl).help("Daemon HTTP base")));
  // Shares its default address with pull, so without `--api` the upload goes to the local daemon
  // and not to another one. The token has no default: it must come from the option or the
  // environment variable.
  c.subcommand(
      &Transcript::command,
      command<TranscriptRestore>("restore")
          .about("Upload a locally-stored transcript to a (different) provider daemon so a "
                 "future `zelk call --session <sid>` resumes there. Requires the target daemon's "
                 "admin token. Prints a provenance line so the caller can visually confirm what "
                 "they're handing over")
          .arg(pos("sid", &TranscriptRestore::sid)
                   .help("Local session-id (or unique prefix) to upload"))
          .arg(opt("api", &TranscriptRestore::api)
                   .default_text(kDaemonUrl)
                   .help("Target daemon HTTP base. Default: local daemon"))
          // Help names the variable and never shows its value: it is a secret.
          .arg(opt("admin_token", &TranscriptRestore::admin_token)
                   .required()
                   .env("ZELK_ADMIN_TOKEN")
                   .help("Admin token for the target daemon. Required because restore mutates "
                         "provider-side filesystem; see admin_auth")));
}

}  // namespace

// Requiring a subcommand matters because a default-constructed variant holds its first
// alternative, TranscriptLs; without the requirement a bare `transcript` could not be told from
// `transcript ls`.
cli::parser::Command<Transcript> transcript_command() {
  auto c = command<Transcript>("transcript");
  add_transcript_subcommands(c);
  return c
      .about(
          "alpha.51: portable transcripts — your conversation history, owned by you, restorable "
          "across providers. See `docs/TRANSCRIPTS.md`")
      .subcommand_required();
}

}  // namespace zelk::cmds
