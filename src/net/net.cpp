// The message layer on ENet.
//
// Two halves share one mutex. The callers' half (the Sockets methods) keeps what
// the program sees: connections with their state and waiting messages, poll
// groups, listen sockets and pending notices. The service thread's half owns every
// ENet host and peer; callers reach it only through the command queue, and it
// reports back by updating the shared half and queueing notices, which
// RunCallbacks delivers on the caller's thread.
#include "net/net.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <enet/time.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace net {
namespace {

constexpr size_t kMaxPeers = 4095;              // ENet's highest peer id
constexpr size_t kFirstPeers = 32;              // slots a listen host walks at first
constexpr size_t kChannels = 2;
constexpr uint8_t kReliableChannel = 0;
constexpr uint8_t kUnreliableChannel = 1;
constexpr int kServiceIntervalMs = 10;          // longest the service thread sleeps: resends, pings and time-outs need it
constexpr auto kCoalesceInterval = std::chrono::milliseconds(1);  // shortest time between two service passes
constexpr auto kExitCloseLimit = std::chrono::milliseconds(1000);  // longest an exiting process waits for its closes

std::atomic<uint32_t> g_connect_timeout_ms{10000};
std::atomic<uint32_t> g_idle_timeout_ms{10000};

ENetPacket* AsPacket(void* p) { return static_cast<ENetPacket*>(p); }

HConnection HandleOf(const ENetPeer* peer) {
  return static_cast<HConnection>(reinterpret_cast<uintptr_t>(peer->data));
}

constexpr enet_uint32 kNever = ~enet_uint32{0};  // beyond any time ENet can measure
constexpr enet_uint32 kResendCeilingMs = 1000;   // longest wait before a reliable command is resent
constexpr size_t kHandshakesPerAddress = 2 * kMaxConnectionsPerAddress;  // peers ENet itself keeps from one address
constexpr enet_uint32 kRefusalData = 1;          // the disconnect a refused or failed connection gets: reason 0

// A live connection: ENet's own time-outs are set beyond reach, since it counts
// only acknowledgements and would drop a peer that is still sending; the idle
// time-out is ours (CheckTimeouts). The throttle never falls: ENet's throttle drops
// unreliable packets whenever round-trip times vary, even on a healthy link.
void ConfigurePeer(ENetPeer* peer) {
  enet_peer_timeout(peer, ENET_PEER_TIMEOUT_LIMIT, kNever, kNever);
  enet_peer_throttle_configure(peer, ENET_PEER_PACKET_THROTTLE_INTERVAL, ENET_PEER_PACKET_THROTTLE_SCALE, 0);
  peer->packetThrottle = ENET_PEER_PACKET_THROTTLE_SCALE;
}

// ENet doubles a reliable command's resend time-out at each resend, so after a
// burst of loss its next try can be tens of seconds away. Run after each service:
// holds every sent command's time-out at kResendCeilingMs (or two mean round
// trips, on a slower link) and brings the peer's next check forward to match.
// The mean alone: ENet's variance grows with every stall and would lift the
// ceiling far above what the link needs.
void ClampResends(ENetPeer* peer) {
  ENetList* sent = &peer->sentReliableCommands;
  if (enet_list_empty(sent)) return;
  const enet_uint32 ceiling = std::max(kResendCeilingMs, 2 * peer->roundTripTime);
  enet_uint32 next = peer->nextTimeout;
  for (ENetListIterator it = enet_list_begin(sent); it != enet_list_end(sent); it = enet_list_next(it)) {
    auto* command = reinterpret_cast<ENetOutgoingCommand*>(it);
    if (command->roundTripTimeout > ceiling) command->roundTripTimeout = ceiling;
    const enet_uint32 due = command->sentTime + command->roundTripTimeout;
    if (ENET_TIME_LESS(due, next)) next = due;
  }
  peer->nextTimeout = next;
}

// Whether a connection whose handshake has just ended on a listen host stays:
// the connections already open from its address (ours: their peer carries a
// handle) must number fewer than kMaxConnectionsPerAddress.
bool WithinAddressCap(const ENetHost* host, const ENetPeer* newcomer) {
  size_t same = 0;
  for (size_t i = 0; i < host->peerCount; ++i) {
    const ENetPeer& peer = host->peers[i];
    if (&peer != newcomer && peer.data != nullptr && peer.state != ENET_PEER_STATE_DISCONNECTED &&
        peer.address.host == newcomer->address.host) {
      ++same;
    }
  }
  return same < kMaxConnectionsPerAddress;
}

// Bytes of one connection's messages that ENet still holds. The connection holds
// one reference and each of its packets another: a packet may outlive its
// connection's handle (a lingering close) and gives its bytes back when ENet
// frees it (acknowledged, sent unreliably, or dropped).
struct SendQueue {
  std::atomic<size_t> bytes{0};
  std::atomic<uint32_t> refs{1};
};

void Unref(SendQueue* queue) {
  if (queue->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete queue;
}

void ReturnPacketBytes(ENetPacket* packet) {
  auto* queue = static_cast<SendQueue*>(packet->userData);
  queue->bytes.fetch_sub(packet->dataLength, std::memory_order_relaxed);
  Unref(queue);
}

// Charges packet to queue if it fits within kMaxQueuedBytes; false leaves both untouched.
bool ChargePacket(SendQueue* queue, ENetPacket* packet) {
  const size_t size = packet->dataLength;
  size_t held = queue->bytes.load(std::memory_order_relaxed);
  do {
    if (held + size > kMaxQueuedBytes) return false;
  } while (!queue->bytes.compare_exchange_weak(held, held + size, std::memory_order_relaxed));
  queue->refs.fetch_add(1, std::memory_order_relaxed);
  packet->userData = queue;
  packet->freeCallback = ReturnPacketBytes;
  return true;
}

// A connection's handle on its queue; movable only.
class SendQueueRef {
 public:
  SendQueueRef() : queue_(new SendQueue) {}
  SendQueueRef(SendQueueRef&& other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }
  SendQueueRef& operator=(SendQueueRef&&) = delete;
  ~SendQueueRef() {
    if (queue_ != nullptr) Unref(queue_);
  }
  SendQueue* get() const { return queue_; }

 private:
  SendQueue* queue_;
};

// What the intercept (NoteDatagram) sees of our connections during one service
// pass, for the pass's end; only the thread that services a host runs its intercept.
//  - Heard: every peer a datagram came from. The idle time-out counts from the
//    last one: ENet's lastReceiveTime moves only on acknowledgements.
//  - Oversized: a reliable message over kMaxMessageSize cannot be dropped. ENet
//    refuses its fragments without acknowledging them, so the sender would resend
//    them for ever and everything after them on the reliable channel would wait;
//    its connection is closed instead.
struct PeerNote {
  ENetPeer* peer;
  HConnection conn;
};
thread_local std::vector<PeerNote> t_heard;
thread_local std::vector<PeerNote> t_oversized;

template <class T>
T ReadNet(const enet_uint8* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Notes the peer of the datagram ENet is about to handle, when it is one of our
// connections, as heard; walks its commands as ENet does and notes the peer as
// oversized when one is a reliable fragment of a message over the limit.
// Returns 1 (ENet skips the datagram) then.
int NoteDatagram(ENetHost* host) {
  const enet_uint8* data = host->receivedData;
  const size_t length = host->receivedDataLength;
  if (length < sizeof(enet_uint16)) return 0;
  const enet_uint16 header = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(data));
  const enet_uint16 peer_id = header & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
  if (peer_id >= host->peerCount || (header & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0) return 0;
  ENetPeer* peer = &host->peers[peer_id];
  const enet_uint8 session = (header & ENET_PROTOCOL_HEADER_SESSION_MASK) >> ENET_PROTOCOL_HEADER_SESSION_SHIFT;
  // What ENet checks before it takes a datagram as its peer's.
  if (peer->data == nullptr || peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE ||
      peer->address.host != host->receivedAddress.host || peer->address.port != host->receivedAddress.port ||
      (peer->outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID && session != peer->incomingSessionID)) {
    return 0;
  }
  const HConnection conn = HandleOf(peer);
  if (t_heard.empty() || t_heard.back().peer != peer) t_heard.push_back(PeerNote{peer, conn});
  size_t at = (header & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? sizeof(ENetProtocolHeader) : sizeof(enet_uint16);
  while (at + sizeof(ENetProtocolCommandHeader) <= length) {
    const enet_uint8 command = data[at] & ENET_PROTOCOL_COMMAND_MASK;
    if (command >= ENET_PROTOCOL_COMMAND_COUNT) return 0;
    const size_t size = enet_protocol_command_size(command);
    if (size == 0 || at + size > length) return 0;
    size_t payload = 0;
    switch (command) {
      case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
        payload = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(data + at + offsetof(ENetProtocolSendReliable, dataLength)));
        break;
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
        payload = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(data + at + offsetof(ENetProtocolSendUnreliable, dataLength)));
        break;
      case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
        payload = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(data + at + offsetof(ENetProtocolSendUnsequenced, dataLength)));
        break;
      case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
        if (ENET_NET_TO_HOST_32(ReadNet<enet_uint32>(data + at + offsetof(ENetProtocolSendFragment, totalLength))) >
            kMaxMessageSize) {
          t_oversized.push_back(PeerNote{peer, conn});
          return 1;
        }
        [[fallthrough]];
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
        payload = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(data + at + offsetof(ENetProtocolSendFragment, dataLength)));
        break;
      default:
        break;
    }
    at += size + payload;
  }
  return 0;
}

