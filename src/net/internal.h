// The message layer's records, for its own files only.
//
// Threads. The program's threads call the interface (sockets.cpp), and send from
// wherever they are (host.cpp); the layer's one service thread (service.cpp)
// waits on every host's socket, receives, runs ENet's timers and ours and reports
// back; ENet's intercept (datagrams.cpp) runs inside that thread's service of a
// host.
//
// Locks, each named beside what it guards below:
// - View::mu: the callers' view: connections as the program knows them, their
//   waiting messages, poll groups, listen sockets and pending notices. Receive
//   calls and RunCallbacks take only this lock.
// - Host::mu: one ENet host, its peers and the Links that use it. Whoever holds
//   it may call ENet on that host. Senders only ever try it (Pump); every other
//   thread waits for it through Lock and must drain the host's queue once it has it.
// - Host::queue_mu: the sends queued for a host's mutex.
// - Directory::Shard::mu: a shard of the send path's handles.
// - Commands::mu: hosts joining the service thread, and the exit-time wait.
// Lock order: Host::mu, then View::mu, then a Directory shard or Host::queue_mu;
// Commands::mu is taken alone. No lock that a sender waits for is held over a
// system call.
//
// Ownership. A Link is shared (std::shared_ptr) by everything that stores it:
// its host's links, until ENet and the program are both done with it; the
// directory, until the program closes it; and each queued send, until drained.
// ENet's peer->data points at it without owning it: it is set while the Link is
// in its host's links and cleared before the Link leaves them. A Host is shared
// by its Links, its listen socket's record, the service thread's list and a
// sender that is using it. A SendQueue is shared by its Link and every packet
// still charged to it: a packet may outlive its Link (a lingering close, a
// queue dropped with its host).
#pragma once

#include <enet/enet.h>
#include <enet/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/net.h"

