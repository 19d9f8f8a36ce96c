// The message layer's records, for its own files only.
//
// Threads. The program's threads call the interface (sockets.cpp), and send from
// wherever they are (host.cpp); the layer's one service thread (service.cpp)
// waits on every host's socket, receives, runs ENet's timers and ours and reports
// back; ENet's intercept (datagrams.cpp) runs inside that thread's service of a
// host; ENet's allocator (accounts.cpp) runs on whichever thread calls ENet.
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

// Every block ENet allocates (and every packet we make for it) carries a header
// naming the account it is charged to, if any (accounts.cpp).
struct ChargedBlock {
  std::atomic<size_t>* account;  // null: charged to nobody
  size_t cost;                   // what the block takes on the heap, header included
};
static_assert(sizeof(ChargedBlock) == 16, "keeps ENet's blocks 16-byte aligned");
constexpr size_t EnetBlock(size_t n) { return MallocBlock(sizeof(ChargedBlock) + n); }

// While the service thread has ENet handle a datagram from one of a host's peers,
// what ENet allocates for it is charged to that peer's account of received bytes
// held (Host::held): the commands, packets and fragment maps of messages it
// cannot deliver yet, and the acknowledgements it owes. The account goes down as
// each block is freed, on whichever thread. Null whenever no datagram is being
// handled. The service thread's own.
extern thread_local std::atomic<size_t>* t_charging;

// ENet's smallest MTU, which a peer may ask for in its handshake: a connection's
// fragment length until its handshake has settled the MTU.
constexpr size_t FragmentLength(size_t mtu) { return mtu - sizeof(ENetProtocolHeader) - sizeof(ENetProtocolSendFragment); }
constexpr size_t kSmallestFragment = FragmentLength(ENET_PROTOCOL_MINIMUM_MTU);

// The commands ENet makes of a message: one, or a fragment per fragment_length
// bytes. A fragmented message, even an unreliable one, is held until every
// fragment has been acknowledged.
constexpr size_t CommandsFor(size_t size, size_t fragment_length) {
  return size > fragment_length ? (size + fragment_length - 1) / fragment_length : 1;
}

// The two bounds of a connection's send queue (see kMaxQueuedBytes).
enum Bound : uint8_t { kHeldUntilAcknowledged = 0, kHeldUntilSent = 1 };

// What one connection's outgoing messages cost while queued or held by ENet, by
// bound: bytes, and ENet's commands of those held until acknowledged
// (kMaxQueuedCommands). Updated by any thread, atomically; given back when a
// packet is freed.
struct SendQueue {
  std::atomic<size_t> bytes[2] = {0, 0};
  std::atomic<size_t> commands[2] = {0, 0};
};

// A message on its way out: ENet's packet, the queue it is charged to and what it
// is charged, then its bytes, in one block of ENet's allocator.
// ENET_PACKET_FLAG_NO_ALLOCATE makes enet_packet_destroy free only the packet,
// that is the whole block, after the packet's free callback has given the charge
// back and let go of the queue. Owned by whoever holds the packet: a sender until
// it is queued, then the host's queue or a Link's pending messages, then ENet.
struct QueuedPacket {
  ENetPacket packet;  // first, so that the packet's address is the record's
  std::shared_ptr<SendQueue> queue;  // empty until charged
  size_t cost = 0;                   // bytes charged
  uint32_t commands = 0;             // commands charged
  Bound bound = kHeldUntilSent;
};

// Holding a message of `size` bytes until ENet lets go of it: our record with
// its bytes, and ENet's record of each command it sends.
constexpr size_t QueuedCost(size_t size, size_t commands) {
  return EnetBlock(sizeof(QueuedPacket) + size) + commands * EnetBlock(sizeof(ENetOutgoingCommand));
}

// A packet holding a copy of the bytes, not yet charged; null when out of memory.
QueuedPacket* NewPacket(const void* data, size_t size, bool reliable);
// Charges the packet, cut into fragments of fragment_length bytes, to its bound in
// queue if it fits within kMaxQueuedBytes (and kMaxQueuedCommands, when held
// until acknowledged); false leaves both untouched.
bool ChargePacket(const std::shared_ptr<SendQueue>& queue, QueuedPacket* queued, size_t fragment_length);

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
// Puts off every resend of a handshake's answer until the handshake is forgotten.
void HoldAnswer(ENetPeer* peer);

// ---------------------------------------------------------------- reading ENet's datagrams (datagrams.cpp)

// A listen host's handshakes. ENet answers a connect request with the slot the
// peer is to write to, the session it is to use and a reliable command to
// acknowledge; a forger that never reads the answer can guess a slot (ENet
// takes the lowest free one) and acknowledge blind, since ENet only checks that
// the echoed sent time is not in the future. So before ENet handles a connect
// request, the slot it will take gets a random wire id, which the answer names
// instead of the slot, random sessions and a random sequence number for the
// answer. A datagram naming no wire id in use is dropped; one that acknowledges
// the answer must echo the answer's sequence number and the sent time of one of
// its transmissions exactly, or the whole datagram is dropped, so each guess
// costs the forger a datagram.
//
// A handshake nobody has proven is answered kMaxAnswers times at most and is
// forgotten kHandshakeTimeoutMs after its connect request, whatever arrives. A
// datagram with the wire id and session the answer gave proves its peer read the
// answer (and is waiting for us to hear its acknowledgement, lost on the way):
// such a handshake is answered as a connection resends, and kept until its peer
// has been silent for the idle time-out.
constexpr int kMaxAnswers = 6;
constexpr size_t kAnswersRemembered = 8;  // transmissions of an answer whose acknowledgement is taken
constexpr uint16_t kNoSlot = 0xffff;