// ENet walks every one of host->peerCount slots on each service and flush, so a
// listen host allocates (and ENet initialises) all kMaxPeers slots but exposes
// only a prefix of them, doubled whenever a connect request arrives and finds no
// free slot in it. The prefix never shrinks, so no slot in use falls outside it.
// Runs as ENet's intercept on every received datagram, before ENet handles it.
int WidenForConnect(ENetHost* host) {
  if (host->peerCount >= kMaxPeers || host->receivedDataLength < sizeof(enet_uint16)) return 0;
  enet_uint16 header;
  std::memcpy(&header, host->receivedData, sizeof header);
  const enet_uint16 peer_id =
      ENET_NET_TO_HOST_16(header) & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
  if (peer_id != ENET_PROTOCOL_MAXIMUM_PEER_ID) return 0;  // only a connect request has no peer yet
  for (size_t i = 0; i < host->peerCount; ++i) {
    if (host->peers[i].state == ENET_PEER_STATE_DISCONNECTED) return 0;
  }
  host->peerCount = std::min(kMaxPeers, host->peerCount * 2);
  return 0;
}

// ENet's intercepts: run on every datagram a host receives, before ENet handles it.
int InterceptListen(ENetHost* host, ENetEvent* /*event*/) {
  if (NoteDatagram(host) != 0) return 1;
  return WidenForConnect(host);
}
int InterceptClient(ENetHost* host, ENetEvent* /*event*/) { return NoteDatagram(host); }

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

// ---------------------------------------------------------------- addresses