namespace net {

constexpr size_t kMaxPeers = 4095;  // ENet's highest peer id
constexpr size_t kFirstPeers = 32;  // slots a listen host walks at first
constexpr size_t kChannels = 2;
constexpr uint8_t kReliableChannel = 0;
constexpr uint8_t kUnreliableChannel = 1;
constexpr enet_uint32 kNever = ~enet_uint32{0};  // beyond any time ENet can measure
constexpr enet_uint32 kLongestWaitMs = 1000;     // the service thread's longest sleep, whatever the duties
constexpr enet_uint32 kResendCeilingMs = 1000;   // longest wait before a reliable command is resent
constexpr enet_uint32 kHandshakeTimeoutMs = 4000;  // a listen host's handshake whose peer is silent this long is forgotten
// Sends per host that flush on their senders' own threads between two service
// passes; later ones are left to the service thread, which packs a burst into a
// few datagrams. Enough that several threads each sending a batch every few
// milliseconds send from their own threads, and the service thread is woken only
// by what arrives and by its timers.
constexpr int kDirectSends = 64;
constexpr size_t kHandshakesPerAddress = 2 * kMaxConnectionsPerAddress;  // peers ENet itself keeps from one address
constexpr enet_uint32 kRefusalData = 1;  // the disconnect a refused or failed connection gets: reason 0

// The time-outs of connections created from now on (SetTimeouts).
extern std::atomic<uint32_t> g_connect_timeout_ms;
extern std::atomic<uint32_t> g_idle_timeout_ms;

// ---------------------------------------------------------------- what messages cost

// The bytes a malloc of n bytes really takes: glibc's chunk, its header included.
constexpr size_t MallocBlock(size_t n) { return n + 8 + 15 < 32 ? 32 : (n + 8 + 15) & ~size_t{15}; }

// The commands ENet makes of a message at the MTU both ends of our connections
// use: one, or a fragment per kFragmentLength bytes. A fragmented message, even
// an unreliable one, is held until every fragment has been acknowledged.
constexpr size_t kFragmentLength = ENET_HOST_DEFAULT_MTU - sizeof(ENetProtocolHeader) - sizeof(ENetProtocolSendFragment);
constexpr size_t CommandsFor(size_t size) { return size > kFragmentLength ? (size + kFragmentLength - 1) / kFragmentLength : 1; }

// The two bounds of a connection's send queue (see kMaxQueuedBytes).
enum Bound : uint8_t { kHeldUntilAcknowledged = 0, kHeldUntilSent = 1 };

// What one connection's outgoing messages cost while queued or held by ENet, by
// bound. Updated by any thread, atomically; given back when a packet is freed.
struct SendQueue {
  std::atomic<size_t> bytes[2] = {0, 0};
};

// A message on its way out: ENet's packet, the queue it is charged to, then its
// bytes, in one allocation. ENET_PACKET_FLAG_NO_ALLOCATE makes
// enet_packet_destroy free only the packet, that is the whole block (ENet's
// default allocator is malloc and free), after the packet's free callback has
// given the charge back and let go of the queue. What it is charged, and to
// which bound, follow from its size and flags. Owned by whoever holds the
// packet: a sender until it is queued, then the host's queue or a Link's
// pending messages, then ENet.
struct QueuedPacket {
  ENetPacket packet;  // first, so that the packet's address is the record's
  std::shared_ptr<SendQueue> queue;  // empty until charged
};

// Holding a message of `size` bytes until ENet lets go of it: our record with
// its bytes, and ENet's record of each command it sends.
constexpr size_t QueuedCost(size_t size) {
  return MallocBlock(sizeof(QueuedPacket) + size) + CommandsFor(size) * MallocBlock(sizeof(ENetOutgoingCommand));
}
constexpr Bound BoundOf(size_t size, bool reliable) {
  return reliable || CommandsFor(size) > 1 ? kHeldUntilAcknowledged : kHeldUntilSent;
}

// A packet holding a copy of the bytes, not yet charged; null when out of memory.
QueuedPacket* NewPacket(const void* data, size_t size, bool reliable);
// Charges the packet to its bound in queue if it fits within kMaxQueuedBytes;
// false leaves both untouched.
bool ChargePacket(const std::shared_ptr<SendQueue>& queue, QueuedPacket* queued);

// ---------------------------------------------------------------- ENet's hosts and peers (host.cpp)

// An ENet host with the layer's channels and limits, its datagrams seen first by
// intercept; null when its socket cannot be opened.
ENetHost* NewHost(const ENetAddress* address, size_t peers, ENetInterceptCallback intercept);

// A live connection's settings: no ENet time-outs, no throttle.
void ConfigurePeer(ENetPeer* peer);
// The longest a connection's reliable command waits to be resent.
enet_uint32 ResendCeiling(const ENetPeer* peer);
// Holds every sent reliable command's resend time-out at the ceiling.
void ClampResends(ENetPeer* peer);
// Brings the next resend of a handshake's answer forward to the next service.
void AnswerAgain(ENetPeer* peer, enet_uint32 now);

// ---------------------------------------------------------------- reading ENet's datagrams (datagrams.cpp)

// What the intercept sees during one service of a host, for the holder of the
// host's mutex to take right after it. Each is the service thread's own (the
// only thread that services hosts).
//  - Heard: every peer of ours a datagram came from. The idle time-out counts
//    from the last one: ENet's lastReceiveTime moves only on acknowledgements.
//  - Oversized: a reliable message over kMaxMessageSize cannot be dropped. ENet
//    refuses its fragments without acknowledging them, so the sender would resend
//    them for ever and everything after them on the reliable channel would wait;
//    its connection is closed instead.
//  - Handshakes: a listen host's handshake under way whose peer has written
//    again, to the slot our answer gave it (so it has the answer) or with its
//    connect request once more (so it has not).
struct PeerNote {
  ENetPeer* peer;
  HConnection conn;
};
struct HandshakeNote {
  ENetPeer* peer;
  bool answered;  // the peer has our answer
};
extern thread_local std::vector<PeerNote> t_heard;
extern thread_local std::vector<PeerNote> t_oversized;
extern thread_local std::vector<HandshakeNote> t_handshakes;

// ENet's intercepts, run on every datagram a host receives before ENet handles
// it. 1 makes ENet skip the datagram.
int InterceptListen(ENetHost* host, ENetEvent* event);
int InterceptClient(ENetHost* host, ENetEvent* event);
// What a peer's messages that ENet cannot deliver yet cost; stops counting past kMaxHeldBytes.
size_t HeldBytes(ENetPeer* peer);
// Whether a connection whose handshake has just ended on a listen host stays
// within kMaxConnectionsPerAddress.
bool WithinAddressCap(const ENetHost* host, const ENetPeer* newcomer);

// ---------------------------------------------------------------- the records

struct Sockets::State {
  struct Host;

