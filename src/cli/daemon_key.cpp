/*
 * Loads and stores an ed25519 key pair as a small JSON file whose text is the base64 of 64 bytes:
 * the 32-byte seed, then the 32-byte public key. Loading undoes these layers one by one and names
 * the failing one in its error, with wording that the caller picks through a KeyFileTexts. A new
 * pair is generated and written only when no file is found, and it is returned only after the
 * write succeeded.
 */
#include "cli/daemon_key.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include "cli/daemon_fmt.h"

#include "codec/codec.h"
#include "core/encoding.h"
#include "core/files.h"

namespace zelk::daemon {

namespace fs = std::filesystem;
using codec::field;

ZELK_DEFINE_STRUCT(KeyFile, "KeyFile", field("key", &KeyFile::key));

const KeyFileTexts& node_key_texts() {
  static const KeyFileTexts texts{"parse node-key.json", "base64 decode node-key",
                                  "node-key 必须是 64 字节 raw ed25519（实际 {} 字节）"};
  return texts;
}

const KeyFileTexts& bootstrap_key_texts() {
  static const KeyFileTexts texts{"parse bootstrap key file", "base64 decode bootstrap key",
                                  "bootstrap key must be 64 bytes raw ed25519 (got {})"};
  return texts;
}

namespace {

// A KeyFile object, or (as the file has also been written by hand) an array holding the key.
Result<KeyFile> parse_key_file(std::string_view text) {
  auto parsed = codec::from_json<KeyFile>(text);
  if (parsed) return parsed;
  // Parsed with exceptions turned off: bad JSON gives a discarded value instead of a throw. If the
  // array form does not fit either, the error of the first attempt is the one reported.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded() && value.is_array() && value.size() == 1 && value[0].is_string())
    return KeyFile{value[0].get<std::string>()};
  return parsed;
}

}  // namespace

Result<p2p::Keypair> read_key_file(const fs::path& path, const KeyFileTexts& texts) {
  auto text = read_file(path);
  if (!text) return std::move(text).error().context("read " + path.string());
  auto file = parse_key_file(*text);
  if (!file) return std::move(file).error().context(texts.parse);
  auto raw = base64_decode(file->key);
  if (!raw) return Error("invalid base64", Errc::invalid_data).context(texts.base64);
  // Must come before the fixed subspan and the comparison below, which assume 64 bytes.
  if (raw->size() != 64)
    return Error(daemon_fmt(texts.wrong_length, raw->size()), Errc::invalid_data);
  std::span<const std::uint8_t> bytes(raw->data(), raw->size());
  auto pair = p2p::Keypair::from_seed(bytes.subspan(0, 32));
  if (!pair) return Error("decode ed25519: " + pair.error().message(), Errc::invalid_data);
  const auto& pub = pair->public_key().bytes();
  // The pair is derived from the seed alone, so the stored public half serves as a check: a
  // damaged or mixed-up file fails here instead of loading under another identity.
  if (!std::equal(pub.begin(), pub.end(), bytes.begin() + 32))
    return Error("decode ed25519: public key does not belong to the secret key",
                 Errc::invalid_data);
  return std::move(*pair);
}

std::string key_file_text(const p2p::Keypair& keypair) {
  auto seed = keypair.seed();
  const auto& pub = keypair.public_key().bytes();
  std::vector<std::uint8_t> raw(seed.begin(), seed.end());
  raw.insert(raw.end(), pub.begin(), pub.end());
  std::fill(seed.begin(), seed.end(), 0);
  return codec::to_json_pretty(KeyFile{base64_encode(raw)});
}

Result<p2p::Keypair> create_key_file(const fs::path& path) {
  auto pair = p2p::Keypair::generate();
  (void)ensure_private_parent(path);  // a failure shows in the write below
  auto written = write_file_atomic(path, key_file_text(pair), FileMode::private_);
  if (!written) return std::move(written).error().context("write " + path.string());
  return pair;
}

Result<p2p::Keypair> load_or_create_key_file(const fs::path& path, const KeyFileTexts& texts) {
  std::error_code ec;
  // A file that is found but cannot be read or decoded is returned as an error, not replaced,
  // because a new key would mean a new identity.
  if (fs::exists(path, ec)) return read_key_file(path, texts);
  return create_key_file(path);
}

}  // namespace zelk::daemon
