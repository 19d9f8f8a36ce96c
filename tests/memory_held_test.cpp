// What a peer can make the message layer hold, measured on the heap itself: this
// program counts every byte malloc hands out and takes back, so the layer's
// bounds are checked against what its messages and ENet's records of them
// really cost, not against what the layer thinks they cost; and that sends
// racing the close of their connection leave nothing behind.
#include <gtest/gtest.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/internal.h"
#include "support/net_layer.h"
#include "support/pump.h"
#include "support/raw_enet.h"
#include "support/stand_in_server.h"

// ---------------------------------------------------------------- the heap, counted

namespace {
std::atomic<int64_t> g_live{0};  // bytes of every block in use: its chunk, header included

int64_t ChunkOf(void* p) { return p == nullptr ? 0 : static_cast<int64_t>(malloc_usable_size(p) + 8); }

// A thread that sets this takes 4 ms over each allocation of a large block and
// 15 us over each free of one, as on a loaded machine: the sends that race a
// close spread out over the window of the race with it.
thread_local bool t_slow_large_blocks = false;
constexpr size_t kLargeBlock = 24 * 1024;
void Stall(long microseconds) {
  timespec pause{0, microseconds * 1000};
  nanosleep(&pause, nullptr);
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t size) {
  if (t_slow_large_blocks && size >= kLargeBlock) Stall(4000);
  void* p = __libc_malloc(size);
  g_live.fetch_add(ChunkOf(p), std::memory_order_relaxed);
  return p;
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  g_live.fetch_add(ChunkOf(p), std::memory_order_relaxed);
  return p;
}
void* realloc(void* old, size_t size) {
  const int64_t before = ChunkOf(old);
  void* p = __libc_realloc(old, size);
  if (p != nullptr || size == 0) g_live.fetch_add(ChunkOf(p) - before, std::memory_order_relaxed);
  return p;
}
void free(void* p) {
  const int64_t chunk = ChunkOf(p);
  if (t_slow_large_blocks && chunk >= static_cast<int64_t>(kLargeBlock)) Stall(15);
  g_live.fetch_sub(chunk, std::memory_order_relaxed);
  __libc_free(p);
}
}

using namespace nettest;
using namespace std::chrono_literals;

namespace {

int64_t Live() { return g_live.load(); }

// A raw ENet peer connected to the stand-in server, and the server's side of it.
struct RawPeer {
  RawEnetHost raw{false};
  net::HConnection ours = net::kInvalidConnection;

