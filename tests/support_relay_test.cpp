// The loopback relay: its losses, delays and reordering, its in-order mode,
// its share of held-back datagrams and its cut.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/lossy_relay.h"

namespace {
// Opens a UDP socket on loopback at a port the kernel picks, since the zeroed address asks for
// port 0, and reports it through port. SO_RCVBUFFORCE can fail without privilege, so a plain
// SO_RCVBUF request is the fallback.
int boundSocket(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Room for a whole burst even when the reader is slow to be scheduled.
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
}  // namespace

// Two thousand numbered datagrams pass through at 10% loss with up to 40 ms delay. Each number
// must be either received or counted as dropped, losses must fall between 5% and 15%, none may
// arrive twice, and at least one must arrive after a higher number.
TEST(LossyRelay, LosesAboutTheAskedShareAndReordersTheRest) {
  uint16_t sink_port = 0;
  const int sink = boundSocket(&sink_port);
  LossyRelay::Options options;
  options.loss = 0.1;
  options.max_delay_ms = 40;
  options.seed = 7;
  LossyRelay relay(sink_port, options);
  uint16_t sender_port = 0;
  const int sender = boundSocket(&sender_port);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(relay.port());
  const int kCount = 2000;
  // Sending runs on its own thread and pauses a millisecond after each twentieth datagram, for
  // example after numbers 0 to 19, so the main thread drains the sink while datagrams are still in
  // flight.
  std::thread sending([&] {
    for (int i = 0; i < kCount; ++i) {
      sendto(sender, &i, sizeof i, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (i % 20 == 19) usleep(1000);
    }
  });

  std::vector<int> received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The loop stops once every datagram is received or dropped, or after ten seconds. The 50 ms
  // poll timeout lets it recheck both even when nothing arrives.
  while (static_cast<int>(received.size() + relay.dropped()) < kCount && std::chrono::steady_clock::now() < deadline) {
    pollfd p{sink, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int v = -1;
    if (recv(sink, &v, sizeof v, 0) == sizeof v) received.push_back(v);
  }
  sending.join();
  close(sender);
  close(sink);

  EXPECT_EQ(received.size() + relay.dropped(), static_cast<size_t>(kCount))
      << "received " << received.size() << ", dropped " << relay.dropped() << ", forwarded " << relay.forwarded();
  EXPECT_GT(relay.dropped(), kCount * 0.05);
  EXPECT_LT(relay.dropped(), kCount * 0.15);
  // The set is as large as the list only when no number came twice.
  EXPECT_EQ(std::set<int>(received.begin(), received.end()).size(), received.size());
  int inversions = 0;
  for (size_t i = 1; i < received.size(); ++i) inversions += received[i] < received[i - 1];
  EXPECT_GT(inversions, 0);
}

namespace {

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
  // Counting drops from the relay's total at entry lets Pass run again on the same relay, as the
  // cut checks do.
  const uint64_t dropped_before = relay.dropped();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int sent = 0;
  while (static_cast<int>(received.size() + (relay.dropped() - dropped_before)) < count &&
         std::chrono::steady_clock::now() < deadline) {
    // One datagram goes out per turn, and the poll below waits at most 1 ms, which spaces the
    // sends about a millisecond apart. MSG_DONTWAIT then drains everything already queued without
    // blocking.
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
  // With loss at zero, every datagram must arrive.
  ASSERT_EQ(received.size(), static_cast<size_t>(kCount));
  // Each held-back datagram makes one descent where it lands; nothing else does.
  size_t descents = 0;
  for (size_t i = 1; i < received.size(); ++i) descents += received[i] < received[i - 1];
  // A reorder share of 0.03 over 2000 datagrams expects about 60 held back, and the bounds accept
  // 20 to 120.
  EXPECT_GT(relay.reordered(), kCount * 0.01);
  EXPECT_LT(relay.reordered(), kCount * 0.06);
  EXPECT_GT(descents, 0u);
  EXPECT_LE(descents, relay.reordered());

  relay.cut(true);
  // A cut relay must deliver none of 200 datagrams. Pass then ends when the relay's drops cover
  // them or at its deadline, and after the cut is lifted all 200 must arrive.
  EXPECT_TRUE(Pass(relay, sink, 200).empty());
  relay.cut(false);
  EXPECT_EQ(Pass(relay, sink, 200).size(), 200u);
  close(sink);
}