void IPAddr::Clear() {
  std::memset(ipv6, 0, sizeof ipv6);
  port = 0;
}

bool IPAddr::IsIPv4() const {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ipv6, kPrefix, sizeof kPrefix) == 0;
}

uint32_t IPAddr::GetIPv4() const {
  if (!IsIPv4()) return 0;
  return (uint32_t{ipv6[12]} << 24) | (uint32_t{ipv6[13]} << 16) | (uint32_t{ipv6[14]} << 8) | uint32_t{ipv6[15]};
}

void IPAddr::SetIPv4(uint32_t ip_host_order, uint16_t new_port) {
  Clear();
  ipv6[10] = ipv6[11] = 0xff;
  ipv6[12] = static_cast<uint8_t>(ip_host_order >> 24);
  ipv6[13] = static_cast<uint8_t>(ip_host_order >> 16);
  ipv6[14] = static_cast<uint8_t>(ip_host_order >> 8);
  ipv6[15] = static_cast<uint8_t>(ip_host_order);
  port = new_port;
}

bool IPAddr::ParseString(const char* text) {
  Clear();
  if (text == nullptr) return false;
  std::string s(text);
  s.resize(std::min(s.size(), s.find_first_of(" \t\r\n\v\f")));
  if (s.empty()) return false;

  std::string host = s;
  std::string port_text;
  bool v6 = false;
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
    SetIPv4(ntohl(a.s_addr), parsed_port);
  }
  return true;
}

// ---------------------------------------------------------------- messages

Message::~Message() { enet_packet_destroy(AsPacket(packet_)); }
const void* Message::data() const { return AsPacket(packet_)->data; }
uint32_t Message::size() const { return static_cast<uint32_t>(AsPacket(packet_)->dataLength); }

MessagePtr Message::MakeForTesting(HConnection connection, const void* data, uint32_t size) {
  ENetPacket* packet = enet_packet_create(data, size, 0);
  if (packet == nullptr) return nullptr;
  return MessagePtr(new Message(connection, packet));
}

// ---------------------------------------------------------------- internals

struct Sockets::State {
  // ---- shared, under mu
  struct Conn {
    HListenSocket listen = kInvalidListenSocket;  // the socket it came through; 0 on a client
    StatusChangedCallback callback = nullptr;
    ConnectionState state = ConnectionState_None;
    int end_reason = 0;
    std::string end_debug;
    HPollGroup group = kInvalidPollGroup;
    std::deque<MessagePtr> inbox;  // its messages while it is in no poll group
    SendQueueRef queue;            // its bytes still in ENet's hands
  };
  struct Listen {
    StatusChangedCallback callback = nullptr;
    ENetAddress bound{};
  };
  struct Notice {
    StatusChangedCallback callback;
    StatusChangedInfo info;
  };
  struct Command {
    enum Kind { kAddListenHost, kAddClientHost, kSend, kAccept, kClose, kCloseListen } kind;
    HConnection conn = kInvalidConnection;
    HListenSocket listen = kInvalidListenSocket;
    ENetHost* host = nullptr;
    ENetAddress address{};
    ENetPacket* packet = nullptr;
    bool reliable = false;
    uint32_t close_data = 0;
    bool linger = false;
    uint32_t connect_timeout_ms = 0;
    uint32_t idle_timeout_ms = 0;
  };

  std::mutex mu;
  std::unordered_map<HConnection, Conn> conns;
  std::unordered_map<HListenSocket, Listen> listens;
  std::unordered_map<HPollGroup, std::deque<MessagePtr>> groups;
  std::vector<Notice> notices;
  std::vector<Command> commands;
  bool wake_pending = false;  // wake_fd has been written and not yet read
  bool awaiting_closes = false;  // the process is exiting and waits on closes_done
  bool closes_finished = false;
  std::condition_variable closes_done;
  HConnection next_connection = 1;
  HListenSocket next_listen = 1;
  HPollGroup next_group = 1;
  int wake_fd = -1;

  // ---- owned by the service thread
  enum class Net { kConnecting, kLive, kDead };
  struct Host {
    ENetHost* host;
    HListenSocket listen;  // 0 for a client's own host
    size_t links = 0;      // connections still using it
    bool closing = false;  // listen socket closed: destroyed once its links are gone
    bool dead = false;     // destroyed at the end of the pass
    bool due = false;      // readable or given work this pass
    enet_uint32 last_service = 0;
  };
  struct Link {
    Host* host_rec = nullptr;  // stable: hosts live in a list until swept
    ENetPeer* peer = nullptr;  // null once ENet has let go of it
    bool own_host = false;
    Net net = Net::kConnecting;
    bool ready = false;    // client: connected; server: accepted
    bool closing = false;  // closed by the program; kept until ENet is done with it
    uint32_t close_data = 0;
    enet_uint32 since = 0;  // start of connecting, or of being live
    enet_uint32 last_heard = 0;  // when a datagram from the peer last came (NoteDatagram)
    uint32_t connect_timeout_ms = 0;
    uint32_t idle_timeout_ms = 0;
    std::vector<ENetPacket*> pending;  // reliable messages waiting for ready
  };
  std::list<Host> hosts;
  std::unordered_map<HConnection, Link> links;
  enet_uint32 last_timeout_check = 0;

  // Caller side, with mu held.
  void Push(Command command);
  void Wake();

