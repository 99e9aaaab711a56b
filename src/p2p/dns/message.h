#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// DNS messages (RFC 1035): the queries the resolver sends and the answers it reads.
namespace zelk::p2p::dns {

enum class RecordType : std::uint16_t { a = 1, cname = 5, txt = 16, aaaa = 28 };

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

// A recursive query for one name and type, as it goes over UDP (no length prefix).
std::vector<std::uint8_t> encode_query(std::uint16_t id, std::string_view name, RecordType type);

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> data;  // the record data as sent
};

struct Response {
  std::uint16_t id = 0;
  bool truncated = false;
  Rcode rcode = Rcode::no_error;
  std::string question_name;
  std::uint16_t question_type = 0;
  std::vector<Record> answers;
};

// Reads a response; names may be compressed. Errc::invalid_data for anything malformed.
Result<Response> parse_response(std::span<const std::uint8_t> msg);

// The character-strings of a TXT record's data, as bytes (not checked for UTF-8).
Result<std::vector<std::string>> txt_strings(std::span<const std::uint8_t> data);

std::string rcode_text(Rcode r);

}  // namespace zelk::p2p::dns
