// The message layer on ENet.
//
// Three kinds of record, each under its own lock:
// - the callers' view (connections with their state and waiting messages, poll
//   groups, listen sockets, pending notices), under view_mu; receive calls and
//   RunCallbacks take only this lock;
// - a Host per ENet host, under its own mutex: the ENet host, its peers and the
//   Links (one per connection) that use it. Whoever holds the mutex may call ENet
//   on that host;
// - a directory from handles to Links, split into shards, for the send path.
//
// Sends combine: a sender appends its packet to the host's queue, then tries the
// host's mutex; whoever holds it hands everything queued to ENet, flushes, lets go
// and looks at the queue again, so no packet is stranded and no sender waits for
// another's system call. Past a few such sends between two passes of the service
// thread, a sender leaves its packet queued and wakes that thread instead, which
// packs a burst into few datagrams; a sender that finds a batch queued before that
// thread comes sends the batch itself. The service thread waits in epoll on every
// host's socket and an eventfd, with a time-out at the next duty of any host (a
// resend, a ping, one of our own connect or idle time-outs); it receives, reports
// back through the view and queues notices, which RunCallbacks delivers on the
// caller's thread.
//
// Robustness is kept where the work is: a send is charged against its
// connection's byte bound before it is queued, and the bytes come back in the
// packet's free callback, on whichever thread frees it. Whoever services a host
// (the service thread, under the host's mutex) also runs its intercept, which
// notes every peer heard from and every reliable message over the size limit;
// right after the service it stamps those peers' last datagram, closes the
// oversized senders, and caps every reliable resend interval.
//
// Lock order: a Host's mutex, then view_mu, then a directory shard or a host's
// queue lock. No lock that a sender waits for is held over a system call: senders
// only ever try a Host's mutex.
#include "net/net.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <enet/time.h>
#include <sys/epoll.h>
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
#include <memory>
#include <mutex>
#include <new>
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
constexpr enet_uint32 kLongestWaitMs = 1000;    // the service thread's longest sleep, whatever the duties
constexpr int kSendRounds = 4;                  // drains a sender makes before the service thread takes over
// Sends per host that flush on the sender's own thread between two service
// passes; later ones are left to the service thread, which packs a burst into a
// few datagrams. Sixty-four: a full server's states for one tick (sixteen rooms
// of four) all go from their own threads, so the service thread is woken only by
// what arrives and by its timers, not once per room and tick.
constexpr int kDirectSends = 64;
constexpr size_t kKeptQueueRoom = 256;  // entries of room a host's send queue keeps between bursts
constexpr size_t kSenderBatch = 32;  // queued packets at which a sender flushes the lot itself all the same
constexpr auto kExitCloseLimit = std::chrono::milliseconds(1000);  // longest an exiting process waits for its closes

std::atomic<uint32_t> g_connect_timeout_ms{10000};
std::atomic<uint32_t> g_idle_timeout_ms{10000};

// The bytes a malloc of n bytes really takes: glibc's chunk, its header included.
constexpr size_t MallocBlock(size_t n) { return std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }

// The commands ENet makes of a message at the MTU both ends of our connections
// use: one, or a fragment per kFragmentLength bytes. A fragmented message, even
// an unreliable one, is held until every fragment has been acknowledged.
constexpr size_t kFragmentLength = ENET_HOST_DEFAULT_MTU - sizeof(ENetProtocolHeader) - sizeof(ENetProtocolSendFragment);
constexpr size_t CommandsFor(size_t size) { return size > kFragmentLength ? (size + kFragmentLength - 1) / kFragmentLength : 1; }

// The two bounds of a connection's send queue (see kMaxQueuedBytes).
enum Bound : uint8_t { kHeldUntilAcknowledged = 0, kHeldUntilSent = 1 };

// A message on its way out: ENet's packet, what it is charged to, then its
// bytes, in one allocation. ENET_PACKET_FLAG_NO_ALLOCATE makes
// enet_packet_destroy free only the packet, that is the whole block (ENet's
// default allocator is malloc and free).
struct SendQueue;
struct QueuedPacket {
  ENetPacket packet;  // first, so that the packet's address is the record's
  SendQueue* queue;   // null until charged
  uint32_t cost;      // what holding it costs, charged to queue
  Bound bound;
};

// Holding a message of `size` bytes until ENet lets go of it: our record with
// its bytes, and ENet's record of each command it sends.
constexpr size_t QueuedCost(size_t size) {
  return MallocBlock(sizeof(QueuedPacket) + size) + CommandsFor(size) * MallocBlock(sizeof(ENetOutgoingCommand));
}