  // Caller side, without mu: waits at most limit until every connection the
  // program has closed is done on the wire (queued messages delivered, disconnect
  // acknowledged).
  void AwaitCloses(std::chrono::milliseconds limit);
  void Notify(HConnection conn, Conn& c, ConnectionState state, int reason, const char* debug);
  void Deliver(HConnection conn, ENetPacket* packet);
  static std::deque<MessagePtr> TakeMessagesOf(std::deque<MessagePtr>& queue, HConnection conn, size_t limit);
  void DropConnection(HConnection conn);

  // Service thread.
  void Run();
  void Execute(Command& command);
  void HandleEvent(Host& host, ENetEvent& event);
  void CheckTimeouts();
  void ClampAllResends();
  void TakeNotes();
  void ReportCloses();
  void Send(Link& link, uint8_t channel, ENetPacket* packet);
  void Close(HConnection conn, Link& link, uint32_t close_data, bool linger);
  void Cleanup(HConnection conn);
  void Dead(HConnection conn, Link& link, ConnectionState state, int reason, const char* debug);
  Host* FindHost(ENetHost* host);
};

void Sockets::State::Push(Command command) {
  commands.push_back(command);
  Wake();
}

void Sockets::State::Wake() {
  if (!wake_pending) {
    wake_pending = true;
    uint64_t one = 1;
    ssize_t written = write(wake_fd, &one, sizeof one);
    (void)written;  // a full counter still wakes the thread
  }
}

void Sockets::State::Notify(HConnection conn, Conn& c, ConnectionState state, int reason, const char* debug) {
  ConnectionState old_state = c.state;
  c.state = state;
  c.end_reason = reason;
  c.end_debug = debug;
  notices.push_back(Notice{c.callback, StatusChangedInfo{conn, ConnectionInfo{state, reason, debug}, old_state}});
}

void Sockets::State::Deliver(HConnection conn, ENetPacket* packet) {
  auto it = conns.find(conn);
  if (it == conns.end()) {
    enet_packet_destroy(packet);
    return;
  }
  MessagePtr message(new Message(conn, packet));
  if (it->second.group != kInvalidPollGroup) {
    groups[it->second.group].push_back(std::move(message));
  } else {
    it->second.inbox.push_back(std::move(message));
  }
}

std::deque<MessagePtr> Sockets::State::TakeMessagesOf(std::deque<MessagePtr>& queue, HConnection conn, size_t limit) {
  std::deque<MessagePtr> taken;
  std::deque<MessagePtr> kept;
  for (auto& m : queue) {
    if (m->connection() == conn && taken.size() < limit) {
      taken.push_back(std::move(m));
    } else {
      kept.push_back(std::move(m));
    }
  }
  queue.swap(kept);
  return taken;
}

void Sockets::State::DropConnection(HConnection conn) {
  auto it = conns.find(conn);
  if (it == conns.end()) return;
  if (it->second.group != kInvalidPollGroup) {
    TakeMessagesOf(groups[it->second.group], conn, SIZE_MAX);
  }
  conns.erase(it);
}

Sockets::State::Host* Sockets::State::FindHost(ENetHost* host) {
  for (auto& h : hosts) {
    if (h.host == host) return &h;
  }
  return nullptr;
}

void Sockets::State::Run() {
  std::vector<pollfd> fds;
  std::vector<Host*> polled;
  std::vector<Command> batch;
  auto last_pass = std::chrono::steady_clock::time_point{};
  for (;;) {
    fds.clear();
    polled.clear();
    fds.push_back(pollfd{wake_fd, POLLIN, 0});
    for (auto& h : hosts) {
      fds.push_back(pollfd{h.host->socket, POLLIN, 0});
      polled.push_back(&h);
    }
    poll(fds.data(), fds.size(), hosts.empty() ? -1 : kServiceIntervalMs);
    // Whatever comes within kCoalesceInterval of the last pass waits for the next
    // one: a burst of sends costs one wake-up, and one flush carries everything
    // queued for a peer in one datagram. Meanwhile wake_pending stays set, so
    // senders do not write wake_fd again.
    const auto earliest = last_pass + kCoalesceInterval;
    if (std::chrono::steady_clock::now() < earliest) {
      std::this_thread::sleep_until(earliest);
      poll(fds.data(), fds.size(), 0);
    }
    last_pass = std::chrono::steady_clock::now();
    for (size_t i = 0; i < polled.size(); ++i) polled[i]->due = fds[i + 1].revents != 0;

    bool awaiting;
    {
      // wake_fd is written and read only under mu, so it is readable exactly while wake_pending holds.
      std::lock_guard<std::mutex> lock(mu);
      if (wake_pending) {
        uint64_t count;
        ssize_t got = read(wake_fd, &count, sizeof count);
        (void)got;
        wake_pending = false;
      }
      batch.swap(commands);
      awaiting = awaiting_closes;
    }
    for (auto& command : batch) Execute(command);
    batch.clear();

    enet_uint32 now = enet_time_get();
    for (auto& h : hosts) {
      if (h.dead) continue;
      if (!h.due && ENET_TIME_DIFFERENCE(now, h.last_service) < static_cast<enet_uint32>(kServiceIntervalMs)) continue;
      ENetEvent event;
      while (!h.dead && enet_host_service(h.host, &event, 0) > 0) HandleEvent(h, event);
      TakeNotes();
      h.last_service = now;
    }
    ClampAllResends();
    if (ENET_TIME_DIFFERENCE(now, last_timeout_check) >= static_cast<enet_uint32>(kServiceIntervalMs)) {
      CheckTimeouts();
      last_timeout_check = now;
    }

    for (auto it = hosts.begin(); it != hosts.end();) {
      if (it->dead) {
        enet_host_destroy(it->host);
        it = hosts.erase(it);
      } else {
        ++it;
      }
    }
    if (awaiting) ReportCloses();
  }
}

