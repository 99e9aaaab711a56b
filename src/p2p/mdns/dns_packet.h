#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

// The few DNS message parts multicast DNS discovery needs: questions and PTR / TXT answers,
// with name compression understood when reading.
namespace zelk::p2p::mdns {

inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kClassIn = 1;

struct DnsQuestion {
  std::string name;  // dotted, without the final dot
  std::uint16_t type = kTypePtr;
  bool operator==(const DnsQuestion&) const = default;
};

struct DnsRecord {
  std::string name;
  std::uint16_t type = kTypePtr;
  std::uint32_t ttl = 0;
  std::string ptr;               // PTR: the name pointed to
  std::vector<std::string> txt;  // TXT: the character strings
  bool operator==(const DnsRecord&) const = default;
};

struct DnsPacket {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;  // answers and additional records, read alike
  bool operator==(const DnsPacket&) const = default;
};

std::vector<std::uint8_t> encode(const DnsPacket& p);
// Records of other types are skipped; a malformed packet fails.
Result<DnsPacket> decode(std::span<const std::uint8_t> bytes);

}  // namespace zelk::p2p::mdns
