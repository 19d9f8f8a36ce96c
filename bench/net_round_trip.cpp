// The message layer against raw ENet, side by side in one run on loopback:
//   build/bench/bench_net [--rounds N]
// For 30 B and 223 B messages, reliable and unreliable:
//   (a) one message in flight: round-trip median and p99;
//   (b) many in flight (an echo stream holding a window of messages out): messages per second;
// and the heap allocations per message in each. Each round runs every case once on
// both sides, alternating which goes first; the table shows medians over rounds
// (round trips: over every sample) and our figure as a ratio of raw ENet's.
//
// The echoing ends of both sides run in a child process, as a server and its
// clients do, each on a thread of its own. Raw ENet's threads wait inside
// enet_host_service; the layer has no blocking receive, so its threads poll the
// receive calls and yield in between. In a stream, raw ENet queues a batch and
// flushes once; the layer's sides hand the same batch to one SendMessages call. Allocations are counted in the measuring
// process, which sends and receives each message once per round trip.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"

// ---------------------------------------------------------------- allocation count

// Counted only while g_counting is set, in a trial of its own: a counter shared
// by every thread would slow the very traffic it counts.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
inline void Count() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  Count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  Count();
  return __libc_realloc(p, size);
}
}

namespace {

using Clock = std::chrono::steady_clock;

// Messages in flight in the stream: thousands of unreliable ones; as many
// reliable ones as the layer holds unacknowledged for one connection.
constexpr int kUnreliableWindow = 2000;
constexpr int kReliableWindow = static_cast<int>(net::kMaxQueuedCommands);
int WindowOf(bool reliable) { return reliable ? kReliableWindow : kUnreliableWindow; }
constexpr auto kStreamTime = std::chrono::milliseconds(300);  // one stream trial
constexpr auto kCountTime = std::chrono::milliseconds(50);    // one stream trial counting allocations
constexpr int kRoundTrips = 400;                           // samples per latency trial
constexpr auto kLossWait = std::chrono::milliseconds(50);  // an echo not back by then counts as lost

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A message: its sequence number, whether to echo it reliably, filler.
std::string Payload(size_t size, uint64_t seq, bool reliable) {
  std::string s(size, 'k');
  std::memcpy(s.data(), &seq, 8);
  s[8] = reliable ? 1 : 0;
  return s;
}
uint64_t SeqOf(const void* data) {
  uint64_t seq;
  std::memcpy(&seq, data, 8);
  return seq;
}

struct Case {
  size_t size;
  bool reliable;
};

struct Trial {
  std::vector<double> rtt_us;  // latency trial
  double per_second = 0;       // stream trial
  double allocations = 0;      // per message, stream trial
};

// Both sides offer the same two trials.
class Side {
 public:
  virtual ~Side() = default;
  virtual const char* Name() const = 0;
  virtual void Latency(const Case& c, Trial* out) = 0;
  // Fills per_second, or allocations when counting.
  virtual void Stream(const Case& c, Trial* out, bool counting) = 0;
};

// A stream trial, the same on both sides: keeps `window` messages out for the
// trial's length, then waits for the rest until they count as lost. refill(n)
// sends n more; take() returns how many echoes it took (0: none yet).
template <class Refill, class Take>
void RunStream(int window, Trial* out, bool counting, Refill refill, Take take) {
  const auto length = counting ? kCountTime : kStreamTime;
  g_allocations = 0;
  g_counting = counting;
  const auto start = Clock::now();
  auto last_progress = start;
  uint64_t received = 0;
  int out_now = 0;
  for (;;) {
    const auto now = Clock::now();
    const bool sending = now - start < length;
    if (!sending && (out_now == 0 || now - last_progress > kLossWait)) break;
    if (now - last_progress > kLossWait) out_now = 0;  // the rest are lost
    if (sending && out_now < window) {
      refill(window - out_now);
      out_now = window;
    }
    const int n = take();
    if (n > 0) {
      received += static_cast<uint64_t>(n);
      out_now -= n;
      last_progress = Clock::now();
    }
  }
  g_counting = false;
  const double seconds = std::chrono::duration<double>(last_progress - start).count();
  if (counting) {
    out->allocations = static_cast<double>(g_allocations.load()) / static_cast<double>(received);
  } else {
    out->per_second = static_cast<double>(received) / seconds;
  }
}

// ---------------------------------------------------------------- raw ENet

// Timeouts and a throttle that never falls, as the layer configures its peers.
void ConfigureRawPeer(ENetPeer* peer) {
  enet_peer_timeout(peer, ENET_PEER_TIMEOUT_LIMIT, 10000, 10000);
  enet_peer_throttle_configure(peer, ENET_PEER_PACKET_THROTTLE_INTERVAL, ENET_PEER_PACKET_THROTTLE_SCALE, 0);
  peer->packetThrottle = ENET_PEER_PACKET_THROTTLE_SCALE;
}

ENetPacket* RawPacket(const void* data, size_t size, bool reliable) {
  return enet_packet_create(data, size, reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNSEQUENCED);
}

// The child's raw ENet server: echoes every message on the channel it came by.
class RawEcho {
 public:
  RawEcho() {
    ENetAddress address{};
    address.host = htonl(INADDR_LOOPBACK);
    server_ = enet_host_create(&address, 32, 2, 0, 0);
    if (server_ == nullptr) std::abort();
    enet_socket_get_address(server_->socket, &address);
    port = address.port;
    thread_ = std::thread([this] { Run(); });
  }
  uint16_t port = 0;