void Sockets::State::ReportCloses() {
  for (auto& [conn, link] : links) {
    if (link.closing && link.peer != nullptr) return;
  }
  std::lock_guard<std::mutex> lock(mu);
  if (!commands.empty()) return;  // maybe more closes: the next pass looks again
  closes_finished = true;
  closes_done.notify_all();
}

void Sockets::State::AwaitCloses(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu);
  awaiting_closes = true;
  closes_finished = false;
  Wake();
  closes_done.wait_for(lock, limit, [this] { return closes_finished; });
}

void Sockets::State::Execute(Command& command) {
  switch (command.kind) {
    case Command::kAddListenHost:
      hosts.push_back(Host{command.host, command.listen});
      return;
    case Command::kAddClientHost: {
      hosts.push_back(Host{command.host, kInvalidListenSocket});
      Host& h = hosts.back();
      h.due = true;
      Link link;
      link.host_rec = &h;
      link.own_host = true;
      link.since = enet_time_get();
      link.connect_timeout_ms = command.connect_timeout_ms;
      link.idle_timeout_ms = command.idle_timeout_ms;
      link.peer = enet_host_connect(command.host, &command.address, kChannels, 0);
      if (link.peer == nullptr) {
        link.net = Net::kDead;
        std::lock_guard<std::mutex> lock(mu);
        auto it = conns.find(command.conn);
        if (it != conns.end()) Notify(command.conn, it->second, ConnectionState_ProblemDetectedLocally, 0, "Could not connect");
      } else {
        link.peer->data = reinterpret_cast<void*>(static_cast<uintptr_t>(command.conn));
        enet_peer_timeout(link.peer, ENET_PEER_TIMEOUT_LIMIT, link.connect_timeout_ms, link.connect_timeout_ms);
      }
      h.links = 1;
      links.emplace(command.conn, std::move(link));
      return;
    }
    case Command::kSend: {
      auto it = links.find(command.conn);
      if (it == links.end()) {
        enet_packet_destroy(command.packet);
        return;
      }
      Link& link = it->second;
      if (link.peer == nullptr || link.closing) {
        enet_packet_destroy(command.packet);
      } else if (link.ready && link.net == Net::kLive) {
        Send(link, command.reliable ? kReliableChannel : kUnreliableChannel, command.packet);
      } else if (command.reliable) {
        link.pending.push_back(command.packet);
      } else {
        enet_packet_destroy(command.packet);
      }
      return;
    }
    case Command::kAccept: {
      auto it = links.find(command.conn);
      if (it == links.end()) return;
      Link& link = it->second;
      link.ready = true;
      if (link.net == Net::kLive) {
        for (ENetPacket* p : link.pending) Send(link, kReliableChannel, p);
      } else {
        for (ENetPacket* p : link.pending) enet_packet_destroy(p);
      }
      link.pending.clear();
      return;
    }
    case Command::kClose: {
      auto it = links.find(command.conn);
      if (it != links.end()) Close(command.conn, it->second, command.close_data, command.linger);
      return;
    }
    case Command::kCloseListen: {
      Host* h = nullptr;
      for (auto& candidate : hosts) {
        if (candidate.listen == command.listen && candidate.listen != kInvalidListenSocket) h = &candidate;
      }
      if (h == nullptr) return;
      h->closing = true;
      std::vector<HConnection> open;
      for (auto& [conn, link] : links) {
        if (link.host_rec == h && !link.closing) open.push_back(conn);
      }
      for (HConnection conn : open) {
        auto it = links.find(conn);
        if (it != links.end()) Close(conn, it->second, 1, false);
      }
      if (h->links == 0) h->dead = true;
      return;
    }
  }
}

void Sockets::State::Send(Link& link, uint8_t channel, ENetPacket* packet) {
  if (enet_peer_send(link.peer, channel, packet) < 0) {
    if (packet->referenceCount == 0) enet_packet_destroy(packet);
  }
  link.host_rec->due = true;
}

// A program's close. With linger, reliable messages still waiting for the
// connection to come up leave first; ENet's disconnect-later drains the rest.
void Sockets::State::Close(HConnection conn, Link& link, uint32_t close_data, bool linger) {
  if (link.peer == nullptr) {
    Cleanup(conn);
    return;
  }
  link.closing = true;
  link.close_data = close_data;
  link.host_rec->due = true;
  if (linger && link.net == Net::kConnecting && !link.pending.empty()) return;  // finished on connect
  if (linger && link.net == Net::kLive) {
    for (ENetPacket* p : link.pending) Send(link, kReliableChannel, p);
    link.pending.clear();
    enet_peer_disconnect_later(link.peer, close_data);
    return;
  }
  for (ENetPacket* p : link.pending) enet_packet_destroy(p);
  link.pending.clear();
  enet_peer_disconnect(link.peer, close_data);
  if (link.peer->state == ENET_PEER_STATE_DISCONNECTED) {
    link.peer->data = nullptr;
    link.peer = nullptr;
    Cleanup(conn);
  }
}

void Sockets::State::Cleanup(HConnection conn) {
  auto it = links.find(conn);
  if (it == links.end()) return;
  Link& link = it->second;
  for (ENetPacket* p : link.pending) enet_packet_destroy(p);
  Host* h = link.host_rec;
  if (h->links > 0) --h->links;
  if (link.own_host || (h->closing && h->links == 0)) h->dead = true;
  links.erase(it);
}

