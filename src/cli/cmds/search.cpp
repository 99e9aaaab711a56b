/*
 * Finds capability manifests in the tap folders, scores them against a query and prints the best
 * ones. run obtains an embedding of the query if the service answers, and rank scans the kind
 * folders, scores each manifest by substrings and, where both vectors exist, by cosine, then
 * attaches provenance and a risk label. render cuts the sorted list to k and formats it. Apart
 * from the embedding, the ranking works from files read afresh on each search, so nothing is
 * cached between calls here.
 */
#include "cli/cmds/search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "agent/text_util.h"
#include "cli/cmds/embed_client.h"
#include "cli/cmds/embedded_tap.h"
#include "cli/cmds/release_args.h"
#include "cli/cmds/tap.h"
#include "codec/toml.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/paths.h"

namespace zelk::cli::cmds::search {

namespace fs = std::filesystem;
using manifest::CapManifest;
using protocol::ManifestKind;

namespace {

// Accepts singular and plural forms, in lower case only. An unknown word gives no kind, which the
// scan turns into an empty result instead of an error.
std::optional<ManifestKind> kind_of_word(std::string_view word) {
  static const std::pair<const char*, ManifestKind> words[] = {
      {"llm", ManifestKind::llm},           {"llms", ManifestKind::llm},
      {"workflow", ManifestKind::workflow}, {"workflows", ManifestKind::workflow},
      {"agent", ManifestKind::agent},       {"agents", ManifestKind::agent},
      {"bridge", ManifestKind::bridge},     {"bridges", ManifestKind::bridge},
      {"tool", ManifestKind::tool},         {"tools", ManifestKind::tool},
  };
  for (const auto& [w, k] : words)
    if (word == w) return k;
  return std::nullopt;
}

void warn(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
}

// The manifests of one kind folder of one tap, in listing order.
void scan_tap(const std::string& tap, const fs::path& tap_path, ManifestKind kind,
              std::vector<ScannedManifest>& into) {
  const std::string folder(tap::kind_folder(kind));
  std::error_code ec;
  // A tap need not have a folder for each kind, so a folder that can't be opened counts as empty
  // and gives no warning.
  fs::directory_iterator it(tap_path / folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (path.extension() != ".toml") continue;
    auto text = read_file(path);
    if (!text) {
      warn("⚠ failed to parse " + path.string() + ": " + text.error().message());
      continue;
    }
    auto parsed = codec::from_toml<CapManifest>(*text);
    if (!parsed) {
      warn("⚠ failed to parse " + path.string() + ": " + parsed.error().message());
      continue;
    }
    // The folder decides which kind a search sees, so a manifest whose own kind disagrees is
    // dropped; otherwise it would turn up under a kind it does not claim.
    if (parsed->meta.kind != kind) {
      warn("⚠ manifest " + path.string() + " has kind=`" +
           std::string(tap::kind_name(parsed->meta.kind)) + "` but lives under `" + folder +
           "/` — skipping");
      continue;
    }
    const std::string stem = path.stem().string();
    if (parsed->meta.id != stem)
      warn("⚠ manifest " + path.string() + " declares id=`" + parsed->meta.id +
           "` but filename stem is `" + stem + "`");
    into.push_back({tap, path, std::move(*parsed)});
  }
}

// Splits on Unicode white space. next_code_point shortens `text` from the front, so the difference
// in size between `before` and `text` is the byte length of the character just read, and its bytes
// are copied unchanged.
std::vector<std::string> split_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  while (!text.empty()) {
    const std::string_view before = text;
    const char32_t c = agent::next_code_point(text);
    if (agent::is_unicode_space(c)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      // The string may just have been moved from, and clear brings it back to a known empty state
      // before the next token.
      current.clear();
    } else {
      current.append(before.substr(0, before.size() - text.size()));
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Counts code points, not bytes or display columns.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    agent::next_code_point(text);
    ++n;
  }
  return n;
}

// Pads by code points, so an accented letter stored in two bytes still counts as one. Longer text
// is returned whole.
std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = char_count(text); n < width; ++n) out += ' ';
  return out;
}