struct Handshake {
  bool open = false;
  bool proven = false;         // a datagram has shown that its peer read our answer
  enet_uint32 connect_id = 0;  // tells one handshake in a slot from the next
  enet_uint32 since = 0;       // when it was first seen
  enet_uint32 heard = 0;       // the latest datagram that proved it
  uint8_t answers = 0;         // transmissions of the answer seen so far
  enet_uint16 sent[kAnswersRemembered] = {};  // their sent times, as the header carries them; latest at (answers - 1)
};

// What a listen host keeps of its slots beside ENet; under the host's mutex.
struct Listening {
  std::vector<uint16_t> slot_of_id = std::vector<uint16_t>(kMaxPeers, kNoSlot);  // by wire id
  std::vector<uint16_t> id_of_slot = std::vector<uint16_t>(kMaxPeers, kNoSlot);
  std::vector<Handshake> handshakes = std::vector<Handshake>(kMaxPeers);  // by slot
  enet_uint32 next_forget = 0;  // the earliest time a handshake is to be forgotten
};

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
//    again: proving it read our answer, or with its connect request once more
//    (so it has not had the answer).
struct PeerNote {
  ENetPeer* peer;
  HConnection conn;
};
struct HandshakeNote {
  ENetPeer* peer;
  bool proven;  // the peer has read our answer
};
extern thread_local std::vector<PeerNote> t_heard;
extern thread_local std::vector<PeerNote> t_oversized;
extern thread_local std::vector<HandshakeNote> t_handshakes;

// The host being serviced, for the intercept: its listen records (null on a
// client's own host) and its peers' accounts of received bytes held, by slot.
extern thread_local Listening* t_listening;
extern thread_local std::atomic<size_t>* t_held;

// ENet's intercepts, run on every datagram a host receives before ENet handles
// it. 1 makes ENet skip the datagram.
int InterceptListen(ENetHost* host, ENetEvent* event);
int InterceptClient(ENetHost* host, ENetEvent* event);
// Whether a connection whose handshake has just ended on a listen host stays
// within kMaxConnectionsPerAddress.
bool WithinAddressCap(const ENetHost* host, const ENetPeer* newcomer);
// ENet's answer to a handshake's connect request, while it waits for its acknowledgement.
const ENetOutgoingCommand* AnswerOf(const ENetPeer* peer);
// Random bits the network cannot foretell.
uint32_t RandomBits();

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
    // The fragment length its messages are charged at (ChargePacket): ENet's
    // smallest until the handshake has settled the MTU. Any thread reads.
    std::atomic<size_t> fragment_length{kSmallestFragment};
    // The program has not taken what it received up to the unread bounds: the
    // peer's datagrams that carry reliable messages are refused, unacknowledged,
    // so that its sender holds them. Set and cleared under View::mu; the intercept
    // reads it.
    std::atomic<bool> unread_full{false};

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

  // A message received in a pass, on its way to the view.
  struct Arrival {
    MessagePtr message;
    bool reliable;
  };

  // A send queued for its host: owns the packet until it is handed to ENet.
  struct Outgoing {
    std::shared_ptr<Link> link;
    ENetPacket* packet;
    bool reliable;
  };

  // One ENet host: a listen socket's, or a client connection's own.
  struct Host {
    HListenSocket listen = kInvalidListenSocket;  // set at creation: 0 for a client's own host

    std::mutex queue_mu;
    std::vector<Outgoing> queue;  // under queue_mu: sends waiting for mu
    bool swept = false;           // under queue_mu: destroyed, and the queue with it; sends are dropped

    std::mutex mu;
    // Under mu, once the host is published (AddHost).
    ENetHost* enet = nullptr;  // null once destroyed
    std::unordered_map<HConnection, std::shared_ptr<Link>> links;  // connections still using it
    bool closing = false;                  // listen socket closed: destroyed once its links are gone
    std::vector<Outgoing> draining;        // the queue being handed to ENet
    std::vector<Arrival> arrivals;         // what a pass received, for the view
    std::vector<ENetPeer*> sent_reliable;  // peers given reliable messages since the last flush
    std::unique_ptr<Listening> listening;  // a listen host's; set at creation
    // Received bytes ENet holds for each peer, by slot (t_charging); sized at
    // creation. Outlives every block charged to it: ENet frees them all when the
    // host is destroyed.
    std::unique_ptr<std::atomic<size_t>[]> held;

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
    size_t unread_messages = 0;    // received and not yet taken, here or in its group (kMaxUnreadMessages)
    size_t unread_bytes = 0;
    bool unread_full = false;      // as its Link's unread_full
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
  void CloseLocally(Host& h, HConnection conn, const char* debug);
  void ServePeers(Host& h, enet_uint32 now);
  static Handshake& HandshakeOf(Listening& l, const ENetHost* enet, const ENetPeer* peer, enet_uint32 now);
  enet_uint32 NextDuty(Host& h, enet_uint32 now);

  // With View::mu held (sockets.cpp).
  void Notify(HConnection conn, Conn& c, ConnectionState state, int reason, const char* debug);
  // What a received message counts against its connection's unread bounds.
  static size_t UnreadCost(const Message& message);
  // Counts a message the program takes out of what its connection has received
  // and not yet taken; its peer may send reliable messages again once that is
  // down to half the bounds.
  void Taken(HConnection conn, Conn& c, const Message& message);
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

}  // namespace net