// ENet is done with the peer. A link the program has closed just goes; an open
// one reports its end and waits for the program's close.
void Sockets::State::Dead(HConnection conn, Link& link, ConnectionState state, int reason, const char* debug) {
  link.peer->data = nullptr;  // ENet reuses the slot for a later connection
  link.peer = nullptr;
  link.net = Net::kDead;
  for (ENetPacket* p : link.pending) enet_packet_destroy(p);
  link.pending.clear();
  if (link.closing) {
    Cleanup(conn);
    return;
  }
  std::lock_guard<std::mutex> lock(mu);
  auto it = conns.find(conn);
  if (it == conns.end()) return;
  ConnectionState now = it->second.state;
  if (now == ConnectionState_Connecting || now == ConnectionState_Connected) Notify(conn, it->second, state, reason, debug);
}

void Sockets::State::HandleEvent(Host& host, ENetEvent& event) {
  switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT: {
      enet_uint32 now = enet_time_get();
      if (host.listen != kInvalidListenSocket) {
        if (host.closing || !WithinAddressCap(host.host, event.peer)) {
          enet_peer_disconnect_now(event.peer, kRefusalData);
          return;
        }
        uint32_t idle = g_idle_timeout_ms.load();
        HConnection conn;
        {
          std::lock_guard<std::mutex> lock(mu);
          auto listen = listens.find(host.listen);
          if (listen == listens.end()) {
            enet_peer_disconnect_now(event.peer, 1);
            return;
          }
          conn = next_connection++;
          Conn& c = conns[conn];
          c.listen = host.listen;
          c.callback = listen->second.callback;
          Notify(conn, c, ConnectionState_Connecting, 0, "");
        }
        event.peer->data = reinterpret_cast<void*>(static_cast<uintptr_t>(conn));
        ConfigurePeer(event.peer);
        Link link;
        link.host_rec = &host;
        link.peer = event.peer;
        link.net = Net::kLive;
        link.since = now;
        link.last_heard = now;
        link.idle_timeout_ms = idle;
        ++host.links;
        links.emplace(conn, std::move(link));
        return;
      }
      HConnection conn = HandleOf(event.peer);
      auto it = links.find(conn);
      if (it == links.end()) return;
      Link& link = it->second;
      link.net = Net::kLive;
      link.since = now;
      link.last_heard = now;
      ConfigurePeer(event.peer);
      if (link.closing) {
        for (ENetPacket* p : link.pending) Send(link, kReliableChannel, p);
        link.pending.clear();
        enet_peer_disconnect_later(link.peer, link.close_data);
        return;
      }
      link.ready = true;
      for (ENetPacket* p : link.pending) Send(link, kReliableChannel, p);
      link.pending.clear();
      std::lock_guard<std::mutex> lock(mu);
      auto c = conns.find(conn);
      if (c != conns.end() && c->second.state == ConnectionState_Connecting) {
        Notify(conn, c->second, ConnectionState_Connected, 0, "");
      }
      return;
    }
    case ENET_EVENT_TYPE_RECEIVE: {
      HConnection conn = HandleOf(event.peer);
      auto it = links.find(conn);
      if (it == links.end() || it->second.closing || event.packet->dataLength > kMaxMessageSize) {
        enet_packet_destroy(event.packet);
        return;
      }
      std::lock_guard<std::mutex> lock(mu);
      Deliver(conn, event.packet);
      return;
    }
    case ENET_EVENT_TYPE_DISCONNECT: {
      HConnection conn = HandleOf(event.peer);
      auto it = links.find(conn);
      if (it == links.end() || it->second.peer != event.peer) return;
      if (event.data == 0) {
        Dead(conn, it->second, ConnectionState_ProblemDetectedLocally, 0, "Timed out");
      } else {
        Dead(conn, it->second, ConnectionState_ClosedByPeer, static_cast<int>(event.data - 1), "Closed by peer");
      }
      return;
    }
    case ENET_EVENT_TYPE_NONE:
      return;
  }
}

// The connect time-out, and the idle time-out of a live connection: nothing at
// all heard from the peer for that long. ENet's own are out of reach once live
// (ConfigurePeer); while connecting it may give up as well, never earlier.
void Sockets::State::CheckTimeouts() {
  enet_uint32 now = enet_time_get();
  std::vector<HConnection> expired;
  for (auto& [conn, link] : links) {
    if (link.peer == nullptr) continue;
    if (link.net == Net::kConnecting) {
      if (ENET_TIME_DIFFERENCE(now, link.since) >= link.connect_timeout_ms) expired.push_back(conn);
    } else if (link.net == Net::kLive) {
      enet_uint32 last = link.last_heard;
      if (ENET_TIME_LESS(last, link.since)) last = link.since;
      if (ENET_TIME_DIFFERENCE(now, last) >= link.idle_timeout_ms) expired.push_back(conn);
    }
  }
  for (HConnection conn : expired) {
    auto it = links.find(conn);
    if (it == links.end()) continue;
    enet_peer_reset(it->second.peer);
    Dead(conn, it->second, ConnectionState_ProblemDetectedLocally, 0, "Timed out");
  }
}

// Every peer of every host, handshakes included: the answer to a connect request
// is resent at the same bounded interval. A handshake on a listen host is ENet's
// alone to time out, after at most its default maximum of 30 s.
void Sockets::State::ClampAllResends() {
  for (auto& h : hosts) {
    if (h.dead) continue;
    for (size_t i = 0; i < h.host->peerCount; ++i) {
      ENetPeer* peer = &h.host->peers[i];
      if (peer->state != ENET_PEER_STATE_DISCONNECTED) ClampResends(peer);
    }
  }
}