 private:
  void Run() {
    for (;;) {
      ENetEvent event;
      int r = enet_host_service(server_, &event, 100);
      while (r > 0) {
        if (event.type == ENET_EVENT_TYPE_CONNECT) ConfigureRawPeer(event.peer);
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
          const bool reliable = event.packet->data[8] != 0;
          enet_peer_send(event.peer, reliable ? 0 : 1, RawPacket(event.packet->data, event.packet->dataLength, reliable));
          enet_packet_destroy(event.packet);
        }
        r = enet_host_check_events(server_, &event);
      }
      enet_host_flush(server_);
    }
  }
  ENetHost* server_ = nullptr;
  std::thread thread_;
};

class RawSide : public Side {
 public:
  explicit RawSide(uint16_t port) {
    ENetAddress address{};
    address.host = htonl(INADDR_LOOPBACK);
    address.port = port;
    client_ = enet_host_create(nullptr, 1, 2, 0, 0);
    if (client_ == nullptr) std::abort();
    peer_ = enet_host_connect(client_, &address, 2, 0);
    ENetEvent event;
    while (enet_host_service(client_, &event, 100) >= 0 && event.type != ENET_EVENT_TYPE_CONNECT) {
    }
    ConfigureRawPeer(peer_);
  }
  ~RawSide() override { enet_host_destroy(client_); }
  const char* Name() const override { return "raw ENet"; }

  void Latency(const Case& c, Trial* out) override {
    for (int i = 0; i < kRoundTrips; ++i) {
      const uint64_t seq = ++seq_;
      const std::string m = Payload(c.size, seq, c.reliable);
      const auto start = Clock::now();
      enet_peer_send(peer_, c.reliable ? 0 : 1, RawPacket(m.data(), m.size(), c.reliable));
      enet_host_flush(client_);
      bool back = false;
      while (!back && Clock::now() - start < kLossWait) {
        ENetEvent event;
        int r = enet_host_service(client_, &event, 5);
        while (r > 0) {
          if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            back = back || SeqOf(event.packet->data) == seq;
            enet_packet_destroy(event.packet);
          }
          r = enet_host_check_events(client_, &event);
        }
      }
      if (back) out->rtt_us.push_back(Micros(Clock::now() - start));
    }
  }

  void Stream(const Case& c, Trial* out, bool counting) override {
    const std::string m = Payload(c.size, 0, c.reliable);
    auto refill = [&](int count) {
      for (int k = 0; k < count; ++k) enet_peer_send(peer_, c.reliable ? 0 : 1, RawPacket(m.data(), m.size(), c.reliable));
      enet_host_flush(client_);
    };
    auto take = [&] {
      int echoes = 0;
      ENetEvent event;
      int r = enet_host_service(client_, &event, 1);
      while (r > 0) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
          ++echoes;
          enet_packet_destroy(event.packet);
        }
        r = enet_host_check_events(client_, &event);
      }
      return echoes;
    };
    RunStream(WindowOf(c.reliable), out, counting, refill, take);
  }

 private:
  ENetHost* client_ = nullptr;
  ENetPeer* peer_ = nullptr;
  uint64_t seq_ = 0;
};

// ---------------------------------------------------------------- the layer

net::HPollGroup g_group = net::kInvalidPollGroup;

void AcceptIntoGroup(net::StatusChangedInfo* info) {
  if (info->info.state == net::ConnectionState_Connecting && info->old_state == net::ConnectionState_None) {
    net::NetworkingSockets()->AcceptConnection(info->conn);
    net::NetworkingSockets()->SetConnectionPollGroup(info->conn, g_group);
  }
}
void Ignore(net::StatusChangedInfo*) {}

