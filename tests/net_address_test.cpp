// Address records: the text forms, and what a failed parse leaves.
#include <gtest/gtest.h>

#include <cstring>

#include "net/net.h"

namespace {

struct ParseCase {
  const char* text;
  bool ok;
  bool ipv4;
  uint32_t ip;  // host order, when ipv4
  uint16_t port;
};

const ParseCase kCases[] = {
    {"127.0.0.1:25565", true, true, 0x7f000001, 25565},
    {"10.1.2.3", true, true, 0x0a010203, 0},
    {"192.168.0.7:25565\n", true, true, 0xc0a80007, 25565},   // a line end after the address is ignored
    {"192.168.0.7:1 trailing", true, true, 0xc0a80007, 1},
    {"0.0.0.0:0", true, true, 0, 0},
    {"255.255.255.255:65535", true, true, 0xffffffff, 65535},
    {"[::1]:9000", true, false, 0, 9000},
    {"::1", true, false, 0, 0},
    {"[2001:db8::5]", true, false, 0, 0},
    {"", false, false, 0, 0},
    {"localhost:25565", false, false, 0, 0},
    {"1.2.3:25565", false, false, 0, 0},
    {"1.2.3.4:", false, false, 0, 0},
    {"1.2.3.4:65536", false, false, 0, 0},
    {"1.2.3.4:12ab", false, false, 0, 0},
    {"1.2.3.256", false, false, 0, 0},
    {"[::1:9000", false, false, 0, 0},
    {"[::1]9000", false, false, 0, 0},
    {"junk", false, false, 0, 0},
};

}  // namespace

TEST(NetAddress, ParsesTheTextFormsAndClearsOnJunk) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    net::IPAddr a;
    a.SetIPv4(0x01020304, 77);  // leftovers a failed parse must clear
    EXPECT_EQ(a.ParseString(c.text), c.ok);
    EXPECT_EQ(a.IsIPv4(), c.ipv4);
    EXPECT_EQ(a.port, c.port);
    if (c.ipv4) {
      EXPECT_EQ(a.GetIPv4(), c.ip);
    }
    if (!c.ok) {
      net::IPAddr cleared;
      cleared.Clear();
      EXPECT_EQ(std::memcmp(a.ipv6, cleared.ipv6, sizeof a.ipv6), 0);
    }
  }
}

TEST(NetAddress, KeepsIPv4AsMappedIPv6) {
  net::IPAddr a;
  a.SetIPv4(0xc0a80102, 25565);
  const uint8_t want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2};
  EXPECT_EQ(std::memcmp(a.ipv6, want, 16), 0);
  EXPECT_TRUE(a.IsIPv4());
  EXPECT_EQ(a.GetIPv4(), 0xc0a80102u);

  a.ParseString("::1");
  EXPECT_FALSE(a.IsIPv4());
  EXPECT_EQ(a.GetIPv4(), 0u);
  a.Clear();
  EXPECT_FALSE(a.IsIPv4());  // all zero is "any address", not an IPv4 one
}