// After a host's service: stamps the connections heard from and closes, with a
// local reason, those whose peers sent a reliable message over the limit
// (NoteDatagram). A note whose peer no longer carries its connection is stale.
void Sockets::State::TakeNotes() {
  const enet_uint32 now = enet_time_get();
  for (const PeerNote& heard : t_heard) {
    auto it = links.find(heard.conn);
    if (it != links.end() && it->second.peer == heard.peer) it->second.last_heard = now;
  }
  t_heard.clear();
  if (t_oversized.empty()) return;
  std::vector<PeerNote> noted;
  noted.swap(t_oversized);
  for (const PeerNote& sender : noted) {
    auto it = links.find(sender.conn);
    if (it == links.end() || it->second.peer != sender.peer) continue;
    enet_peer_disconnect_now(sender.peer, kRefusalData);
    Dead(sender.conn, it->second, ConnectionState_ProblemDetectedLocally, 0, "Message over the size limit");
  }
}

// ---------------------------------------------------------------- interface

namespace {
std::mutex g_init_mu;
std::atomic<Sockets*> g_sockets{nullptr};
pid_t g_owner = 0;                              // the process whose thread serves g_state
std::atomic<Sockets::State*> g_state{nullptr};  // set once, after g_owner

// The layer closes on its own thread, so a process that returns from main right
// after closing would take its unsent messages and disconnects with it. This gives
// them a short, bounded time to leave. A forked child has no service thread and
// does not wait.
void FinishClosesAtExit() {
  Sockets::State* state = g_state.load();
  if (state != nullptr && getpid() == g_owner) state->AwaitCloses(kExitCloseLimit);
}
}  // namespace

bool InitNetworking(std::string* error_message) {
  std::lock_guard<std::mutex> lock(g_init_mu);
  if (g_sockets.load() != nullptr) return true;
  if (enet_initialize() != 0) {
    if (error_message) *error_message = "ENet could not be initialised";
    return false;
  }
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    if (error_message) *error_message = std::string("could not create the wake-up descriptor: ") + std::strerror(errno);
    return false;
  }
  // Lives as long as the process: handles stay valid until exit.
  auto* state = new Sockets::State;
  state->wake_fd = fd;
  try {
    std::thread([state] { state->Run(); }).detach();
  } catch (const std::system_error& e) {
    if (error_message) *error_message = std::string("could not start the network thread: ") + e.what();
    close(fd);
    delete state;
    return false;
  }
  g_owner = getpid();
  g_state.store(state);
  std::atexit(FinishClosesAtExit);
  g_sockets.store(new Sockets(state));
  return true;
}

Sockets* NetworkingSockets() { return g_sockets.load(); }

void SetTimeouts(uint32_t connect_timeout_ms, uint32_t idle_timeout_ms) {
  g_connect_timeout_ms.store(connect_timeout_ms);
  g_idle_timeout_ms.store(idle_timeout_ms);
}

HListenSocket Sockets::CreateListenSocketIP(const IPAddr& local, StatusChangedCallback callback) {
  IPAddr any;
  any.Clear();
  ENetAddress address{};
  if (std::memcmp(local.ipv6, any.ipv6, sizeof any.ipv6) == 0) {
    address.host = ENET_HOST_ANY;
  } else if (local.IsIPv4()) {
    address.host = htonl(local.GetIPv4());
  } else {
    return kInvalidListenSocket;
  }
  address.port = local.port;
  ENetHost* host = enet_host_create(&address, kMaxPeers, kChannels, 0, 0);
  if (host == nullptr) return kInvalidListenSocket;
  host->maximumPacketSize = kMaxMessageSize;
  host->duplicatePeers = kHandshakesPerAddress;
  host->peerCount = kFirstPeers;
  host->intercept = InterceptListen;
  ENetAddress bound = address;
  enet_socket_get_address(host->socket, &bound);

  std::lock_guard<std::mutex> lock(state_->mu);
  HListenSocket socket = state_->next_listen++;
  state_->listens[socket] = State::Listen{callback, bound};
  State::Command command{State::Command::kAddListenHost};
  command.listen = socket;
  command.host = host;
  state_->Push(command);
  return socket;
}

bool Sockets::GetListenSocketAddress(HListenSocket socket, IPAddr* address) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->listens.find(socket);
  if (it == state_->listens.end() || address == nullptr) return false;
  address->SetIPv4(ntohl(it->second.bound.host), it->second.bound.port);
  return true;
}

HConnection Sockets::ConnectByIPAddress(const IPAddr& remote, StatusChangedCallback callback, const IPAddr* local) {
  if (!remote.IsIPv4()) return kInvalidConnection;  // ENet speaks IPv4 only
  ENetAddress from{};
  if (local != nullptr) {
    if (!local->IsIPv4()) return kInvalidConnection;
    from.host = htonl(local->GetIPv4());
    from.port = local->port;
  }
  ENetHost* host = enet_host_create(local != nullptr ? &from : nullptr, 1, kChannels, 0, 0);
  if (host == nullptr) return kInvalidConnection;
  host->maximumPacketSize = kMaxMessageSize;
  host->intercept = InterceptClient;

  std::lock_guard<std::mutex> lock(state_->mu);
  HConnection conn = state_->next_connection++;
  State::Conn& c = state_->conns[conn];
  c.callback = callback;
  state_->Notify(conn, c, ConnectionState_Connecting, 0, "");
  State::Command command{State::Command::kAddClientHost};
  command.conn = conn;
  command.host = host;
  command.address.host = htonl(remote.GetIPv4());
  command.address.port = remote.port;
  command.connect_timeout_ms = g_connect_timeout_ms.load();
  command.idle_timeout_ms = g_idle_timeout_ms.load();
  state_->Push(command);
  return conn;
}