  explicit RawPeer(StandInServer& lb) {
    raw.connect(lb.port());
    if (!pumpUntil(RunCallbacks, [&] {
          raw.service();
          return raw.connected && !lb.accepted.empty();
        })) {
      return;
    }
    ours = lb.accepted.back();
  }
};

TEST(MemoryHeld, RepliesQueuedForAPeerThatNeverAcknowledgesCostAboutTheBound) {
  StandInServer lb;
  RawPeer peer(lb);
  ASSERT_NE(peer.ours, net::kInvalidConnection);
  // Let the layer settle, then count from here; the raw peer is no longer
  // serviced, so nothing sent to it is acknowledged.
  pumpUntil(RunCallbacks, [] { return false; }, 100ms);
  const int64_t before = Live();
  const std::string reply = Bytes(14, 3);  // the size of a room-list answer
  size_t sent = 0;
  while (Net()->SendMessageToConnection(peer.ours, reply.data(), static_cast<uint32_t>(reply.size()),
                                        net::kSendReliable) == net::Result_OK) {
    ASSERT_LT(++sent, net::kMaxQueuedBytes / reply.size());
  }
  // Small replies: the count of ENet's commands is the bound they reach.
  EXPECT_EQ(sent, net::kMaxQueuedCommands);
  // The layer's thread hands whatever is still queued to ENet.
  pumpUntil(RunCallbacks, [] { return false; }, 200ms);
  const int64_t held = Live() - before;
  const auto charged = static_cast<int64_t>(sent * net::QueuedCost(reply.size(), 1));
  std::printf("%zu replies of %zu bytes held %lld bytes on the heap, charged %lld\n", sent, reply.size(),
              static_cast<long long>(held), static_cast<long long>(charged));
  // Each charged at what it really costs: within the charge, and not grossly below it.
  EXPECT_LE(held, charged * 11 / 10);
  EXPECT_GE(held, charged * 3 / 4);
}

// Messages that cannot be delivered because a reliable one before them is
// missing: the raw peer skips one reliable sequence number and then sends.
struct HeldCase {
  const char* name;
  size_t size;       // of each message sent after the gap
  size_t per_burst;  // messages sent at once
  size_t most;       // sent at most
  bool closes;       // else the layer stops taking the peer's messages before it must
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class MemoryHeldBehindAGap : public ::testing::TestWithParam<HeldCase> {};

// Small messages cost ENet records far beyond their bytes, which ENet does not
// count: their peer is closed once they cost more than the bound. Large ones are
// what an honest sender behind a lost message sends: ENet stops taking them (and
// acknowledging them) while their bytes fill kMaxWaitingBytes, so the peer is held
// back below the bound, not closed.
TEST_P(MemoryHeldBehindAGap, ThePeerIsClosedOnceTheyCostMoreThanTheBoundOrHeldBackBeforeIt) {
  const HeldCase& c = GetParam();
  StandInServer lb;
  RawPeer peer(lb);
  ASSERT_NE(peer.ours, net::kInvalidConnection);
  pumpUntil(RunCallbacks, [] { return false; }, 100ms);
  const int64_t before = Live();
  int64_t peak = 0;

  ++peer.raw.peer->channels[0].outgoingReliableSequenceNumber;  // never sent: everything after it waits
  const std::string message = Bytes(c.size, 5);
  size_t sent = 0;
  const bool closed = pumpUntil(
      RunCallbacks,
      [&] {
        peak = std::max(peak, Live() - before);
        if (ServerNotices().Has(peer.ours, net::ConnectionState_ProblemDetectedLocally)) return true;
        // A burst once the last one is acknowledged, so that the raw peer, whose
        // heap is this process's too, holds little of its own.
        peer.raw.service();
        if (!peer.raw.acknowledged()) return false;
        for (size_t i = 0; i < c.per_burst && sent < c.most && !peer.raw.disconnected; ++i, ++sent) {
          enet_peer_send(peer.raw.peer, 0,
                         enet_packet_create(message.data(), message.size(), ENET_PACKET_FLAG_RELIABLE));
        }
        enet_host_flush(peer.raw.host);
        return false;
      },
      c.closes ? 20s : 3s);
  std::printf("%zu messages of %zu bytes sent; heap peak %lld bytes over the start\n", sent, c.size,
              static_cast<long long>(peak));
  if (!c.closes) {
    EXPECT_FALSE(closed);
    EXPECT_LT(sent, c.most) << "every message was taken";
    EXPECT_LE(peak, static_cast<int64_t>(net::kMaxHeldBytes));
    EXPECT_FALSE(peer.raw.disconnected);
    return;
  }
  ASSERT_TRUE(closed) << sent << " messages sent and the connection still open";
  EXPECT_EQ(ServerNotices().Of(peer.ours).back().info.end_debug, "Undelivered messages over the limit");
  // What was held before the close: the bound, a service's worth of arrivals
  // beyond it, and ENet's own send buffers for the acknowledgements.
  EXPECT_LE(peak, static_cast<int64_t>(net::kMaxHeldBytes) * 2);
  // Nothing of the peer's is delivered past the gap, and the peer hears of the close.
  lb.pump();
  EXPECT_TRUE(lb.received.empty());
  EXPECT_TRUE(pumpUntil(RunCallbacks, [&] {
    peer.raw.service();
    return peer.raw.disconnected;
  }));
}

INSTANTIATE_TEST_SUITE_P(Messages, MemoryHeldBehindAGap,
                         ::testing::Values(
                             // Small ones: their records cost far more than their bytes.
                             HeldCase{"small", 14, 100, 40000, true},
                             // Whole large ones, fragmented on the way.
                             HeldCase{"large", net::kMaxMessageSize, 1, 32, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sends that race the close of their connection. A send looks its connection
// up, copies the message and only then queues it for the connection's host; the
// close may meanwhile have ended the connection and the layer's thread destroyed
// the host. Such a send must be dropped, not left on a queue nobody drains, where
// the message, its connection's record and the host would hold each other for
// ever. Many rounds of threads sending on a client connection as fast as they
// can while the program closes it, and on after the close (refused): the heap
// comes back to where it was. The senders are slow with large blocks, so that at
// each close many of them are between the lookup and the queue, and reach it
// one after another once the host is gone, while another drains it.
TEST(MemoryHeld, SendsRacingTheCloseOfTheirConnectionLeaveNothingBehind) {
  constexpr int kThreads = 128;
  constexpr int kRounds = 300;
  constexpr size_t kSize = 30000;  // a large block
  static_assert(kSize >= kLargeBlock);
  constexpr auto kSending = std::chrono::microseconds(4000);  // before the close, and after it
  ServerNotices().all.reserve(ServerNotices().all.size() + 8 * kRounds + 64);
  ClientNotices().all.reserve(ClientNotices().all.size() + 8 * kRounds + 64);
  Net();

  std::atomic<net::HConnection> target{net::kInvalidConnection};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> taken{0};
  std::atomic<uint64_t> refused{0};  // for a closed connection
  std::vector<std::string> messages;  // outlive the count
  for (int t = 0; t < kThreads; ++t) messages.push_back(Bytes(kSize, t));
  std::vector<std::thread> senders;
  senders.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      t_slow_large_blocks = true;
      const std::string& m = messages[t];
      while (!stop.load()) {
        const net::HConnection conn = target.load();
        if (conn == net::kInvalidConnection) {
          std::this_thread::sleep_for(50us);
        } else {
          const net::Result r =
              Net()->SendMessageToConnection(conn, m.data(), static_cast<uint32_t>(m.size()), net::kSendUnreliable);
          if (r == net::Result_OK) taken.fetch_add(1, std::memory_order_relaxed);
          if (r == net::Result_InvalidParam) refused.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }

  // One round: a client connection comes up, the threads send on it, the program
  // closes it while they send, and the server closes its side.
  const auto round = [&](StandInServer& lb) {
    const net::HConnection conn = Net()->ConnectByIPAddress(lb.listen_address, ClientStatus);
    pumpUntil(RunCallbacks, [&] { return ClientNotices().Has(conn, net::ConnectionState_Connected); });
    target.store(conn);
    std::this_thread::sleep_for(kSending);
    Net()->CloseConnection(conn, 0, "round over", false);
    std::this_thread::sleep_for(kSending);
    target.store(net::kInvalidConnection);
    RunCallbacks();
    net::MessagePtr batch[64];
    while (Net()->ReceiveMessagesOnPollGroup(lb.group, batch, 64) > 0) {
    }
    for (net::HConnection server : lb.accepted) Net()->CloseConnection(server, 0, "round over", false);
    lb.accepted.clear();
  };
  // The layer's records grow to what the rounds need before the count starts.
  {
    StandInServer lb;
    for (int i = 0; i < 10; ++i) round(lb);
  }
  pumpUntil(RunCallbacks, [] { return false; }, 300ms);
  const int64_t before = Live();
  {
    StandInServer lb;
    for (int i = 0; i < kRounds; ++i) round(lb);
  }
  // What the layer's thread is still to free, it frees soon; the threads, idle,
  // are counted as they were at the start.
  pumpUntil(RunCallbacks, [&] { return Live() - before < static_cast<int64_t>(kSize); }, 3000ms);
  const int64_t left = Live() - before;
  stop = true;
  for (auto& s : senders) s.join();
  std::printf("%d rounds, %llu sends taken, %llu refused after the close; %lld bytes left on the heap\n", kRounds,
              static_cast<unsigned long long>(taken.load()), static_cast<unsigned long long>(refused.load()),
              static_cast<long long>(left));
  // The threads sent on each connection and went on past its close.
  EXPECT_GE(taken.load(), static_cast<uint64_t>(kRounds));
  EXPECT_GE(refused.load(), static_cast<uint64_t>(kRounds));
  // Less than one message: no send was left behind with its host.
  EXPECT_LT(left, static_cast<int64_t>(kSize));
}

}  // namespace
