#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/declare.h"
#include "core/result.h"

// The semantic command router: free text matched against the embedded phrasings of the
// commands of the slash-command table, with the embeddings kept in cmd_index.json.
namespace zelk::cli::cmds::cmd_router {

// One entry of the router's cache file cmd_index.json: a command and the embedding vectors of
// its phrasings.
struct CachedEntry {
  std::string canonical;
  std::vector<std::vector<float>> vectors;
};
ZELK_CODEC(CachedEntry);

// The cache file: the model version the embedding service reported when it was built, and
// the entries in table order.
struct CacheFile {
  std::optional<std::string> model_version;
  std::vector<CachedEntry> entries;
};
ZELK_CODEC(CacheFile);

// --- The intent catalogue ---------------------------------------------------------------

// One phrasing of a command: its canonical name, its index within the command (0 is the
// phrasing made from the table entry) and its text.
struct CatalogueItem {
  std::string_view canonical;
  std::size_t index = 0;
  std::string text;
};

// Walks the slash-command table in order and yields each command's phrasings in turn: "names
// joined by " / " — description", then the fixed paraphrases of that command.
class IntentCatalogue {
 public:
  std::optional<CatalogueItem> next();

 private:
  std::size_t entry_ = 0;
  std::size_t phrasing_ = 0;
};
inline IntentCatalogue intent_catalogue() {
  return {};
}

// --- Matching ---------------------------------------------------------------------------

inline constexpr std::uint8_t kModeLine = 0;
inline constexpr std::uint8_t kModeChat = 1;

struct CommandMatch {
  std::string canonical;         // such as "/cap"
  std::string_view description;  // of its table entry
  float score = 0;
  std::uint8_t mode = 0;  // of its table entry
};

// The commands whose best phrasing is closest to `query`, at most `k`, best first; only those
// offered to `mode` and scoring at least `threshold` (0.4 when absent). Prints only its
// diagnostic lines ("[router] ...") on standard error.
Result<std::vector<CommandMatch>> semantic_match(std::string_view query, std::size_t k,
                                                 std::optional<float> threshold, std::uint8_t mode);

// The help screen of the slash-command table, grouped by category, for the entries offered to
// `mode` (kModeLine or kModeChat), on standard output; the chat also gets a block of examples.
void print_help(std::uint8_t mode);

// The valid cache file, rebuilt (and rewritten) when it is missing, invalid or lacks a
// command.
Result<CacheFile> load_or_build_index();

struct Embedding {
  std::vector<float> vector;
  std::optional<std::string> model_version;
};

// One embedding from the service: up to three attempts, 200 ms and 400 ms apart.
Result<Embedding> embed_with_retry(std::string_view text, bool as_query);

// "{base}/embed" for the service named by ZELK_SERVER_URL, else ZELK_EMBED_URL, else the
// built-in address; trailing slashes of the base removed.
std::string embed_url();

// The cache file's path: cmd_index.json in the state directory.
std::filesystem::path index_path();

// Cosine similarity over the common length, norms over the full lengths, 0 when either norm
// is 0; computed in 32-bit floats.
float cosine(const std::vector<float>& q, const std::vector<float>& v);

}  // namespace zelk::cli::cmds::cmd_router