Result Sockets::AcceptConnection(HConnection conn) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->conns.find(conn);
  if (it == state_->conns.end()) return Result_InvalidParam;
  State::Conn& c = it->second;
  if (c.listen == kInvalidListenSocket || c.state != ConnectionState_Connecting) return Result_InvalidState;
  state_->Notify(conn, c, ConnectionState_Connected, 0, "");
  State::Command command{State::Command::kAccept};
  command.conn = conn;
  state_->Push(command);
  return Result_OK;
}

bool Sockets::CloseConnection(HConnection conn, int reason, const char* debug, bool linger) {
  (void)debug;  // the wire carries only the reason code
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->conns.find(conn) == state_->conns.end()) return false;
  state_->DropConnection(conn);
  State::Command command{State::Command::kClose};
  command.conn = conn;
  command.close_data = static_cast<uint32_t>(reason) + 1;
  command.linger = linger;
  state_->Push(command);
  return true;
}

bool Sockets::CloseListenSocket(HListenSocket socket) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->listens.erase(socket) == 0) return false;
  std::vector<HConnection> through;
  for (auto& [conn, c] : state_->conns) {
    if (c.listen == socket) through.push_back(conn);
  }
  for (HConnection conn : through) state_->DropConnection(conn);
  State::Command command{State::Command::kCloseListen};
  command.listen = socket;
  state_->Push(command);
  return true;
}

HPollGroup Sockets::CreatePollGroup() {
  std::lock_guard<std::mutex> lock(state_->mu);
  HPollGroup group = state_->next_group++;
  state_->groups[group];
  return group;
}

bool Sockets::DestroyPollGroup(HPollGroup group) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->groups.find(group);
  if (it == state_->groups.end()) return false;
  for (auto& m : it->second) {
    auto c = state_->conns.find(m->connection());
    if (c != state_->conns.end()) c->second.inbox.push_back(std::move(m));
  }
  for (auto& [conn, c] : state_->conns) {
    if (c.group == group) c.group = kInvalidPollGroup;
  }
  state_->groups.erase(it);
  return true;
}

bool Sockets::SetConnectionPollGroup(HConnection conn, HPollGroup group) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->conns.find(conn);
  if (it == state_->conns.end()) return false;
  if (group != kInvalidPollGroup && state_->groups.find(group) == state_->groups.end()) return false;
  State::Conn& c = it->second;
  std::deque<MessagePtr> waiting;
  if (c.group != kInvalidPollGroup) {
    waiting = State::TakeMessagesOf(state_->groups[c.group], conn, SIZE_MAX);
  } else {
    waiting.swap(c.inbox);
  }
  c.group = group;
  auto& destination = group != kInvalidPollGroup ? state_->groups[group] : c.inbox;
  for (auto& m : waiting) destination.push_back(std::move(m));
  return true;
}

Result Sockets::SendMessageToConnection(HConnection conn, const void* data, uint32_t size, int send_flags) {
  if (conn == kInvalidConnection || (data == nullptr && size > 0)) return Result_InvalidParam;
  if (size > kMaxMessageSize) return Result_LimitExceeded;
  bool reliable = (send_flags & kSendReliable) != 0;
  ENetPacket* packet = enet_packet_create(data, size, reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNSEQUENCED);
  if (packet == nullptr) return Result_Fail;

  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->conns.find(conn);
  Result result = Result_OK;
  if (it == state_->conns.end()) {
    result = Result_InvalidParam;
  } else if (it->second.state != ConnectionState_Connecting && it->second.state != ConnectionState_Connected) {
    result = Result_InvalidState;
  }
  if (result == Result_OK && !ChargePacket(it->second.queue.get(), packet)) result = Result_LimitExceeded;
  if (result != Result_OK) {
    enet_packet_destroy(packet);
    return result;
  }
  State::Command command{State::Command::kSend};
  command.conn = conn;
  command.packet = packet;
  command.reliable = reliable;
  state_->Push(command);
  return Result_OK;
}

int Sockets::ReceiveMessagesOnPollGroup(HPollGroup group, MessagePtr* out, int max_messages) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->groups.find(group);
  if (it == state_->groups.end()) return -1;
  if (out == nullptr || max_messages <= 0) return 0;
  int n = 0;
  while (n < max_messages && !it->second.empty()) {
    out[n++] = std::move(it->second.front());
    it->second.pop_front();
  }
  return n;
}

int Sockets::ReceiveMessagesOnConnection(HConnection conn, MessagePtr* out, int max_messages) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->conns.find(conn);
  if (it == state_->conns.end()) return -1;
  if (out == nullptr || max_messages <= 0) return 0;
  State::Conn& c = it->second;
  int n = 0;
  if (c.group != kInvalidPollGroup) {
    for (auto& m : State::TakeMessagesOf(state_->groups[c.group], conn, static_cast<size_t>(max_messages))) {
      out[n++] = std::move(m);
    }
    return n;
  }
  while (n < max_messages && !c.inbox.empty()) {
    out[n++] = std::move(c.inbox.front());
    c.inbox.pop_front();
  }
  return n;
}

void Sockets::RunCallbacks() {
  std::vector<State::Notice> batch;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    batch.swap(state_->notices);
  }
  for (auto& notice : batch) {
    {
      // A connection the program has closed meanwhile gets no more notices.
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->conns.find(notice.info.conn) == state_->conns.end()) continue;
    }
    if (notice.callback != nullptr) notice.callback(&notice.info);
  }
}

}  // namespace net