QueuedPacket* NewPacket(const void* data, size_t size, bool reliable) {
  void* block = std::malloc(sizeof(QueuedPacket) + size);
  if (block == nullptr) return nullptr;
  auto* queued = static_cast<QueuedPacket*>(block);
  ENetPacket* packet = &queued->packet;
  packet->referenceCount = 0;
  packet->flags = (reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNSEQUENCED) | ENET_PACKET_FLAG_NO_ALLOCATE;
  packet->data = reinterpret_cast<enet_uint8*>(queued + 1);
  packet->dataLength = size;
  packet->freeCallback = nullptr;
  packet->userData = nullptr;
  queued->queue = nullptr;
  queued->cost = static_cast<uint32_t>(QueuedCost(size));
  queued->bound = reliable || CommandsFor(size) > 1 ? kHeldUntilAcknowledged : kHeldUntilSent;
  if (size > 0) std::memcpy(packet->data, data, size);
  return queued;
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
// burst of loss its next try can be tens of seconds away. Run after each service
// of the peer's host: holds every sent command's time-out at kResendCeilingMs (or
// two mean round trips, on a slower link) and brings the peer's next check
// forward to match. The mean alone: ENet's variance grows with every stall and
// would lift the ceiling far above what the link needs.
enet_uint32 ResendCeiling(const ENetPeer* peer) { return std::max(kResendCeilingMs, 2 * peer->roundTripTime); }

void ClampResends(ENetPeer* peer) {
  ENetList* sent = &peer->sentReliableCommands;
  if (enet_list_empty(sent)) return;
  const enet_uint32 ceiling = ResendCeiling(peer);
  enet_uint32 next = peer->nextTimeout;
  for (ENetListIterator it = enet_list_begin(sent); it != enet_list_end(sent); it = enet_list_next(it)) {
    auto* command = reinterpret_cast<ENetOutgoingCommand*>(it);
    if (command->roundTripTimeout > ceiling) command->roundTripTimeout = ceiling;
    const enet_uint32 due = command->sentTime + command->roundTripTimeout;
    if (ENET_TIME_LESS(due, next)) next = due;
  }
  peer->nextTimeout = next;
}

constexpr enet_uint32 kHandshakeTimeoutMs = 4000;  // a listen host's handshake whose peer is silent this long is forgotten

// Brings the next resend of a handshake's answer forward to the next service,
// unless it went out less than a ceiling ago. ENet doubles the wait after it.
void AnswerAgain(ENetPeer* peer, enet_uint32 now) {
  ENetList* sent = &peer->sentReliableCommands;
  for (ENetListIterator it = enet_list_begin(sent); it != enet_list_end(sent); it = enet_list_next(it)) {
    auto* command = reinterpret_cast<ENetOutgoingCommand*>(it);
    const enet_uint32 waited = ENET_TIME_DIFFERENCE(now, command->sentTime);
    if (waited < kResendCeilingMs || command->roundTripTimeout <= waited) continue;
    command->roundTripTimeout = waited;
    if (ENET_TIME_LESS(now, peer->nextTimeout)) peer->nextTimeout = now;
  }
}

// What one command ENet keeps for a peer costs: its record, its packet and the
// packet's bytes, and for a fragmented message the map of fragments arrived.
size_t IncomingCost(const ENetIncomingCommand& command) {
  size_t cost = MallocBlock(sizeof(ENetIncomingCommand));
  if (command.packet != nullptr) {
    cost += MallocBlock(sizeof(ENetPacket));
    if (command.packet->dataLength > 0) cost += MallocBlock(command.packet->dataLength);
  }
  if (command.fragments != nullptr) cost += MallocBlock((command.fragmentCount + 31) / 32 * sizeof(enet_uint32));
  return cost;
}

// What a peer's messages that ENet cannot deliver yet cost: incomplete ones, and
// those waiting behind a lost reliable one. Run once every event of a service has
// been taken, when nothing deliverable is left. Stops counting past kMaxHeldBytes.
size_t HeldBytes(ENetPeer* peer) {
  size_t held = 0;
  for (ENetChannel* channel = peer->channels; channel < &peer->channels[peer->channelCount]; ++channel) {
    for (ENetList* list : {&channel->incomingReliableCommands, &channel->incomingUnreliableCommands}) {
      for (ENetListIterator it = enet_list_begin(list); it != enet_list_end(list); it = enet_list_next(it)) {
        held += IncomingCost(*reinterpret_cast<const ENetIncomingCommand*>(it));
        if (held > kMaxHeldBytes) return held;
      }
    }
  }
  return held;
}

// Whether a connection whose handshake has just ended on a listen host stays:
// the connections already open from its address (ours: their peer carries a
// link) must number fewer than kMaxConnectionsPerAddress.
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

// What one connection's messages cost while queued or held by ENet, per bound.
// The connection holds one reference and each of its packets another: a packet
// may outlive its connection (a lingering close, a queue dropped with its host)
// and gives its cost back when it is freed (acknowledged, sent unreliably, or
// dropped), on whichever thread frees it.
struct SendQueue {
  std::atomic<size_t> bytes[2] = {0, 0};  // by Bound
  std::atomic<uint32_t> refs{1};
};

void Unref(SendQueue* queue) {
  if (queue->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete queue;
}

void ReturnCharge(ENetPacket* packet) {
  auto* queued = reinterpret_cast<QueuedPacket*>(packet);
  queued->queue->bytes[queued->bound].fetch_sub(queued->cost, std::memory_order_relaxed);
  Unref(queued->queue);
}

// Charges the packet to its bound in queue if it fits within kMaxQueuedBytes;
// false leaves both untouched.
bool ChargePacket(SendQueue* queue, QueuedPacket* queued) {
  std::atomic<size_t>& bytes = queue->bytes[queued->bound];
  size_t held = bytes.load(std::memory_order_relaxed);
  do {
    if (held + queued->cost > kMaxQueuedBytes) return false;
  } while (!bytes.compare_exchange_weak(held, held + queued->cost, std::memory_order_relaxed));
  queue->refs.fetch_add(1, std::memory_order_relaxed);
  queued->queue = queue;
  queued->packet.freeCallback = ReturnCharge;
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
// of a host, for the holder of the host's mutex to take right after it; only
// that thread runs the host's intercept.
//  - Heard: every peer a datagram came from. The idle time-out counts from the
//    last one: ENet's lastReceiveTime moves only on acknowledgements.
//  - Oversized: a reliable message over kMaxMessageSize cannot be dropped. ENet
//    refuses its fragments without acknowledging them, so the sender would resend
//    them for ever and everything after them on the reliable channel would wait;
//    its connection is closed instead.
//  - Handshakes heard: a listen host's handshake under way whose peer has
//    written again, to the slot our answer gave it (so it has the answer) or
//    with its connect request once more (so it has not).
struct PeerNote {
  ENetPeer* peer;
  HConnection conn;
};
struct HandshakeNote {
  ENetPeer* peer;
  bool answered;  // the peer has our answer
};
thread_local std::vector<PeerNote> t_heard;
thread_local std::vector<PeerNote> t_oversized;
thread_local std::vector<HandshakeNote> t_handshakes;

template <class T>
T ReadNet(const enet_uint8* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Notes the peer of the datagram ENet is about to handle, when it is one of our
// connections, as heard; walks its commands as ENet does and notes the peer as
// oversized when one is a reliable fragment of a message over the limit.
// Returns 1 (ENet skips the datagram) then. connection_of reads the handle of the
// connection a peer carries.
int NoteDatagram(ENetHost* host, HConnection (*connection_of)(const ENetPeer*)) {
  const enet_uint8* data = host->receivedData;
  const size_t length = host->receivedDataLength;
  if (length < sizeof(enet_uint16)) return 0;
  const enet_uint16 header = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(data));
  const enet_uint16 peer_id = header & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
  if (peer_id >= host->peerCount || (header & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0) return 0;
  ENetPeer* peer = &host->peers[peer_id];
  const enet_uint8 session = (header & ENET_PROTOCOL_HEADER_SESSION_MASK) >> ENET_PROTOCOL_HEADER_SESSION_SHIFT;
  // What ENet checks before it takes a datagram as its peer's.
  if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE ||
      peer->address.host != host->receivedAddress.host || peer->address.port != host->receivedAddress.port ||
      (peer->outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID && session != peer->incomingSessionID)) {
    return 0;
  }
  if (peer->data == nullptr) {
    if (peer->state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) t_handshakes.push_back(HandshakeNote{peer, true});
    return 0;
  }
  const HConnection conn = connection_of(peer);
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

// A connect request (a datagram for no peer yet) from the address and port of a
// handshake under way on a listen host, for the connection that handshake is
// for: its peer has not had our answer. ENet itself ignores it.
void NoteRepeatedConnect(ENetHost* host) {
  const enet_uint8* data = host->receivedData;
  const size_t length = host->receivedDataLength;
  if (length < sizeof(enet_uint16)) return;
  const enet_uint16 header = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(data));
  const enet_uint16 peer_id = header & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
  if (peer_id != ENET_PROTOCOL_MAXIMUM_PEER_ID || (header & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0) return;
  const size_t at = (header & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? sizeof(ENetProtocolHeader) : sizeof(enet_uint16);
  if (at + sizeof(ENetProtocolConnect) > length || (data[at] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT) {
    return;
  }
  const enet_uint32 connect_id = ReadNet<enet_uint32>(data + at + offsetof(ENetProtocolConnect, connectID));
  for (ENetPeer* peer = host->peers; peer < &host->peers[host->peerCount]; ++peer) {
    if (peer->state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT && peer->connectID == connect_id &&
        peer->address.host == host->receivedAddress.host && peer->address.port == host->receivedAddress.port) {
      t_handshakes.push_back(HandshakeNote{peer, false});
      return;
    }
  }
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

// The service thread copies what arrives into a message and frees ENet's packet at
// once: the allocations ENet makes stay on the thread that makes them.
Message* Message::Make(HConnection connection, const void* data, uint32_t size) {
  void* block = ::operator new(sizeof(Message) + size, std::nothrow);
  if (block == nullptr) return nullptr;
  auto* message = ::new (block) Message(connection, size);
  if (size > 0) std::memcpy(static_cast<unsigned char*>(block) + sizeof(Message), data, size);
  return message;
}

MessagePtr Message::MakeForTesting(HConnection connection, const void* data, uint32_t size) {
  return MessagePtr(Make(connection, data, size));
}

// ---------------------------------------------------------------- internals

struct Sockets::State {
  struct Host;

  // One connection as the send path and ENet see it.
  struct Link {
    HConnection conn = kInvalidConnection;
    std::shared_ptr<Host> host;     // set at creation, never changed
    std::atomic<bool> ended{false};  // closed by the peer or timed out: sends are refused
    SendQueueRef queue;              // its bytes queued or still in ENet's hands

    // Under host->mu.
    enum class Net { kConnecting, kLive, kDead };
    ENetPeer* peer = nullptr;  // null once ENet has let go of it
    Net net = Net::kConnecting;
    bool ready = false;    // client: connected; server: accepted
    bool closing = false;  // closed by the program; kept until ENet is done with it
    uint32_t close_data = 0;
    enet_uint32 since = 0;  // start of connecting, or of being live
    enet_uint32 last_heard = 0;  // when a datagram from the peer last came (NoteDatagram)
    uint32_t connect_timeout_ms = 0;
    uint32_t idle_timeout_ms = 0;
    std::vector<ENetPacket*> pending;  // reliable messages waiting for ready

    ~Link() {
      for (ENetPacket* p : pending) enet_packet_destroy(p);
    }
  };

  struct Outgoing {
    std::shared_ptr<Link> link;
    ENetPacket* packet;
    bool reliable;
  };

  // A connect request a listen host has answered and whose peer has not yet
  // acknowledged the answer (ENet's ACKNOWLEDGING_CONNECT); connect_id tells one
  // handshake in a slot from the next.
  struct Handshake {
    bool open = false;
    bool answered = false;  // the peer has written to the slot our answer gave it
    enet_uint32 connect_id = 0;
    enet_uint32 heard = 0;  // the connect request, or the peer's latest datagram since
  };

  // One ENet host: a listen socket's, or a client connection's own.
  struct Host {
    HListenSocket listen = kInvalidListenSocket;  // 0 for a client's own host

    std::mutex queue_mu;
    std::vector<Outgoing> queue;  // sends waiting for the host's mutex

    std::mutex mu;
    // Under mu.
    ENetHost* enet = nullptr;  // null once destroyed
    std::unordered_map<HConnection, std::shared_ptr<Link>> links;  // connections still using it
    bool closing = false;        // listen socket closed: destroyed once its links are gone
    std::vector<Outgoing> draining;
    std::vector<MessagePtr> arrivals;
    std::vector<ENetPeer*> sent_reliable;  // peers given reliable messages since the last flush
    std::vector<Handshake> handshakes;     // a listen host's, by peer slot

    std::atomic<int> waiting{0};      // threads blocked on mu: senders leave their packets to them
    std::atomic<bool> dead{false};    // to be destroyed by the service thread
    std::atomic<bool> kicked{false};  // the service thread should make a pass
    std::atomic<int> direct_left{0};  // sends that may still flush on their own thread before the next pass
    std::atomic<enet_uint32> next_duty{0};  // the earliest time a pass has work without a datagram

    // The service thread's own.
    bool registered = false;  // in the epoll set
    bool readable = false;

    bool QueueEmpty() {
      std::lock_guard<std::mutex> lock(queue_mu);
      return queue.empty();
    }
  };

  // The callers' view, under view_mu.
  struct Conn {
    std::shared_ptr<Link> link;
    HListenSocket listen = kInvalidListenSocket;  // the socket it came through; 0 on a client
    StatusChangedCallback callback = nullptr;
    ConnectionState state = ConnectionState_None;
    int end_reason = 0;
    std::string end_debug;
    HPollGroup group = kInvalidPollGroup;
    std::deque<MessagePtr> inbox;  // its messages while it is in no poll group
  };
  struct Listen {
    StatusChangedCallback callback = nullptr;
    ENetAddress bound{};
    std::shared_ptr<Host> host;
  };
  struct Notice {
    StatusChangedCallback callback;
    StatusChangedInfo info;
  };

  // The send path's way from a handle to its Link: present from creation until the
  // program closes the connection.
  struct Directory {
    static constexpr size_t kShards = 64;
    struct Shard {
      std::mutex mu;
      std::unordered_map<HConnection, std::shared_ptr<Link>> links;
    };
    Shard shards[kShards];

    Shard& Of(HConnection conn) { return shards[conn % kShards]; }
    std::shared_ptr<Link> Find(HConnection conn) {
      Shard& s = Of(conn);
      std::lock_guard<std::mutex> lock(s.mu);
      auto it = s.links.find(conn);
      return it == s.links.end() ? nullptr : it->second;
    }
    void Add(const std::shared_ptr<Link>& link) {
      Shard& s = Of(link->conn);
      std::lock_guard<std::mutex> lock(s.mu);
      s.links[link->conn] = link;
    }
    void Remove(HConnection conn) {
      Shard& s = Of(conn);
      std::lock_guard<std::mutex> lock(s.mu);
      s.links.erase(conn);
    }
  };

  std::mutex view_mu;
  std::unordered_map<HConnection, Conn> conns;
  std::unordered_map<HListenSocket, Listen> listens;
  std::unordered_map<HPollGroup, std::deque<MessagePtr>> groups;
  std::vector<Notice> notices;
  HListenSocket next_listen = 1;
  HPollGroup next_group = 1;

  std::atomic<HConnection> next_connection{1};
  Directory directory;

  // Hosts waiting to join the service thread, and the exit-time wait.
  std::mutex command_mu;
  std::vector<std::shared_ptr<Host>> added;
  bool awaiting_closes = false;  // the process is exiting and waits on closes_done
  bool closes_finished = false;
  std::condition_variable closes_done;

  int wake_fd = -1;
  int epoll_fd = -1;
  std::atomic<bool> wake_pending{false};      // wake_fd has been written and not yet read
  std::atomic<enet_uint32> planned_wake{0};  // when the service thread means to wake by itself

  // The service thread's own.
  std::vector<std::shared_ptr<Host>> hosts;

  void Wake();
  void Kick(Host& h);
  void AddHost(std::shared_ptr<Host> h);

  // Any thread. Sends what is queued on h if its mutex is free; see the file comment.
  void Pump(Host& h);
  // Any thread but a sender: waits for h.mu. Senders yield to such a thread, so it
  // is never starved by a stream of sends; it must drain the queue once it holds mu.
  static void Lock(Host& h);
  // Any thread holding h.mu: lets go of it, then sends what was queued meanwhile.
  void Unlock(Host& h);

  // With h.mu held.
  void DrainLocked(Host& h);
  void SendLocked(Host& h, Link& link, ENetPacket* packet, bool reliable);
  void Transmit(Host& h, Link& link, ENetPacket* packet, bool reliable);
  void FlushLocked(Host& h);
  void Close(Host& h, Link& link, uint32_t close_data, bool linger);
  void Cleanup(Host& h, Link& link);
  void Dead(Host& h, Link& link, ConnectionState state, int reason, const char* debug);
  void HandleConnect(const std::shared_ptr<Host>& host, ENetPeer* peer);
  void HandleEvent(const std::shared_ptr<Host>& host, ENetEvent& event);
  void CheckTimeouts(Host& h, enet_uint32 now);
  void TakeNotes(Host& h);
  static HConnection ConnectionOf(const ENetPeer* peer);
  static int InterceptListen(ENetHost* host, ENetEvent* event);
  static int InterceptClient(ENetHost* host, ENetEvent* event);
  void CloseNoted(Host& h, const std::vector<PeerNote>& noted, const char* debug);
  void ServePeers(Host& h, enet_uint32 now);
  static Handshake& HandshakeOf(Host& h, const ENetPeer* peer, enet_uint32 now);
  enet_uint32 NextDuty(Host& h, enet_uint32 now);
  void DeliverArrivals(Host& h);

  // Send path, without locks.
  Result Prepare(HConnection conn, const void* data, uint32_t size, int send_flags, Outgoing* out);
  void Enqueue(std::shared_ptr<Host> host, Outgoing* first, size_t count);
  static thread_local std::vector<Outgoing> t_batch;  // SendMessages' packets of one host

  // With view_mu held.
  void Notify(HConnection conn, Conn& c, ConnectionState state, int reason, const char* debug);
  static std::deque<MessagePtr> TakeMessagesOf(std::deque<MessagePtr>& queue, HConnection conn, size_t limit);
  void DropConnection(HConnection conn);

  // Caller side, without locks: waits at most limit until every connection the
  // program has closed is done on the wire (queued messages delivered, disconnect
  // acknowledged).
  void AwaitCloses(std::chrono::milliseconds limit);

  // Service thread.
  void Run();
  void Pass(const std::shared_ptr<Host>& host);
  void Sweep();
  int WaitMs(enet_uint32 now);
  void ReportCloses();
};

thread_local std::vector<Sockets::State::Outgoing> Sockets::State::t_batch;

HConnection Sockets::State::ConnectionOf(const ENetPeer* peer) { return static_cast<const Link*>(peer->data)->conn; }

// ENet's intercepts: run on every datagram a host receives, before ENet handles
// it, by the thread that services the host.
int Sockets::State::InterceptListen(ENetHost* host, ENetEvent* /*event*/) {
  if (NoteDatagram(host, ConnectionOf) != 0) return 1;
  NoteRepeatedConnect(host);
  return WidenForConnect(host);
}
int Sockets::State::InterceptClient(ENetHost* host, ENetEvent* /*event*/) { return NoteDatagram(host, ConnectionOf); }

void Sockets::State::Wake() {
  if (!wake_pending.exchange(true)) {
    uint64_t one = 1;
    ssize_t written = write(wake_fd, &one, sizeof one);
    (void)written;  // a full counter still wakes the thread
  }
}

// A host already kicked needs no second wake: whoever kicked it wakes the thread
// after setting the flag, and the thread clears the flag only when it passes the host.
void Sockets::State::Kick(Host& h) {
  if (!h.kicked.exchange(true)) Wake();
}

void Sockets::State::AddHost(std::shared_ptr<Host> h) {
  {
    std::lock_guard<std::mutex> lock(command_mu);
    added.push_back(std::move(h));
  }
  Wake();
}

void Sockets::State::Pump(Host& h) {
  for (int round = 0; round < kSendRounds; ++round) {
    // The holder, or the thread waiting to hold, sends it: both look at the queue.
    if (h.waiting.load() > 0 || !h.mu.try_lock()) return;
    DrainLocked(h);
    FlushLocked(h);
    h.mu.unlock();
    if (h.QueueEmpty()) return;
  }
  Kick(h);  // sends keep coming: the service thread carries on
}

void Sockets::State::Lock(Host& h) {
  h.waiting.fetch_add(1);
  h.mu.lock();
  h.waiting.fetch_sub(1);
}

void Sockets::State::Unlock(Host& h) {
  h.mu.unlock();
  if (!h.QueueEmpty()) Pump(h);
}

void Sockets::State::DrainLocked(Host& h) {
  {
    std::lock_guard<std::mutex> lock(h.queue_mu);
    if (h.queue.empty()) return;
    h.queue.swap(h.draining);
  }
  for (Outgoing& o : h.draining) SendLocked(h, *o.link, o.packet, o.reliable);
  h.draining.clear();
  // A burst's worth of room is given back rather than kept for the next one.
  if (h.draining.capacity() > kKeptQueueRoom) std::vector<Outgoing>().swap(h.draining);
}

// A send the program queued: on the wire when the connection is up, kept when it
// is reliable and the connection is still coming up, else dropped.
void Sockets::State::SendLocked(Host& h, Link& link, ENetPacket* packet, bool reliable) {
  if (h.enet == nullptr || link.peer == nullptr || link.closing) {
    enet_packet_destroy(packet);
  } else if (link.ready && link.net == Link::Net::kLive) {
    Transmit(h, link, packet, reliable);
  } else if (reliable) {
    link.pending.push_back(packet);
  } else {
    enet_packet_destroy(packet);
  }
}

void Sockets::State::Transmit(Host& h, Link& link, ENetPacket* packet, bool reliable) {
  if (enet_peer_send(link.peer, reliable ? kReliableChannel : kUnreliableChannel, packet) < 0) {
    if (packet->referenceCount == 0) enet_packet_destroy(packet);
  } else if (reliable) {
    h.sent_reliable.push_back(link.peer);
  }
}

// Puts everything queued in ENet on the wire. A reliable message may set a resend
// earlier than the service thread means to wake; then it is woken. One whose
// first resend ENet has set beyond the ceiling (a round trip that has varied a
// lot) is brought back to it here, cheaply: the service pass clamps the rest.
void Sockets::State::FlushLocked(Host& h) {
  if (h.enet == nullptr) return;
  enet_host_flush(h.enet);
  if (h.sent_reliable.empty()) return;
  enet_uint32 duty = h.next_duty.load();
  for (ENetPeer* peer : h.sent_reliable) {
    if (enet_list_empty(&peer->sentReliableCommands)) continue;
    if (ENET_TIME_LESS(h.enet->serviceTime + ResendCeiling(peer), peer->nextTimeout)) ClampResends(peer);
    if (ENET_TIME_LESS(peer->nextTimeout, duty)) duty = peer->nextTimeout;
  }
  h.sent_reliable.clear();
  if (duty != h.next_duty.load()) {
    h.next_duty.store(duty);
    if (ENET_TIME_LESS(duty, planned_wake.load())) Kick(h);
  }
}

void Sockets::State::Notify(HConnection conn, Conn& c, ConnectionState state, int reason, const char* debug) {
  ConnectionState old_state = c.state;
  c.state = state;
  c.end_reason = reason;
  c.end_debug = debug;
  notices.push_back(Notice{c.callback, StatusChangedInfo{conn, ConnectionInfo{state, reason, debug}, old_state}});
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

// A program's close. With linger, reliable messages still waiting for the
// connection to come up leave first; ENet's disconnect-later drains the rest.
void Sockets::State::Close(Host& h, Link& link, uint32_t close_data, bool linger) {
  if (link.peer == nullptr) {
    Cleanup(h, link);
    return;
  }
  link.closing = true;
  link.close_data = close_data;
  if (linger && link.net == Link::Net::kConnecting && !link.pending.empty()) return;  // finished on connect
  if (linger && link.net == Link::Net::kLive) {
    for (ENetPacket* p : link.pending) Transmit(h, link, p, true);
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
    Cleanup(h, link);
  }
}

// The link is done with: the program has closed it and ENet has let go of it.
void Sockets::State::Cleanup(Host& h, Link& link) {
  for (ENetPacket* p : link.pending) enet_packet_destroy(p);
  link.pending.clear();
  if (h.listen == kInvalidListenSocket || (h.closing && h.links.size() <= 1)) {
    h.dead.store(true);
    Kick(h);
  }
  const HConnection conn = link.conn;
  h.links.erase(conn);  // may free link
}

// ENet is done with the peer. A link the program has closed just goes; an open
// one reports its end and waits for the program's close.
void Sockets::State::Dead(Host& h, Link& link, ConnectionState state, int reason, const char* debug) {
  link.peer->data = nullptr;  // ENet reuses the slot for a later connection
  link.peer = nullptr;
  link.net = Link::Net::kDead;
  for (ENetPacket* p : link.pending) enet_packet_destroy(p);
  link.pending.clear();
  if (link.closing) {
    Cleanup(h, link);
    return;
  }
  link.ended.store(true);
  std::lock_guard<std::mutex> lock(view_mu);
  auto it = conns.find(link.conn);
  if (it == conns.end()) return;
  ConnectionState now = it->second.state;
  if (now == ConnectionState_Connecting || now == ConnectionState_Connected) Notify(link.conn, it->second, state, reason, debug);
}

// A connect request accepted by ENet on a listen host: a new connection, Connecting
// until the program accepts it.
void Sockets::State::HandleConnect(const std::shared_ptr<Host>& host, ENetPeer* peer) {
  Host& h = *host;
  if (h.closing || !WithinAddressCap(h.enet, peer)) {
    enet_peer_disconnect_now(peer, kRefusalData);
    return;
  }
  auto link = std::make_shared<Link>();
  link->conn = next_connection.fetch_add(1);
  link->host = host;
  link->peer = peer;
  link->net = Link::Net::kLive;
  link->since = enet_time_get();
  link->last_heard = link->since;
  link->idle_timeout_ms = g_idle_timeout_ms.load();
  {
    std::lock_guard<std::mutex> lock(view_mu);
    auto listen = listens.find(h.listen);
    if (listen == listens.end()) {
      enet_peer_disconnect_now(peer, kRefusalData);
      return;
    }
    directory.Add(link);
    Conn& c = conns[link->conn];
    c.link = link;
    c.listen = h.listen;
    c.callback = listen->second.callback;
    Notify(link->conn, c, ConnectionState_Connecting, 0, "");
  }
  peer->data = link.get();
  ConfigurePeer(peer);
  h.links.emplace(link->conn, link);
}

void Sockets::State::HandleEvent(const std::shared_ptr<Host>& host, ENetEvent& event) {
  Host& h = *host;
  Link* link = static_cast<Link*>(event.peer->data);
  switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT: {
      if (h.listen != kInvalidListenSocket) {
        HandleConnect(host, event.peer);
        return;
      }
      if (link == nullptr) return;
      link->net = Link::Net::kLive;
      link->since = enet_time_get();
      link->last_heard = link->since;
      ConfigurePeer(event.peer);
      if (!link->closing) link->ready = true;
      for (ENetPacket* p : link->pending) Transmit(h, *link, p, true);
      link->pending.clear();
      if (link->closing) {
        enet_peer_disconnect_later(link->peer, link->close_data);
        return;
      }
      std::lock_guard<std::mutex> lock(view_mu);
      auto c = conns.find(link->conn);
      if (c != conns.end() && c->second.state == ConnectionState_Connecting) {
        Notify(link->conn, c->second, ConnectionState_Connected, 0, "");
      }
      return;
    }
    case ENET_EVENT_TYPE_RECEIVE: {
      if (link != nullptr && !link->closing && event.packet->dataLength <= kMaxMessageSize) {
        MessagePtr message(Message::Make(link->conn, event.packet->data, static_cast<uint32_t>(event.packet->dataLength)));
        if (message != nullptr) h.arrivals.push_back(std::move(message));
      }
      enet_packet_destroy(event.packet);
      return;
    }
    case ENET_EVENT_TYPE_DISCONNECT: {
      if (link == nullptr) return;
      if (event.data == 0) {
        Dead(h, *link, ConnectionState_ProblemDetectedLocally, 0, "Timed out");
      } else {
        Dead(h, *link, ConnectionState_ClosedByPeer, static_cast<int>(event.data - 1), "Closed by peer");
      }
      return;
    }
    case ENET_EVENT_TYPE_NONE:
      return;
  }
}

// Hands what a pass received to the view, under one lock.
void Sockets::State::DeliverArrivals(Host& h) {
  if (h.arrivals.empty()) return;
  std::lock_guard<std::mutex> lock(view_mu);
  for (MessagePtr& message : h.arrivals) {
    auto it = conns.find(message->connection());
    if (it == conns.end()) continue;  // closed meanwhile: freed below
    if (it->second.group != kInvalidPollGroup) {
      groups[it->second.group].push_back(std::move(message));
    } else {
      it->second.inbox.push_back(std::move(message));
    }
  }
  h.arrivals.clear();
}

// The connect time-out, and the idle time-out of a live connection: nothing at
// all heard from the peer for that long. ENet's own are out of reach once live
// (ConfigurePeer); while connecting it may give up as well, never earlier.
void Sockets::State::CheckTimeouts(Host& h, enet_uint32 now) {
  std::vector<Link*> expired;
  for (auto& [conn, link] : h.links) {
    if (link->peer == nullptr) continue;
    if (link->net == Link::Net::kConnecting) {
      if (ENET_TIME_DIFFERENCE(now, link->since) >= link->connect_timeout_ms) expired.push_back(link.get());
    } else if (link->net == Link::Net::kLive) {
      enet_uint32 last = link->last_heard;
      if (ENET_TIME_LESS(last, link->since)) last = link->since;
      if (ENET_TIME_DIFFERENCE(now, last) >= link->idle_timeout_ms) expired.push_back(link.get());
    }
  }
  for (Link* link : expired) {
    enet_peer_reset(link->peer);
    Dead(h, *link, ConnectionState_ProblemDetectedLocally, 0, "Timed out");
  }
}

// After a service of the host: stamps the connections heard from and closes, with
// a local reason, those whose peers sent a reliable message over the limit
// (NoteDatagram). A note whose peer no longer carries its connection is stale.
void Sockets::State::TakeNotes(Host& h) {
  const enet_uint32 now = enet_time_get();
  std::vector<PeerNote> overfull;
  for (const PeerNote& heard : t_heard) {
    auto it = h.links.find(heard.conn);
    if (it == h.links.end() || it->second->peer != heard.peer || it->second->last_heard == now) continue;
    it->second->last_heard = now;
    if (HeldBytes(heard.peer) > kMaxHeldBytes) overfull.push_back(heard);
  }
  t_heard.clear();
  CloseNoted(h, overfull, "Undelivered messages over the limit");
  std::vector<PeerNote> oversized;
  oversized.swap(t_oversized);
  CloseNoted(h, oversized, "Message over the size limit");
}

// Closes the connections of noted peers, with a local reason; a note whose peer
// no longer carries its connection is stale.
void Sockets::State::CloseNoted(Host& h, const std::vector<PeerNote>& noted, const char* debug) {
  for (const PeerNote& sender : noted) {
    auto it = h.links.find(sender.conn);
    if (it == h.links.end() || it->second->peer != sender.peer) continue;
    std::shared_ptr<Link> link = it->second;  // Dead may erase it from the host
    enet_peer_disconnect_now(sender.peer, kRefusalData);
    Dead(h, *link, ConnectionState_ProblemDetectedLocally, 0, debug);
  }
}

// Every peer of the host, after a service. A connection's resends are capped,
// as is a client's connect request. A listen host answers a connect request as
// ENet does, backing off, so that one sent from a forged address is answered a
// few times only, and forgets the handshake once its peer has been silent for
// kHandshakeTimeoutMs; a peer that repeats its request has not had the answer,
// and gets it again at once (at most once per ceiling). A peer that writes to
// the slot the answer gave it has had the answer and is only waiting for us to
// hear its acknowledgement: its handshake is served as a connection is, resent
// at the capped interval and kept until the idle time-out.
void Sockets::State::ServePeers(Host& h, enet_uint32 now) {
  ENetHost* enet = h.enet;
  for (const HandshakeNote& note : t_handshakes) {
    if (note.peer->state != ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) continue;  // ended or done meanwhile
    Handshake& handshake = HandshakeOf(h, note.peer, now);
    handshake.heard = now;
    if (note.answered) {
      handshake.answered = true;
    } else if (!handshake.answered) {
      AnswerAgain(note.peer, now);
    }
  }
  t_handshakes.clear();
  for (ENetPeer* peer = enet->peers; peer < &enet->peers[enet->peerCount]; ++peer) {
    if (peer->state == ENET_PEER_STATE_DISCONNECTED) continue;
    if (peer->state != ENET_PEER_STATE_ACKNOWLEDGING_CONNECT || h.handshakes.empty()) {
      ClampResends(peer);
      continue;
    }
    Handshake& handshake = HandshakeOf(h, peer, now);
    if (handshake.answered) ClampResends(peer);
    const uint32_t silence = handshake.answered ? g_idle_timeout_ms.load() : kHandshakeTimeoutMs;
    if (ENET_TIME_DIFFERENCE(now, handshake.heard) >= silence) {
      enet_peer_reset(peer);  // nothing is sent: the address may well be forged
      handshake.open = false;
    }
  }
}

// The record of the handshake in peer's slot, a new one when the slot's
// handshake is not the one recorded.
Sockets::State::Handshake& Sockets::State::HandshakeOf(Host& h, const ENetPeer* peer, enet_uint32 now) {
  Handshake& handshake = h.handshakes[static_cast<size_t>(peer - h.enet->peers)];
  if (!handshake.open || handshake.connect_id != peer->connectID) {
    handshake = Handshake{true, false, peer->connectID, now};
  }
  return handshake;
}

// The earliest time the host has work that no datagram will bring: a resend
// (ENet's own next check of its sent reliable commands), a ping, or one of our
// time-outs.
enet_uint32 Sockets::State::NextDuty(Host& h, enet_uint32 now) {
  enet_uint32 duty = now + kLongestWaitMs;
  auto earlier = [&duty](enet_uint32 t) {
    if (ENET_TIME_LESS(t, duty)) duty = t;
  };
  ENetHost* enet = h.enet;
  for (ENetPeer* peer = enet->peers; peer < &enet->peers[enet->peerCount]; ++peer) {
    if (peer->state == ENET_PEER_STATE_DISCONNECTED) continue;
    if (!enet_list_empty(&peer->sentReliableCommands)) {
      earlier(peer->nextTimeout);
    } else if (peer->state == ENET_PEER_STATE_CONNECTED) {
      earlier(peer->lastReceiveTime + peer->pingInterval);
    }
  }
  for (auto& [conn, link] : h.links) {
    if (link->peer == nullptr) continue;
    if (link->net == Link::Net::kConnecting) {
      earlier(link->since + link->connect_timeout_ms);
    } else if (link->net == Link::Net::kLive) {
      enet_uint32 last = link->last_heard;
      if (ENET_TIME_LESS(last, link->since)) last = link->since;
      earlier(last + link->idle_timeout_ms);
    }
  }
  return duty;
}

// One service of a host: what senders queued, what arrived, ENet's timers and ours.
void Sockets::State::Pass(const std::shared_ptr<Host>& host) {
  Host& h = *host;
  Lock(h);
  if (h.enet == nullptr) {
    Unlock(h);
    return;
  }
  DrainLocked(h);
  ENetEvent event;
  int got = enet_host_service(h.enet, &event, 0);
  while (got > 0) {
    HandleEvent(host, event);
    got = enet_host_check_events(h.enet, &event);
  }
  TakeNotes(h);
  DeliverArrivals(h);
  enet_uint32 now = enet_time_get();
  CheckTimeouts(h, now);
  ServePeers(h, now);
  FlushLocked(h);
  h.next_duty.store(NextDuty(h, now));
  h.direct_left.store(kDirectSends);
  Unlock(h);
}

// Destroys the hosts that are done with.
void Sockets::State::Sweep() {
  for (auto it = hosts.begin(); it != hosts.end();) {
    Host& h = **it;
    if (!h.dead.load()) {
      ++it;
      continue;
    }
    std::vector<Outgoing> dropped;
    std::unordered_map<HConnection, std::shared_ptr<Link>> left;
    {
      Lock(h);
      std::lock_guard<std::mutex> lock(h.mu, std::adopt_lock);  // destroyed: nothing more to send
      if (h.enet != nullptr) {
        if (h.registered) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, h.enet->socket, nullptr);
        enet_host_destroy(h.enet);
        h.enet = nullptr;
      }
      left.swap(h.links);
      std::lock_guard<std::mutex> queue_lock(h.queue_mu);
      dropped.swap(h.queue);
    }
    for (Outgoing& o : dropped) enet_packet_destroy(o.packet);
    it = hosts.erase(it);
  }
}

// Until the earliest duty of any host. A sender whose reliable message needs an
// earlier wake sees planned_wake and kicks; it is read again after being set so
// that such a message is either seen here or kicks.
int Sockets::State::WaitMs(enet_uint32 now) {
  enet_uint32 wake = now + kLongestWaitMs;
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (auto& h : hosts) {
      enet_uint32 duty = h->next_duty.load();
      if (ENET_TIME_LESS(duty, wake)) wake = duty;
    }
    planned_wake.store(wake);
  }
  if (!ENET_TIME_GREATER(wake, now)) return 1;  // a duty ENet has not cleared: no faster than each millisecond
  return static_cast<int>(ENET_TIME_DIFFERENCE(wake, now));
}

void Sockets::State::Run() {
  epoll_event ready[64];
  std::vector<std::shared_ptr<Host>> joining;
  for (;;) {
    const int timeout = hosts.empty() ? -1 : WaitMs(enet_time_get());
    const int n = epoll_wait(epoll_fd, ready, 64, timeout);
    planned_wake.store(enet_time_get());  // awake: a sender need not kick
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.ptr == nullptr) {
        // Read, then cleared, and both before the flags and commands are looked at:
        // a Wake after the read writes again, one before it is seen below.
        uint64_t count;
        ssize_t got = read(wake_fd, &count, sizeof count);
        (void)got;
        wake_pending.store(false);
      } else {
        static_cast<Host*>(ready[i].data.ptr)->readable = true;
      }
    }

    bool awaiting;
    {
      std::lock_guard<std::mutex> lock(command_mu);
      joining.swap(added);
      awaiting = awaiting_closes;
    }
    for (auto& h : joining) {
      Lock(*h);
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.ptr = h.get();
      h->registered = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, h->enet->socket, &e) == 0;
      Unlock(*h);
      h->kicked.store(true);
      hosts.push_back(std::move(h));
    }
    joining.clear();

    const enet_uint32 now = enet_time_get();
    for (size_t i = 0; i < hosts.size(); ++i) {
      std::shared_ptr<Host> h = hosts[i];
      const bool kicked = h->kicked.exchange(false);
      if (h->readable || kicked || !ENET_TIME_LESS(now, h->next_duty.load())) Pass(h);
      h->readable = false;
    }
    Sweep();
    if (awaiting) ReportCloses();
  }
}

void Sockets::State::ReportCloses() {
  for (auto& h : hosts) {
    Lock(*h);
    bool open = false;
    for (auto& [conn, link] : h->links) open = open || (link->closing && link->peer != nullptr);
    Unlock(*h);
    if (open) return;
  }
  std::lock_guard<std::mutex> lock(command_mu);
  if (!added.empty()) return;  // maybe more closes: the next pass looks again
  closes_finished = true;
  closes_done.notify_all();
}

void Sockets::State::AwaitCloses(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(command_mu);
  awaiting_closes = true;
  closes_finished = false;
  lock.unlock();
  Wake();
  lock.lock();
  closes_done.wait_for(lock, limit, [this] { return closes_finished; });
}

// ---------------------------------------------------------------- interface

namespace {
std::mutex g_init_mu;
std::atomic<Sockets*> g_sockets{nullptr};
pid_t g_owner = 0;                              // the process whose thread serves g_state
std::atomic<Sockets::State*> g_state{nullptr};  // set once, after g_owner

// The layer finishes closes on its own thread, so a process that returns from main
// right after closing would take its unsent messages and disconnects with it. This
// gives them a short, bounded time to leave. A forked child has no service thread
// and does not wait.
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
  int ep = fd < 0 ? -1 : epoll_create1(EPOLL_CLOEXEC);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = nullptr;
  if (fd < 0 || ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) != 0) {
    if (error_message) *error_message = std::string("could not create the wake-up descriptors: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    if (ep >= 0) close(ep);
    return false;
  }
  // Lives as long as the process: handles stay valid until exit.
  auto* state = new Sockets::State;
  state->wake_fd = fd;
  state->epoll_fd = ep;
  try {
    std::thread([state] { state->Run(); }).detach();
  } catch (const std::system_error& e) {
    if (error_message) *error_message = std::string("could not start the network thread: ") + e.what();
    close(fd);
    close(ep);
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
  ENetHost* enet = enet_host_create(&address, kMaxPeers, kChannels, 0, 0);
  if (enet == nullptr) return kInvalidListenSocket;
  enet->maximumPacketSize = kMaxMessageSize;
  enet->maximumWaitingData = kMaxHeldBytes;  // ENet stops taking a peer's messages at this many bytes held
  enet->duplicatePeers = kHandshakesPerAddress;
  enet->peerCount = kFirstPeers;
  enet->intercept = State::InterceptListen;
  ENetAddress bound = address;
  enet_socket_get_address(enet->socket, &bound);

  auto host = std::make_shared<State::Host>();
  host->enet = enet;
  host->handshakes.resize(kMaxPeers);
  HListenSocket socket;
  {
    std::lock_guard<std::mutex> lock(state_->view_mu);
    socket = state_->next_listen++;
    host->listen = socket;
    state_->listens[socket] = State::Listen{callback, bound, host};
  }
  state_->AddHost(std::move(host));
  return socket;
}

bool Sockets::GetListenSocketAddress(HListenSocket socket, IPAddr* address) {
  std::lock_guard<std::mutex> lock(state_->view_mu);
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
  ENetHost* enet = enet_host_create(local != nullptr ? &from : nullptr, 1, kChannels, 0, 0);
  if (enet == nullptr) return kInvalidConnection;
  enet->maximumPacketSize = kMaxMessageSize;
  enet->maximumWaitingData = kMaxHeldBytes;  // ENet stops taking a peer's messages at this many bytes held
  enet->intercept = State::InterceptClient;

  // The host is this thread's alone until it is published below.
  auto host = std::make_shared<State::Host>();
  host->enet = enet;
  auto link = std::make_shared<State::Link>();
  link->conn = state_->next_connection.fetch_add(1);
  link->host = host;
  link->since = enet_time_get();
  link->connect_timeout_ms = g_connect_timeout_ms.load();
  link->idle_timeout_ms = g_idle_timeout_ms.load();
  ENetAddress address{};
  address.host = htonl(remote.GetIPv4());
  address.port = remote.port;
  link->peer = enet_host_connect(enet, &address, kChannels, 0);
  if (link->peer != nullptr) {
    link->peer->data = link.get();
    enet_peer_timeout(link->peer, ENET_PEER_TIMEOUT_LIMIT, link->connect_timeout_ms, link->connect_timeout_ms);
  } else {
    link->net = State::Link::Net::kDead;
    link->ended.store(true);
  }
  host->links.emplace(link->conn, link);
  const HConnection conn = link->conn;
  state_->directory.Add(link);
  {
    std::lock_guard<std::mutex> lock(state_->view_mu);
    State::Conn& c = state_->conns[conn];
    c.link = link;
    c.callback = callback;
    state_->Notify(conn, c, ConnectionState_Connecting, 0, "");
    if (link->peer == nullptr) state_->Notify(conn, c, ConnectionState_ProblemDetectedLocally, 0, "Could not connect");
  }
  state_->AddHost(std::move(host));  // its first pass sends the connect request
  return conn;
}

Result Sockets::AcceptConnection(HConnection conn) {
  std::shared_ptr<State::Link> link;
  {
    std::lock_guard<std::mutex> lock(state_->view_mu);
    auto it = state_->conns.find(conn);
    if (it == state_->conns.end()) return Result_InvalidParam;
    State::Conn& c = it->second;
    if (c.listen == kInvalidListenSocket || c.state != ConnectionState_Connecting) return Result_InvalidState;
    state_->Notify(conn, c, ConnectionState_Connected, 0, "");
    link = c.link;
  }
  // Reliable messages sent before the accept leave first, in order.
  State::Host& h = *link->host;
  State::Lock(h);
  state_->DrainLocked(h);
  if (!link->closing) {
    link->ready = true;
    for (ENetPacket* p : link->pending) {
      if (link->net == State::Link::Net::kLive) {
        state_->Transmit(h, *link, p, true);
      } else {
        enet_packet_destroy(p);
      }
    }
    link->pending.clear();
  }
  state_->FlushLocked(h);
  state_->Unlock(h);
  return Result_OK;
}

bool Sockets::CloseConnection(HConnection conn, int reason, const char* debug, bool linger) {
  (void)debug;  // the wire carries only the reason code
  std::shared_ptr<State::Link> link;
  {
    std::lock_guard<std::mutex> lock(state_->view_mu);
    auto it = state_->conns.find(conn);
    if (it == state_->conns.end()) return false;
    link = it->second.link;
    state_->DropConnection(conn);
  }
  state_->directory.Remove(conn);
  // What was sent before the close is handed to ENet before it.
  State::Host& h = *link->host;
  State::Lock(h);
  state_->DrainLocked(h);
  state_->Close(h, *link, static_cast<uint32_t>(reason) + 1, linger);
  state_->FlushLocked(h);
  state_->Unlock(h);
  return true;
}

bool Sockets::CloseListenSocket(HListenSocket socket) {
  std::shared_ptr<State::Host> host;
  {
    std::lock_guard<std::mutex> lock(state_->view_mu);
    auto it = state_->listens.find(socket);
    if (it == state_->listens.end()) return false;
    host = it->second.host;
    state_->listens.erase(it);
    std::vector<HConnection> through;
    for (auto& [conn, c] : state_->conns) {
      if (c.listen == socket) through.push_back(conn);
    }
    for (HConnection conn : through) {
      state_->directory.Remove(conn);
      state_->DropConnection(conn);
    }
  }
  State::Host& h = *host;
  State::Lock(h);
  state_->DrainLocked(h);
  h.closing = true;
  std::vector<std::shared_ptr<State::Link>> open;
  for (auto& [conn, link] : h.links) {
    if (!link->closing) open.push_back(link);
  }
  for (auto& link : open) state_->Close(h, *link, 1, false);
  if (h.links.empty()) {
    h.dead.store(true);
    state_->Kick(h);
  }
  state_->FlushLocked(h);
  state_->Unlock(h);
  return true;
}

HPollGroup Sockets::CreatePollGroup() {
  std::lock_guard<std::mutex> lock(state_->view_mu);
  HPollGroup group = state_->next_group++;
  state_->groups[group];
  return group;
}

bool Sockets::DestroyPollGroup(HPollGroup group) {
  std::lock_guard<std::mutex> lock(state_->view_mu);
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
  std::lock_guard<std::mutex> lock(state_->view_mu);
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

// Checks one send and turns it into a charged packet for its link's host.
Result Sockets::State::Prepare(HConnection conn, const void* data, uint32_t size, int send_flags, Outgoing* out) {
  if (conn == kInvalidConnection || (data == nullptr && size > 0)) return Result_InvalidParam;
  if (size > kMaxMessageSize) return Result_LimitExceeded;
  std::shared_ptr<Link> link = directory.Find(conn);
  if (link == nullptr) return Result_InvalidParam;
  if (link->ended.load()) return Result_InvalidState;
  const bool reliable = (send_flags & kSendReliable) != 0;
  QueuedPacket* queued = NewPacket(data, size, reliable);
  if (queued == nullptr) return Result_Fail;
  ENetPacket* packet = &queued->packet;
  if (!ChargePacket(link->queue.get(), queued)) {
    enet_packet_destroy(packet);
    return Result_LimitExceeded;
  }
  *out = Outgoing{std::move(link), packet, reliable};
  return Result_OK;
}

// Queues prepared sends of one host, then puts them on the wire from this thread
// or leaves them to the service thread (see kDirectSends). Holds the host: once
// queued, the packets may be drained and the host destroyed by another thread.
void Sockets::State::Enqueue(std::shared_ptr<Host> host, Outgoing* first, size_t count) {
  Host& h = *host;
  size_t queued;
  {
    std::lock_guard<std::mutex> lock(h.queue_mu);
    for (size_t i = 0; i < count; ++i) h.queue.push_back(std::move(first[i]));
    queued = h.queue.size();
  }
  // A host already destroyed is drained here too: its packets are dropped, and
  // the service thread no longer looks at it.
  if (h.dead.load() || h.direct_left.fetch_sub(1) > 0 || queued >= kSenderBatch) {
    Pump(h);
  } else {
    Kick(h);
  }
}

Result Sockets::SendMessageToConnection(HConnection conn, const void* data, uint32_t size, int send_flags) {
  State::Outgoing o;
  const Result result = state_->Prepare(conn, data, size, send_flags, &o);
  if (result != Result_OK) return result;
  state_->Enqueue(o.link->host, &o, 1);
  return Result_OK;
}

void Sockets::SendMessages(const OutgoingMessage* messages, int count, Result* results) {
  std::vector<State::Outgoing>& batch = state_->t_batch;
  for (int i = 0; i < count; ++i) {
    const OutgoingMessage& m = messages[i];
    State::Outgoing o;
    const Result result = state_->Prepare(m.conn, m.data, m.size, m.send_flags, &o);
    if (results != nullptr) results[i] = result;
    if (result != Result_OK) continue;
    // A run of sends to one host goes out together.
    if (!batch.empty() && batch.front().link->host != o.link->host) {
      state_->Enqueue(batch.front().link->host, batch.data(), batch.size());
      batch.clear();
    }
    batch.push_back(std::move(o));
  }
  if (!batch.empty()) state_->Enqueue(batch.front().link->host, batch.data(), batch.size());
  batch.clear();
}

int Sockets::ReceiveMessagesOnPollGroup(HPollGroup group, MessagePtr* out, int max_messages) {
  std::lock_guard<std::mutex> lock(state_->view_mu);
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
  std::lock_guard<std::mutex> lock(state_->view_mu);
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
    std::lock_guard<std::mutex> lock(state_->view_mu);
    if (state_->notices.empty()) return;
    batch.swap(state_->notices);
  }
  for (auto& notice : batch) {
    {
      // A connection the program has closed meanwhile gets no more notices.
      std::lock_guard<std::mutex> lock(state_->view_mu);
      if (state_->conns.find(notice.info.conn) == state_->conns.end()) continue;
    }
    if (notice.callback != nullptr) notice.callback(&notice.info);
  }
}

}  // namespace net
