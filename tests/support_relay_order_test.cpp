// The relay's in-order mode, its share of held-back datagrams and its cut.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "support/lossy_relay.h"

namespace {

int boundSocket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int buffer_bytes = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Sends count numbered datagrams through the relay, one a millisecond, and
// returns the numbers in the order they reach the sink.
std::vector<int> Pass(LossyRelay& relay, int sink, int count) {
  uint16_t sender_port = 0;
  const int sender = boundSocket(&sender_port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(relay.port());
  std::vector<int> received;
  const uint64_t dropped_before = relay.dropped();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int sent = 0;
  while (static_cast<int>(received.size() + (relay.dropped() - dropped_before)) < count &&
         std::chrono::steady_clock::now() < deadline) {
    if (sent < count) {
      sendto(sender, &sent, sizeof sent, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++sent;
    }
    pollfd p{sink, POLLIN, 0};
    if (poll(&p, 1, 1) <= 0) continue;
    int v = -1;
    while (recv(sink, &v, sizeof v, MSG_DONTWAIT) == sizeof v) received.push_back(v);
  }
  close(sender);
  return received;
}

}  // namespace

TEST(LossyRelayOrder, InOrderOnlyTheHeldBackShareIsOvertakenAndACutDropsEverything) {
  uint16_t sink_port = 0;
  const int sink = boundSocket(&sink_port);
  LossyRelay::Options options;
  options.loss = 0.0;
  options.min_delay_ms = 5;
  options.max_delay_ms = 25;  // far more than the spacing: on its own, this jitter would reorder most datagrams
  options.in_order = true;
  options.reorder = 0.03;
  options.seed = 3;
  LossyRelay relay(sink_port, options);

  constexpr int kCount = 2000;
  const std::vector<int> received = Pass(relay, sink, kCount);
  ASSERT_EQ(received.size(), static_cast<size_t>(kCount));
  // Each held-back datagram makes one descent where it lands; nothing else does.
  size_t descents = 0;
  for (size_t i = 1; i < received.size(); ++i) descents += received[i] < received[i - 1];
  EXPECT_GT(relay.reordered(), kCount * 0.01);
  EXPECT_LT(relay.reordered(), kCount * 0.06);
  EXPECT_GT(descents, 0u);
  EXPECT_LE(descents, relay.reordered());

  relay.cut(true);
  EXPECT_TRUE(Pass(relay, sink, 200).empty());
  relay.cut(false);
  EXPECT_EQ(Pass(relay, sink, 200).size(), 200u);
  close(sink);
}