// The first `n` characters of a text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::string_view rest = text;
  for (std::size_t i = 0; i < n && !rest.empty(); ++i) agent::next_code_point(rest);
  return std::string(text.substr(0, text.size() - rest.size()));
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The buffer holds 63 characters and a terminator, and snprintf cuts anything longer, so a new
// format has to fit in that.
std::string printf_float(const char* format, float value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, static_cast<double>(value));
  return buf;
}

}  // namespace

std::vector<ScannedManifest> scan_manifests_by_kind_name(std::string_view kind,
                                                         const std::optional<std::string>& tap) {
  std::vector<ScannedManifest> found;
  // Both early outs below return an empty list: an unknown kind word, and a tap name that is not a
  // plain name.
  const auto k = kind_of_word(kind);
  if (!k) return found;
  if (tap) {
    // The tap name becomes a path component.
    if (!core::is_plain_name(*tap)) return found;
    scan_tap(*tap, tap::tap_dir(*tap), *k, found);
    return found;
  }
  std::error_code ec;
  fs::directory_iterator it(tap::taps_dir(), ec);
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Each directory is taken as a tap and its file name as the tap's name, without consulting the
    // registry; loose files are passed over.
    if (!it->is_directory(ec)) continue;
    scan_tap(it->path().filename().string(), it->path(), *k, found);
  }
  return found;
}

// Raises `level`, an index into `labels`, as findings come in, while the reasons keep the order of
// the checks. Example: a signed manifest with file access "readonly", default sandbox "L2" and
// permission "fs.read" goes 0, 1, 2, 2 and ends as "high".
Risk classify_risk(const CapManifest& m) {
  Risk risk;
  int level = 0;
  // A signature that is only white space counts as absent, just as it does in the signature column
  // built by rank.
  const bool unsigned_ = !m.meta.signature || agent::trim_unicode(*m.meta.signature).empty();
  if (unsigned_) {
    risk.reasons.push_back("unsigned manifest");
    level = 1;
  }
  static const char* labels[] = {"low", "medium", "high", "critical"};
  // Without a security section there is nothing more to judge, so the signature alone decides
  // between "low" and "medium".
  if (!m.security) {
    risk.label = unsigned_ ? "medium" : "low";
    return risk;
  }
  const auto& s = *m.security;
  if (s.file_access) {
    const std::string v = agent::ascii_lower(*s.file_access);
    if (v == "host") {
      risk.reasons.push_back("requests host file access");
      level = 3;
    } else if (v == "readonly" || v == "workspace") {
      risk.reasons.push_back("file access=" + *s.file_access);
      // A plain assignment is enough, because the only earlier finding, the missing signature,
      // also gives 1. A new check placed above this one would need std::max here.
      level = 1;
    }
  }
  if (s.default_sandbox) {
    const std::string v = ascii_upper(*s.default_sandbox);
    if (v == "L0" || v == "L1") {
      risk.reasons.push_back("weak default sandbox=" + *s.default_sandbox);
      level = 3;
    } else if (v == "L2") {
      risk.reasons.push_back("default sandbox=L2");
      // The maximum keeps a 3 already set by host file access from being lowered to 2.
      level = std::max(level, 2);
    }
  }
  if (s.network_access) {
    const std::string v = agent::ascii_lower(*s.network_access);
    if (v == "unrestricted" || v == "public") {
      risk.reasons.push_back("network access=" + *s.network_access);
      level = std::max(level, 2);
    }
  }
  // One of these four permissions is enough to raise the level. The reason then lists the whole
  // permission set, including entries that did not trigger it.
  const bool sensitive = std::any_of(s.permissions.begin(), s.permissions.end(), [](auto& p) {
    return p == "fs.read" || p == "fs.write" || p == "fs.delete" || p == "shell.exec";
  });
  if (sensitive) {
    std::string joined;
    for (const auto& p : s.permissions) joined += (joined.empty() ? "" : ",") + p;
    risk.reasons.push_back("permissions=" + joined);
    level = std::max(level, 2);
  }
  risk.label = labels[level];
  return risk;
}