  // Where a connection is, as the send path and ENet see it. Set when the Link
  // is made, then changed only by SetPhase, under the host's mutex; the moves
  // it allows:
  //   kConnecting       -> kLive, kClosingConnecting, kEnded
  //   kAwaitingAccept   -> kLive, kClosing, kEnded
  //   kLive             -> kClosing, kEnded
  //   kClosingConnecting -> kClosing
  // A closing link leaves its host once ENet lets go of it, an ended one once the
  // program closes it.
  enum class Phase {
    kConnecting,         // client: handshake under way; reliable sends wait in pending
    kAwaitingAccept,     // server: connected, not yet accepted; reliable sends wait in pending
    kLive,               // sends go on the wire
    kClosingConnecting,  // closed by the program before its handshake ended: pending leaves once connected, then the disconnect
    kClosing,            // closed by the program; ENet delivers what it has, then disconnects
    kEnded,              // closed by the peer, timed out or refused; waits for the program's close
  };

  // One connection as the send path and ENet see it.
  struct Link {
    // Set at creation, never changed.
    HConnection conn = kInvalidConnection;
    std::shared_ptr<Host> host;
    std::shared_ptr<SendQueue> queue = std::make_shared<SendQueue>();
    uint32_t connect_timeout_ms = 0;
    uint32_t idle_timeout_ms = 0;

    std::atomic<bool> refuse_sends{false};  // any thread reads; set with kEnded

    // Under host->mu, once the Link is published (in its host's links).
    Phase phase = Phase::kConnecting;
    ENetPeer* peer = nullptr;  // null once ENet has let go of it (kEnded, or leaving the host)
    uint32_t close_data = 0;   // the disconnect's data, once closing
    enet_uint32 since = 0;       // start of connecting, or of being connected
    enet_uint32 last_heard = 0;  // when a datagram from the peer last came
    std::vector<ENetPacket*> pending;  // reliable messages sent before it was live; owns them

    ~Link() {
      for (ENetPacket* p : pending) enet_packet_destroy(p);
    }
  };

  // A send queued for its host: owns the packet until it is handed to ENet.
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
    HListenSocket listen = kInvalidListenSocket;  // set at creation: 0 for a client's own host

    std::mutex queue_mu;
    std::vector<Outgoing> queue;  // under queue_mu: sends waiting for mu

    std::mutex mu;
    // Under mu, once the host is published (AddHost).
    ENetHost* enet = nullptr;  // null once destroyed
    std::unordered_map<HConnection, std::shared_ptr<Link>> links;  // connections still using it
    bool closing = false;                  // listen socket closed: destroyed once its links are gone
    std::vector<Outgoing> draining;        // the queue being handed to ENet
    std::vector<MessagePtr> arrivals;      // what a pass received, for the view
    std::vector<ENetPeer*> sent_reliable;  // peers given reliable messages since the last flush
    std::vector<Handshake> handshakes;     // a listen host's, by peer slot

    // Any thread, atomically.
    std::atomic<int> waiting{0};      // threads blocked on mu: senders leave their packets to them
    std::atomic<bool> dead{false};    // to be destroyed by the service thread
    std::atomic<bool> kicked{false};  // the service thread should make a pass
    std::atomic<int> direct_left{0};  // sends that may still flush on their own thread before the next pass
    std::atomic<enet_uint32> next_duty{0};  // the earliest time a pass has work without a datagram

    // The service thread's own.
    bool registered = false;  // in the epoll set
    bool readable = false;    // its socket has datagrams, as of the last wait

    bool QueueEmpty() {
      std::lock_guard<std::mutex> lock(queue_mu);
      return queue.empty();
    }
  };

  // A connection as the program knows it; under View::mu.
  struct Conn {
    HListenSocket listen = kInvalidListenSocket;  // the socket it came through; 0 on a client
    StatusChangedCallback callback = nullptr;
    ConnectionState state = ConnectionState_None;  // as last reported to the program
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

  // The callers' view.
  struct View {
    std::mutex mu;
    // Under mu.
    std::unordered_map<HConnection, Conn> conns;
    std::unordered_map<HListenSocket, Listen> listens;
    std::unordered_map<HPollGroup, std::deque<MessagePtr>> groups;
    std::vector<Notice> notices;
    HListenSocket next_listen = 1;
    HPollGroup next_group = 1;
  };

  // From a handle to its Link, for the send path and the program's calls:
  // present from creation until the program closes the connection. It is added
  // before the connection's Conn and removed after it, so every Conn has one.
  struct Directory {
    static constexpr size_t kShards = 64;
    struct Shard {
      std::mutex mu;
      std::unordered_map<HConnection, std::shared_ptr<Link>> links;  // under mu
    };
    Shard shards[kShards];

    Shard& Of(HConnection conn) { return shards[conn % kShards]; }
    std::shared_ptr<Link> Find(HConnection conn);
    void Add(const std::shared_ptr<Link>& link);
    void Remove(HConnection conn);
  };

