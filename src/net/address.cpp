// Addresses: IPv4 kept as IPv4-mapped IPv6, and their text forms.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "net/net.h"

namespace net {
namespace {

// Accepts one to five ASCII digits only, so no sign, space or empty text; five digits keep the
// value under 100000, so it cannot overflow before "65536" and above are refused by the range
// check.
bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

void IPAddr::Clear() {
  std::memset(ipv6, 0, sizeof ipv6);
  port = 0;
}

bool IPAddr::IsIPv4() const {
  // The IPv4-mapped prefix is ten zero bytes and then two 0xff bytes, as in ::ffff:10.0.0.1.
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ipv6, kPrefix, sizeof kPrefix) == 0;
}

uint32_t IPAddr::GetIPv4() const {
  // An address that is not IPv4-mapped reads as 0.
  if (!IsIPv4()) return 0;
  return (uint32_t{ipv6[12]} << 24) | (uint32_t{ipv6[13]} << 16) | (uint32_t{ipv6[14]} << 8) | uint32_t{ipv6[15]};
}

void IPAddr::SetIPv4(uint32_t ip_host_order, uint16_t new_port) {
  // Clearing first zeroes bytes 0 to 9, so the result passes IsIPv4.
  Clear();
  ipv6[10] = ipv6[11] = 0xff;
  ipv6[12] = static_cast<uint8_t>(ip_host_order >> 24);
  ipv6[13] = static_cast<uint8_t>(ip_host_order >> 16);
  ipv6[14] = static_cast<uint8_t>(ip_host_order >> 8);
  ipv6[15] = static_cast<uint8_t>(ip_host_order);
  port = new_port;
}

bool IPAddr::ParseString(const char* text) {
  // Clearing first means any failed parse leaves a zero address and port.
  Clear();
  if (text == nullptr) return false;
  std::string s(text);
  s.resize(std::min(s.size(), s.find_first_of(" \t\r\n\v\f")));
  if (s.empty()) return false;

  std::string host = s;
  std::string port_text;
  bool v6 = false;
  // The bracketed form, as in "[::1]:8080", is always IPv6; anything after the bracket must be a
  // colon and a non-empty port.
  if (s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos) return false;
    host = s.substr(1, close - 1);
    std::string rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port_text = rest.substr(1);
      if (port_text.empty()) return false;
    }
    v6 = true;
  } else {
    // Without brackets, one colon splits "host:port" for IPv4, and more than one colon means a
    // bare IPv6 address with no port, such as "::1".
    size_t colons = std::count(s.begin(), s.end(), ':');
    if (colons == 1) {
      size_t colon = s.find(':');
      host = s.substr(0, colon);
      port_text = s.substr(colon + 1);
      if (port_text.empty()) return false;
    } else if (colons > 1) {
      v6 = true;
    }
  }

  // With no port given, the port stays 0.
  uint16_t parsed_port = 0;
  if (!port_text.empty() && !ParsePort(port_text, &parsed_port)) return false;
  if (v6) {
    in6_addr a;
    if (inet_pton(AF_INET6, host.c_str(), &a) != 1) return false;
    std::memcpy(ipv6, &a, sizeof ipv6);
    port = parsed_port;
  } else {
    in_addr a;
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    // inet_pton leaves the address in network order, and ntohl turns it into the host order that
    // SetIPv4 takes.
    SetIPv4(ntohl(a.s_addr), parsed_port);
  }
  return true;
}

}  // namespace net