// Example: query "code review" against id "code-helper", no short label and description "review
// code". "code" scores 2 (text and id), "review" scores 1, and the whole phrase does not occur, so
// the result is 3.
float substring_score(const manifest::Meta& meta, const std::string& lowered_query,
                      const std::vector<std::string>& tokens) {
  const std::string haystack = agent::unicode_lower(meta.id + " " + meta.short_label.value_or("") +
                                                    " " + meta.description.value_or(""));
  const std::string id = agent::unicode_lower(meta.id);
  float score = 0;
  for (const auto& t : tokens) {
    if (haystack.find(t) != std::string::npos) score += 1.0f;
    if (id.find(t) != std::string::npos) score += 1.0f;
  }
  // An empty query is found in any text, so it gives 0.5 to each manifest and the search then
  // lists them all.
  if (haystack.find(lowered_query) != std::string::npos) score += 0.5f;
  return score;
}

std::optional<std::vector<float>> decode_vector(std::string_view b64) {
  if (b64.empty()) return std::nullopt;
  auto bytes = base64_decode(b64);
  if (!bytes || bytes->empty() || bytes->size() % 4 != 0) return std::nullopt;
  std::vector<float> v(bytes->size() / 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint8_t* p = bytes->data() + i * 4;
    // The bits are put together byte by byte, so the result does not depend on the host's byte
    // order: bytes 00 00 80 3f become 0x3f800000, which is 1.0.
    const std::uint32_t bits =
        static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
        (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    std::memcpy(&v[i], &bits, 4);
  }
  return v;
}

// Embeddings of different lengths can't be compared, so they score 0 instead of failing. The
// zero-norm test avoids a division by zero.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  float dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Scores the manifests kind by kind and returns those above zero, best first. The registry is
// loaded once, before the scan, and serves only to fill in each tap's source.
std::vector<SearchHit> rank(const std::string& query, const std::optional<std::vector<float>>& qv,
                            const std::optional<std::string>& kind,
                            const std::optional<std::string>& from) {
  const std::string lowered = agent::unicode_lower(query);
  const std::vector<std::string> tokens = split_tokens(lowered);
  const std::vector<std::string> kinds =
      kind ? std::vector<std::string>{*kind}
           : std::vector<std::string>{"llm", "workflow", "agent", "bridge", "tool"};
  const tap::TapRegistry registry = tap::load_registry();

  std::vector<SearchHit> hits;
  for (const auto& k : kinds) {
    for (const auto& found : scan_manifests_by_kind_name(k, from)) {
      const auto& meta = found.manifest.meta;
      const float sub = substring_score(meta, lowered, tokens);
      std::optional<std::vector<float>> mv;
      // The stored vector is decoded only when the query has one to compare with. A vector that
      // does not decode leaves the hit on substring scoring.
      if (qv && meta.vector_f32) mv = decode_vector(*meta.vector_f32);
      SearchHit hit;
      if (mv) {
        hit.cos = cosine(*qv, *mv);
        // The cosine dominates and substrings refine it: a substring score of 3 with cosine 0.6
        // gives 0.3 + 1.2 = 1.5. A negative cosine is raised to 0, so it can't cancel a substring
        // match. Vectors of different lengths have cosine 0 yet still take this branch, so only
        // the tenth of the substring score remains.
        hit.score = sub * 0.1f + std::max(hit.cos, 0.0f) * 2.0f;
        hit.cosine_ranked = true;
      } else {
        // The larger weight keeps manifests without a vector comparable with the others: a
        // substring score of 3 gives 1.5 here.
        hit.score = sub * 0.5f;
      }
      // Written as a negation so that a NaN score is dropped as well. NaN would break the strict
      // ordering that the sort below relies on.
      if (!(hit.score > 0)) continue;
      hit.tap = found.tap;
      hit.kind = std::string(tap::kind_name(meta.kind));
      hit.provider = meta.protocol.value_or("n/a");
      hit.version = meta.version.value_or("unversioned");
      const std::string_view sig =
          meta.signature ? agent::trim_unicode(*meta.signature) : std::string_view();
      hit.signature = sig.empty() ? "unsigned" : "present:" + first_chars(sig, 12);
      hit.risk = classify_risk(found.manifest);
      hit.id = meta.id;
      hit.short_label = meta.short_label.value_or("");
      for (const auto& entry : registry.taps)
        if (entry.name == found.tap) {
          hit.tap_source = entry.source;
          break;
        }
      hits.push_back(std::move(hit));
    }
  }
  // The stable sort keeps equal scores in scan order: first by the kind list above, then by
  // directory listing.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
  return hits;
}

std::string render(const std::string& query, const std::vector<SearchHit>& hits, std::size_t k,
                   bool cosine_mode) {
  if (hits.empty())
    return "(no manifest matched `" + query +
           "`)\n  - run `zelk tap ls` to see installed taps\n  - add more: `zelk tap add "
           "<git-url>`\n";
  // The count in the heading is the number of rows printed, not the number of matches found.
  const std::size_t shown = std::min(k, hits.size());
  std::string out = "Matches for \"" + query + "\" (" + std::to_string(shown) + " hit(s), " +
                    (cosine_mode ? "cosine-ranked" : "substring-only") + "):\n\n";
  const std::string indent(14, ' ');
  for (std::size_t i = 0; i < shown; ++i) {
    const SearchHit& h = hits[i];
    // The mark is chosen per hit, so a cosine-ranked list can still hold "sub" rows for manifests
    // without a usable vector. `cos` shows the bare cosine, while `sub` shows the already weighted
    // score.
    const std::string mark = h.cosine_ranked ? "cos " + printf_float("%+.3f", h.cos)
                                             : "sub " + printf_float("%5.1f", h.score);
    out += "  [" + mark + "] " + pad_right(h.kind, 8) + " " + pad_right(h.id, 18) + " " +
           h.short_label + "\n";
    out += indent + "source: tap `" + h.tap + "`" +
           (h.tap_source ? " (" + *h.tap_source + ")" : "") + " kind=" + h.kind +
           " provider=" + h.provider + " version=" + h.version + " signature=" + h.signature +
           " risk=" + h.risk.label + "\n";
    if (!h.risk.reasons.empty()) {
      std::string joined;
      for (const auto& r : h.risk.reasons) joined += (joined.empty() ? "" : "; ") + r;
      out += indent + "risk reasons: " + joined + "\n";
    }
    out += indent + "install: zelk install " + h.id + " --from " + h.tap + "\n";
  }
  return out;
}

boost::asio::awaitable<int> run(zelk::cmds::SearchArgs args) {
  // Comes before the ranking, which sees only taps that are already on disk.
  embedded_tap::ensure_unpacked();
  std::string text = args.query;
  auto embedding = embed_client::embed(text);
  auto embedded = co_await std::move(embedding);
  std::optional<std::vector<float>> qv;
  // A failed embedding is not an error of the command: `qv` stays empty, rank falls back to
  // substrings and the heading says so.
  if (embedded)
    qv = std::move(embedded->vector);
  else
    warn("ℹ embed-server unreachable (" + embedded.error().message() +
         "); ranking by substring only. Set ZELK_SERVER_URL or run `zelk embed-server`.");
  const auto hits = rank(args.query, qv, args.kind, args.from);
  const std::string out = render(args.query, hits, args.k, qv.has_value());
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  co_return 0;
}

}  // namespace zelk::cli::cmds::search