  // What the program asks of the service thread.
  struct Commands {
    std::mutex mu;
    // Under mu.
    std::vector<std::shared_ptr<Host>> added;  // hosts waiting to join the service thread
    bool awaiting_closes = false;  // the process is exiting and waits on closes_done
    bool closes_finished = false;
    std::condition_variable closes_done;
  };

  View view;
  Directory directory;
  Commands commands;
  std::atomic<HConnection> next_connection{1};

  int wake_fd = -1;   // set before the service thread starts, then only read
  int epoll_fd = -1;  // likewise
  std::atomic<bool> wake_pending{false};     // wake_fd has been written and not yet read
  std::atomic<enet_uint32> planned_wake{0};  // when the service thread means to wake by itself

  // The service thread's own.
  std::vector<std::shared_ptr<Host>> hosts;

  // ---- waking the service thread (service.cpp); any thread.
  void Wake();
  void Kick(Host& h);
  void AddHost(std::shared_ptr<Host> h);

  // ---- a host's mutex and its send path (host.cpp).
  // Any thread: sends what is queued on h if its mutex is free (see host.cpp).
  void Pump(Host& h);
  // Any thread but a sender: waits for h.mu. Senders yield to such a thread, so it
  // is never starved by a stream of sends; it must drain the queue once it holds mu.
  static void Lock(Host& h);
  // Any thread holding h.mu: lets go of it, then sends what was queued meanwhile.
  void Unlock(Host& h);
  // Without locks: checks one send and turns it into a charged packet for its link's host.
  Result Prepare(HConnection conn, const void* data, uint32_t size, int send_flags, Outgoing* out);
  // Without locks: queues prepared sends of one host and sees them onto the wire.
  void Enqueue(std::shared_ptr<Host> host, Outgoing* first, size_t count);
  static thread_local std::vector<Outgoing> t_batch;  // SendMessages' packets of one host

  // With h.mu held (host.cpp).
  static bool Closing(Phase phase) { return phase == Phase::kClosingConnecting || phase == Phase::kClosing; }
  // ENet's handshake still under way: the connect time-out applies.
  static bool Handshaking(Phase phase) { return phase == Phase::kConnecting || phase == Phase::kClosingConnecting; }
  static void SetPhase(Link& link, Phase next);
  void DrainLocked(Host& h);
  void SendLocked(Host& h, Link& link, ENetPacket* packet, bool reliable);
  void Transmit(Host& h, Link& link, ENetPacket* packet, bool reliable);
  void SendPending(Host& h, Link& link);
  void FlushLocked(Host& h);
  void Accept(Host& h, Link& link);
  void Close(Host& h, Link& link, uint32_t close_data, bool linger);
  void Cleanup(Host& h, Link& link);
  void Dead(Host& h, Link& link, ConnectionState state, int reason, const char* debug);

  // With h.mu held, on the service thread (service.cpp).
  void HandleConnect(const std::shared_ptr<Host>& host, ENetPeer* peer);
  void HandleEvent(const std::shared_ptr<Host>& host, ENetEvent& event);
  void DeliverArrivals(Host& h);
  void CheckTimeouts(Host& h, enet_uint32 now);
  void TakeNotes(Host& h);
  void CloseNoted(Host& h, const std::vector<PeerNote>& noted, const char* debug);
  void ServePeers(Host& h, enet_uint32 now);
  static Handshake& HandshakeOf(Host& h, const ENetPeer* peer, enet_uint32 now);
  enet_uint32 NextDuty(Host& h, enet_uint32 now);

  // With View::mu held (sockets.cpp).
  void Notify(HConnection conn, Conn& c, ConnectionState state, int reason, const char* debug);
  static std::deque<MessagePtr> TakeMessagesOf(std::deque<MessagePtr>& queue, HConnection conn, size_t limit);
  void DropConnection(HConnection conn);

  // The service thread (service.cpp).
  void Run();
  void Pass(const std::shared_ptr<Host>& host);
  void Sweep();
  int WaitMs(enet_uint32 now);
  void ReportCloses();

  // The program's thread, without locks: waits at most limit until every
  // connection the program has closed is done on the wire (queued messages
  // delivered, disconnect acknowledged).
  void AwaitCloses(std::chrono::milliseconds limit);
};

// The handle of the connection a peer of ours carries.
inline HConnection ConnectionOf(const ENetPeer* peer) {
  return static_cast<const Sockets::State::Link*>(peer->data)->conn;
}

}  // namespace net
