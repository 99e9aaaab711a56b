#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// DNS messages (RFC 1035), both ways: the queries the resolver sends and the answers it reads,
// and the multicast DNS queries and responses of local discovery (PTR and TXT records).
namespace zelk::p2p::dns {

enum class RecordType : std::uint16_t { a = 1, cname = 5, ptr = 12, txt = 16, aaaa = 28 };

enum class Rcode : std::uint8_t {
  no_error = 0,
  format_error = 1,
  server_failure = 2,
  name_error = 3,  // no such name
  not_implemented = 4,
  refused = 5,
};

// The name in canonical form (lower case, no trailing dot), or Errc::invalid_data when it
// is not a valid DNS name (empty label, label over 63 bytes, name over 253, bad character).
Result<std::string> normalize_name(std::string_view name);

struct Question {
  std::string name;  // dotted, without the final dot; read as sent (case kept)
  std::uint16_t type = 0;
  bool operator==(const Question&) const = default;
};

struct Record {
  std::string name;  // as for Question
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  // The record data as sent; for PTR and CNAME records the name it holds is in `target`
  // instead (read with compression followed, written in full) and `data` stays empty.
  std::vector<std::uint8_t> data;
  std::string target;
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  Rcode rcode = Rcode::no_error;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> additional;  // authority records are read over and dropped
  bool operator==(const Message&) const = default;
};

// Every record class is IN; names are written without compression.
std::vector<std::uint8_t> encode(const Message& m);
// Reads a message with compressed names followed. Errc::invalid_data for anything malformed,
// except that a truncated message (its TC bit set) may end anywhere in its records: what
// was read whole is kept.
Result<Message> decode(std::span<const std::uint8_t> bytes);

// A recursive query for one name and type, as it goes over UDP (no length prefix).
std::vector<std::uint8_t> encode_query(std::uint16_t id, std::string_view name, RecordType type);
// A message that must be a response.
Result<Message> parse_response(std::span<const std::uint8_t> bytes);

// TXT record data: the character-strings (up to 255 bytes each), and back, as bytes (not
// checked for UTF-8).
std::vector<std::uint8_t> txt_data(const std::vector<std::string>& strings);
Result<std::vector<std::string>> txt_strings(std::span<const std::uint8_t> data);

std::string rcode_text(Rcode r);

}  // namespace zelk::p2p::dns
