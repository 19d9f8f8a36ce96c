// A host and its send path: what a message costs and how it is charged, the
// host's mutex, how sends reach ENet, and a connection's phases.
//
// Sends combine: a sender appends its packet to the host's queue, then tries the
// host's mutex; whoever holds it hands everything queued to ENet, flushes, lets go
// and looks at the queue again, so no packet is stranded and no sender waits for
// another's system call. Past kDirectSends such sends between two passes of the
// service thread, a sender leaves its packet queued and wakes that thread
// instead, which packs a burst into few datagrams; a sender that finds a batch
// queued before that thread comes sends the batch itself.
//
// A send is charged against its connection's bound before it is queued, and the
// charge comes back in the packet's free callback, on whichever thread frees it.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "net/internal.h"

namespace net {
namespace {

constexpr int kSendRounds = 4;  // drains a sender makes before the service thread takes over
constexpr size_t kSenderBatch = 32;     // queued packets at which a sender flushes the lot itself all the same
constexpr size_t kKeptQueueRoom = 256;  // entries of room a host's send queue keeps between bursts

static_assert(std::is_standard_layout_v<QueuedPacket> && offsetof(QueuedPacket, packet) == 0,
              "ENet's packet must be where the record is");

// ENet's free callback of every packet we make: gives the charge back and lets
// go of the queue. The record itself stays alive until ENet frees the block,
// since ENet still reads the packet after the callback.
void ReleasePacket(ENetPacket* packet) {
  auto* queued = reinterpret_cast<QueuedPacket*>(packet);
  if (queued->queue == nullptr) return;
  queued->queue->bytes[queued->bound].fetch_sub(queued->cost, std::memory_order_relaxed);
  queued->queue->commands[queued->bound].fetch_sub(queued->commands, std::memory_order_relaxed);
  queued->queue.reset();
}

// Adds amount to counter unless that passes limit.
bool TakeWithin(std::atomic<size_t>& counter, size_t amount, size_t limit) {
  size_t held = counter.load(std::memory_order_relaxed);
  do {
    if (held + amount > limit) return false;
  } while (!counter.compare_exchange_weak(held, held + amount, std::memory_order_relaxed));
  return true;
}

}  // namespace

std::atomic<uint32_t> g_connect_timeout_ms{10000};
std::atomic<uint32_t> g_idle_timeout_ms{10000};

// ---------------------------------------------------------------- packets

QueuedPacket* NewPacket(const void* data, size_t size, bool reliable) {
  void* block = enet_malloc(sizeof(QueuedPacket) + size);
  if (block == nullptr) return nullptr;
  auto* queued = ::new (block) QueuedPacket;
  ENetPacket* packet = &queued->packet;
  packet->referenceCount = 0;
  packet->flags = (reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNSEQUENCED) | ENET_PACKET_FLAG_NO_ALLOCATE;
  packet->data = reinterpret_cast<enet_uint8*>(queued + 1);
  packet->dataLength = size;
  packet->freeCallback = ReleasePacket;
  packet->userData = nullptr;
  if (size > 0) std::memcpy(packet->data, data, size);
  return queued;
}

bool ChargePacket(const std::shared_ptr<SendQueue>& queue, QueuedPacket* queued, size_t fragment_length) {
  const ENetPacket& packet = queued->packet;
  const size_t commands = CommandsFor(packet.dataLength, fragment_length);
  const bool reliable = (packet.flags & ENET_PACKET_FLAG_RELIABLE) != 0;
  const Bound bound = reliable || commands > 1 ? kHeldUntilAcknowledged : kHeldUntilSent;
  const size_t cost = QueuedCost(packet.dataLength, commands);
  if (!TakeWithin(queue->bytes[bound], cost, kMaxQueuedBytes)) return false;
  if (bound == kHeldUntilAcknowledged && !TakeWithin(queue->commands[bound], commands, kMaxQueuedCommands)) {
    queue->bytes[bound].fetch_sub(cost, std::memory_order_relaxed);
    return false;
  }
  queued->cost = cost;
  queued->commands = bound == kHeldUntilAcknowledged ? static_cast<uint32_t>(commands) : 0;
  queued->bound = bound;
  queued->queue = queue;
  return true;
}

// ---------------------------------------------------------------- ENet's hosts and peers

ENetHost* NewHost(const ENetAddress* address, size_t peers, ENetInterceptCallback intercept) {
  ENetHost* enet = enet_host_create(address, peers, kChannels, 0, 0);
  if (enet == nullptr) return nullptr;
  enet->maximumPacketSize = kMaxMessageSize;
  // ENet takes no new message from a peer, and acknowledges none, while this
  // many bytes of its messages wait: an honest sender is held back before it
  // comes near kMaxHeldBytes (see kMaxWaitingBytes).
  enet->maximumWaitingData = kMaxWaitingBytes;
  enet->intercept = intercept;
  return enet;
}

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

// Unless the answer went out less than a ceiling ago. ENet doubles the wait after it.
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

void HoldAnswer(ENetPeer* peer) {
  ENetList* sent = &peer->sentReliableCommands;
  for (ENetListIterator it = enet_list_begin(sent); it != enet_list_end(sent); it = enet_list_next(it)) {
    auto* command = reinterpret_cast<ENetOutgoingCommand*>(it);
    if (command->roundTripTimeout >= kHandshakeTimeoutMs) continue;
    command->roundTripTimeout = kHandshakeTimeoutMs;
    const enet_uint32 due = command->sentTime + command->roundTripTimeout;
    if (ENET_TIME_LESS(peer->nextTimeout, due)) peer->nextTimeout = due;
  }
}

// ---------------------------------------------------------------- the directory

std::shared_ptr<Sockets::State::Link> Sockets::State::Directory::Find(HConnection conn) {
  Shard& s = Of(conn);
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.links.find(conn);
  return it == s.links.end() ? nullptr : it->second;
}

void Sockets::State::Directory::Add(const std::shared_ptr<Link>& link) {
  Shard& s = Of(link->conn);
  std::lock_guard<std::mutex> lock(s.mu);
  s.links[link->conn] = link;
}

void Sockets::State::Directory::Remove(HConnection conn) {
  Shard& s = Of(conn);
  std::lock_guard<std::mutex> lock(s.mu);
  s.links.erase(conn);
}

// ---------------------------------------------------------------- the host's mutex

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

// ---------------------------------------------------------------- sends

Result Sockets::State::Prepare(HConnection conn, const void* data, uint32_t size, int send_flags, Outgoing* out) {
  if (conn == kInvalidConnection || (data == nullptr && size > 0)) return Result_InvalidParam;
  if (size > kMaxMessageSize) return Result_LimitExceeded;
  std::shared_ptr<Link> link = directory.Find(conn);
  if (link == nullptr) return Result_InvalidParam;
  if (link->refuse_sends.load()) return Result_InvalidState;
  const bool reliable = (send_flags & kSendReliable) != 0;
  QueuedPacket* queued = NewPacket(data, size, reliable);
  if (queued == nullptr) return Result_Fail;
  ENetPacket* packet = &queued->packet;
  if (!ChargePacket(link->queue, queued, link->fragment_length.load(std::memory_order_relaxed))) {
    enet_packet_destroy(packet);
    return Result_LimitExceeded;
  }
  *out = Outgoing{std::move(link), packet, reliable};
  return Result_OK;
}

// Puts the sends on the wire from this thread or leaves them to the service
// thread (see kDirectSends). Holds the host: once queued, the packets may be
// drained and the host destroyed by another thread.
void Sockets::State::Enqueue(std::shared_ptr<Host> host, Outgoing* first, size_t count) {
  Host& h = *host;
  size_t queued = 0;
  bool swept;
  {
    std::lock_guard<std::mutex> lock(h.queue_mu);
    swept = h.swept;
    if (!swept) {
      for (size_t i = 0; i < count; ++i) h.queue.push_back(std::move(first[i]));
      queued = h.queue.size();
    }
  }
  if (swept) {  // destroyed: nobody will drain the queue again
    for (size_t i = 0; i < count; ++i) enet_packet_destroy(first[i].packet);
    return;
  }
  // A host about to be destroyed is drained here too: its packets are dropped.
  if (h.dead.load() || h.direct_left.fetch_sub(1) > 0 || queued >= kSenderBatch) {
    Pump(h);
  } else {
    Kick(h);
  }
}

thread_local std::vector<Sockets::State::Outgoing> Sockets::State::t_batch;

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

// A send the program queued: on the wire when the connection is live, kept when
// it is reliable and the connection is still coming up, else dropped.
void Sockets::State::SendLocked(Host& h, Link& link, ENetPacket* packet, bool reliable) {
  if (h.enet != nullptr && link.phase == Phase::kLive) {
    Transmit(h, link, packet, reliable);
  } else if (h.enet != nullptr && reliable &&
             (link.phase == Phase::kConnecting || link.phase == Phase::kAwaitingAccept)) {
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

// What was sent before the connection came up leaves first, in order.
void Sockets::State::SendPending(Host& h, Link& link) {
  for (ENetPacket* p : link.pending) Transmit(h, link, p, true);
  link.pending.clear();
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

// ---------------------------------------------------------------- a connection's phases

void Sockets::State::SetPhase(Link& link, Phase next) {
  switch (link.phase) {
    case Phase::kConnecting:
      assert(next == Phase::kLive || next == Phase::kClosingConnecting || next == Phase::kEnded);
      break;
    case Phase::kAwaitingAccept:
      assert(next == Phase::kLive || next == Phase::kClosing || next == Phase::kEnded);
      break;
    case Phase::kLive:
      assert(next == Phase::kClosing || next == Phase::kEnded);
      break;
    case Phase::kClosingConnecting:
      assert(next == Phase::kClosing);
      break;
    case Phase::kClosing:
    case Phase::kEnded:
      assert(!"a closing or ended connection only leaves its host");
      break;
  }
  link.phase = next;
  if (next == Phase::kEnded) link.refuse_sends.store(true);
}

// The program accepts a connection that has come in: what it sent before leaves first.
void Sockets::State::Accept(Host& h, Link& link) {
  if (link.phase != Phase::kAwaitingAccept) return;
  SetPhase(link, Phase::kLive);
  SendPending(h, link);
}

// A program's close. With linger, reliable messages still waiting for the
// connection to come up leave first; ENet's disconnect-later drains the rest.
void Sockets::State::Close(Host& h, Link& link, uint32_t close_data, bool linger) {
  if (link.peer == nullptr) {  // ended: ENet has let go of it
    Cleanup(h, link);
    return;
  }
  if (Closing(link.phase)) return;
  const bool connecting = link.phase == Phase::kConnecting;
  SetPhase(link, connecting ? Phase::kClosingConnecting : Phase::kClosing);
  link.close_data = close_data;
  if (linger && connecting && !link.pending.empty()) return;  // finished once connected (HandleEvent)
  if (linger && !connecting) {
    SendPending(h, link);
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
  auto it = h.links.find(link.conn);
  if (it == h.links.end() || it->second.get() != &link) return;  // gone already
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
  for (ENetPacket* p : link.pending) enet_packet_destroy(p);
  link.pending.clear();
  if (Closing(link.phase)) {
    Cleanup(h, link);
    return;
  }
  SetPhase(link, Phase::kEnded);
  std::lock_guard<std::mutex> lock(view.mu);
  auto it = view.conns.find(link.conn);
  if (it == view.conns.end()) return;
  ConnectionState now = it->second.state;
  if (now == ConnectionState_Connecting || now == ConnectionState_Connected) Notify(link.conn, it->second, state, reason, debug);
}

}  // namespace net