net::Sockets* InitLayer() {
  std::string error;
  if (!net::InitNetworking(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  return net::NetworkingSockets();
}

// The child's server on the layer: accepts into a poll group and echoes every message.
class LayerEcho {
 public:
  LayerEcho() {
    net_ = InitLayer();
    g_group = net_->CreatePollGroup();
    net::IPAddr local;
    local.SetIPv4(0x7f000001, 0);
    const net::HListenSocket listen = net_->CreateListenSocketIP(local, AcceptIntoGroup);
    net::IPAddr address;
    net_->GetListenSocketAddress(listen, &address);
    port = address.port;
    thread_ = std::thread([this] { Run(); });
  }
  uint16_t port = 0;

 private:
  // Spins while single messages come and go; sleeps a little once a stream has
  // queued more than one batch, or after a while of nothing.
  void Run() {
    net::MessagePtr got[256];
    int idle = 0;
    for (;;) {
      net_->RunCallbacks();
      const int n = net_->ReceiveMessagesOnPollGroup(g_group, got, 256);
      // What one receive call took goes back in one send call, as the raw
      // server queues a service's echoes and flushes them once.
      net::OutgoingMessage echoes[256];
      for (int k = 0; k < n; ++k) {
        const auto* bytes = static_cast<const uint8_t*>(got[k]->data());
        const int flags = bytes[8] != 0 ? net::kSendReliable : net::kSendUnreliable;
        echoes[k] = {got[k]->connection(), bytes, got[k]->size(), flags};
      }
      if (n > 0) net_->SendMessages(echoes, n, nullptr);
      for (int k = 0; k < n; ++k) got[k].reset();
      idle = n > 0 ? 0 : idle + 1;
      if (n > 1 || idle > 20000) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      } else if (n <= 0) {
        std::this_thread::yield();
      }
    }
  }
  net::Sockets* net_ = nullptr;
  std::thread thread_;
};

class LayerSide : public Side {
 public:
  explicit LayerSide(uint16_t port) {
    net_ = InitLayer();
    net::IPAddr address;
    address.SetIPv4(0x7f000001, port);
    conn_ = net_->ConnectByIPAddress(address, Ignore);
    // Until the first echo: the connection is up and accepted.
    const auto end = Clock::now() + std::chrono::seconds(5);
    bool echoed = false;
    while (!echoed && Clock::now() < end) {
      net_->RunCallbacks();
      const std::string hello = Payload(16, 0, true);
      net_->SendMessageToConnection(conn_, hello.data(), static_cast<uint32_t>(hello.size()), net::kSendReliable);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      net::MessagePtr m;
      echoed = net_->ReceiveMessagesOnConnection(conn_, &m, 1) > 0;
    }
    // The echoes of the extra hellos.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    net::MessagePtr stray[64];
    while (net_->ReceiveMessagesOnConnection(conn_, stray, 64) > 0) {
    }
  }
  ~LayerSide() override { net_->CloseConnection(conn_, 0, "done", false); }
  const char* Name() const override { return "net layer"; }

  void Latency(const Case& c, Trial* out) override {
    const int flags = c.reliable ? net::kSendReliable : net::kSendUnreliable;
    for (int i = 0; i < kRoundTrips; ++i) {
      const uint64_t seq = ++seq_;
      const std::string m = Payload(c.size, seq, c.reliable);
      const auto start = Clock::now();
      net_->SendMessageToConnection(conn_, m.data(), static_cast<uint32_t>(m.size()), flags);
      bool back = false;
      while (!back && Clock::now() - start < kLossWait) {
        net::MessagePtr got[16];
        const int n = net_->ReceiveMessagesOnConnection(conn_, got, 16);
        for (int k = 0; k < n; ++k) back = back || SeqOf(got[k]->data()) == seq;
        if (n <= 0) std::this_thread::yield();
      }
      if (back) out->rtt_us.push_back(Micros(Clock::now() - start));
    }
  }

  void Stream(const Case& c, Trial* out, bool counting) override {
    const int flags = c.reliable ? net::kSendReliable : net::kSendUnreliable;
    const std::string m = Payload(c.size, 0, c.reliable);
    std::vector<net::OutgoingMessage> batch;
    // The window's refill in one call, as the raw side queues it and flushes once.
    auto refill = [&](int count) {
      batch.assign(static_cast<size_t>(count), {conn_, m.data(), static_cast<uint32_t>(m.size()), flags});
      net_->SendMessages(batch.data(), count, nullptr);
    };
    auto take = [&] {
      net::MessagePtr got[256];
      const int n = net_->ReceiveMessagesOnConnection(conn_, got, 256);
      if (n <= 0) std::this_thread::sleep_for(std::chrono::microseconds(20));  // thousands are in flight: no need to spin
      return std::max(n, 0);
    };
    RunStream(WindowOf(c.reliable), out, counting, refill, take);
  }

 private:
  net::Sockets* net_ = nullptr;
  net::HConnection conn_ = net::kInvalidConnection;
  uint64_t seq_ = 0;
};

// ---------------------------------------------------------------- the table

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

struct Figures {
  std::vector<double> rtt_us;
  std::vector<double> per_second;
  std::vector<double> allocations;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  // The echo servers live in a child that reports their ports, then echoes until
  // this process is done and kills it.
  int ports_pipe[2];
  if (pipe(ports_pipe) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(ports_pipe[0]);
    if (enet_initialize() != 0) _exit(1);
    RawEcho raw_echo;
    LayerEcho layer_echo;
    const uint16_t ports[2] = {raw_echo.port, layer_echo.port};
    if (write(ports_pipe[1], ports, sizeof ports) != static_cast<ssize_t>(sizeof ports)) _exit(1);
    for (;;) pause();
  }
  close(ports_pipe[1]);
  uint16_t ports[2];
  if (read(ports_pipe[0], ports, sizeof ports) != static_cast<ssize_t>(sizeof ports)) return 1;
  if (enet_initialize() != 0) return 1;
  RawSide raw(ports[0]);
  LayerSide ours(ports[1]);
  Side* sides[2] = {&raw, &ours};
  const Case cases[] = {{30, false}, {30, true}, {223, false}, {223, true}};
  constexpr int kCases = sizeof cases / sizeof cases[0];
  Figures figures[kCases][2];

  for (int round = 0; round < rounds; ++round) {
    for (int c = 0; c < kCases; ++c) {
      for (int k = 0; k < 2; ++k) {
        const int s = (round + k) % 2;  // alternate which side goes first
        Trial latency;
        sides[s]->Latency(cases[c], &latency);
        Trial stream;
        sides[s]->Stream(cases[c], &stream, false);
        sides[s]->Stream(cases[c], &stream, true);
        auto& f = figures[c][s];
        f.rtt_us.insert(f.rtt_us.end(), latency.rtt_us.begin(), latency.rtt_us.end());
        f.per_second.push_back(stream.per_second);
        f.allocations.push_back(stream.allocations);
      }
    }
    std::fprintf(stderr, "round %d of %d\n", round + 1, rounds);
  }

  std::printf("%d rounds; round trips: one message in flight; stream: %d unreliable or %d reliable in flight, echoed\n\n",
              rounds, kUnreliableWindow, kReliableWindow);
  std::printf("%-16s | %-9s | %9s %9s | %10s | %7s | %9s %9s\n", "case", "side", "rtt med", "rtt p99", "msgs/s",
              "allocs", "rtt x", "msgs/s %");
  std::printf("%-16s-+-%-9s-+-%9s-%9s-+-%10s-+-%7s-+-%9s-%9s\n", "----------------", "---------", "---------",
              "---------", "----------", "-------", "---------", "---------");
  for (int c = 0; c < kCases; ++c) {
    char name[32];
    std::snprintf(name, sizeof name, "%zu B %s", cases[c].size, cases[c].reliable ? "reliable" : "unreliable");
    const double raw_rtt = Median(figures[c][0].rtt_us);
    const double raw_rate = Median(figures[c][0].per_second);
    for (int s = 0; s < 2; ++s) {
      const auto& f = figures[c][s];
      const double rtt = Median(f.rtt_us);
      const double rate = Median(f.per_second);
      std::printf("%-16s | %-9s | %7.1fus %7.1fus | %10.0f | %7.2f", name, sides[s]->Name(), rtt,
                  Percentile(f.rtt_us, 0.99), rate, Median(f.allocations));
      if (s == 1) {
        std::printf(" | %8.2fx %8.0f%%", rtt / raw_rtt, 100.0 * rate / raw_rate);
      }
      std::printf("\n");
    }
  }
  std::printf("\ngoals: rtt x at most 3, msgs/s %% at least 60; allocs: heap allocations per message, sent and received\n");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return 0;
}
