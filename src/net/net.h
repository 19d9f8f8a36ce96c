// Message connections over UDP.
//
// A connection carries whole messages of up to kMaxMessageSize bytes in both
// directions, each sent either reliably (arrives once, in the order sent on that
// connection) or unreliably (may be lost or reordered, never held back behind
// reliable traffic). A server opens a listen socket and accepts the connections
// that arrive through it, gathering their messages in a poll group; a client
// connects to an address and receives on its connection.
//
// Threading: every call is safe from any thread, and status callbacks run only
// inside RunCallbacks, on the thread that calls it.
//
// Wire: ENet on UDP with 2 channels. A message is one ENet packet whose payload is
// exactly the message's bytes: reliable ones on channel 0 with ENet's reliable
// flag, unreliable ones on channel 1 as unsequenced packets. A close sends ENet's
// disconnect carrying the reason code plus one; a disconnect carrying 0 is ENet's
// time-out.
//
// Loss: a connection ends for silence only, when nothing at all has arrived from
// the peer for the idle time-out; one that is still receiving is never dropped,
// however much is lost. Unacknowledged reliable messages are resent at least
// once a second (or every two round trips, on a slower link), so one lost in a
// burst of loss arrives about a second after the burst ends; so is a client's
// connect request.
//
// Handshakes: a listen socket answers a connect request as ENet does, backing
// off (after 0.5, 1, then 2 s), but names in its answer a random id for the
// connection instead of ENet's slot, with random sessions and a random sequence
// number for the answer. Only a peer that has read the answer can write to the
// connection or acknowledge the answer: a datagram naming an id in use by no
// handshake or connection is dropped, and so is one that acknowledges anything
// but the answer's sequence number with the sent time of one of its
// transmissions. A handshake whose peer has shown nothing of the answer is
// answered at most six times in all (a repeated request is answered again at
// once, at most once a second) and forgotten 4 s after its request, whatever
// else arrives; one whose peer writes with the id and session the answer gave
// has had the answer and lost its acknowledgement on the way: the answer is
// resent at least once a second until the acknowledgement arrives or the peer
// falls silent for the idle time-out. A connect request must name the sender's
// own slot, as ENet's clients do; a client connection's host takes no connect
// request at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace net {

using HConnection = uint32_t;     // nonzero, never reused within a process
constexpr HConnection kInvalidConnection = 0;
using HListenSocket = uint32_t;
constexpr HListenSocket kInvalidListenSocket = 0;
using HPollGroup = uint32_t;
constexpr HPollGroup kInvalidPollGroup = 0;

enum ConnectionState : int {
  ConnectionState_None = 0,
  ConnectionState_Connecting = 1,              // client: handshake under way; server: waiting for AcceptConnection
  ConnectionState_FindingRoute = 2,            // never entered here; kept for its number
  ConnectionState_Connected = 3,
  ConnectionState_ClosedByPeer = 4,            // the other side closed it
  ConnectionState_ProblemDetectedLocally = 5,  // timed out (connecting or silent), or the peer passed a limit
};

constexpr int kSendUnreliable = 0;
constexpr int kSendReliable = 8;
// Bytes; larger ones are refused on send. On receipt an unreliable one is dropped;
// a reliable one cannot be skipped without stalling everything behind it, so its
// connection is closed at once (ProblemDetectedLocally, "Message over the size
// limit"; the peer sees ClosedByPeer, reason 0).
constexpr uint32_t kMaxMessageSize = 64 * 1024;
// What one connection's outgoing messages may hold at once, in bytes, each
// counted at what holding it really costs: its bytes plus the layer's and ENet's
// records of it (about 250 bytes for a small message, more for one ENet
// fragments). Two bounds of this size, each on its own: messages held until
// acknowledged (reliable ones, and any large enough for ENet to fragment),
// counted from the send until the acknowledgement; and the rest, which leave at
// once, counted until put on the wire. So a reliable backlog never refuses an
// unreliable message. Messages held until acknowledged are bounded by ENet's
// commands as well (one per message, or one per fragment at the connection's
// MTU), since ENet walks every command it holds for a connection each time it
// puts anything on the wire: a peer that acknowledges nothing holds at most
// kMaxQueuedCommands of ours, which is also the bound such messages reach first.
// Whichever thread carries a message, and if it is dropped on the way, its cost
// is given back. A send that would pass a bound is refused until enough has gone.
constexpr uint32_t kMaxQueuedBytes = 1024 * 1024;
constexpr uint32_t kMaxQueuedCommands = 128;
// Bytes that a connection's incoming messages make the layer hold before it can
// deliver them: those not complete (some fragments still to come), those waiting
// behind a lost reliable message, and the acknowledgements it owes, counted as
// they are allocated and freed (bytes plus ENet's records). A peer that makes
// the layer hold more is closed (ProblemDetectedLocally, "Undelivered messages
// over the limit"; the peer sees ClosedByPeer, reason 0). An honest peer never
// gets there: while the bytes of its waiting messages reach kMaxWaitingBytes,
// no new message of its is taken or acknowledged (it sends it again later), and
// one message more, of at most kMaxMessageSize, leaves ample room for the
// records below kMaxHeldBytes.
constexpr uint32_t kMaxHeldBytes = 1024 * 1024;
constexpr uint32_t kMaxWaitingBytes = kMaxHeldBytes / 2;
static_assert(kMaxWaitingBytes + kMaxMessageSize <= kMaxHeldBytes - kMaxHeldBytes / 4,
              "an honest sender's largest message behind the most that may wait leaves room for the records");
// What a connection has received and the program has not yet taken, on the
// connection or in its poll group: kMaxUnreadMessages messages and
// kMaxUnreadBytes bytes (each message counted with its record). An unreliable
// message over either bound is dropped. Reliable ones are never dropped: once a
// bound is reached, the peer's datagrams that carry reliable messages are
// refused without acknowledgement, so that its sender keeps them and sends them
// again, until the program has taken half of what waits; what had already
// arrived may pass the bounds by what one service of the socket receives.
constexpr uint32_t kMaxUnreadMessages = 4096;
constexpr uint32_t kMaxUnreadBytes = 1024 * 1024;
// Connections a listen socket keeps open from one remote IPv4 address; one more
// is closed as soon as its handshake ends, before the program hears of it (the
// peer sees ClosedByPeer, reason 0). Handshakes under way from one address count
// too, up to twice this; beyond that a connect request gets no answer.
constexpr uint32_t kMaxConnectionsPerAddress = 32;

enum Result : int {
  Result_OK = 1,
  Result_Fail = 2,
  Result_InvalidParam = 8,    // unknown or invalid handle, bad arguments
  Result_InvalidState = 11,   // the connection is closed, or not in a state for this call
  Result_LimitExceeded = 25,  // message larger than kMaxMessageSize, or a bound of the send queue would be passed
};

struct ConnectionInfo {
  ConnectionState state;
  int end_reason;         // the peer's reason code once ClosedByPeer, else 0
  std::string end_debug;  // a short local explanation of the end, else empty
};

// One change of a connection's state, as handed to its status callback.
struct StatusChangedInfo {
  HConnection conn;
  ConnectionInfo info;  // the new state
  ConnectionState old_state;
};
using StatusChangedCallback = void (*)(StatusChangedInfo* info);

// An address and port; IPv4 is kept as an IPv4-mapped IPv6 address.
struct IPAddr {
  uint8_t ipv6[16];
  uint16_t port;

  void Clear();                          // all zero: any address, port 0
  bool ParseString(const char* text);    // "a.b.c.d:port", "a.b.c.d" (port 0), "[v6]:port", bare v6;
                                         // text after the first whitespace is ignored; false on junk (record then cleared)
  bool IsIPv4() const;                   // an IPv4-mapped address
  uint32_t GetIPv4() const;              // host byte order; 0 when not IPv4
  void SetIPv4(uint32_t ip_host_order, uint16_t port);
};

// One received message; freed exactly once, by its owner (MessagePtr). The record
// and its bytes are one allocation.
class Message {
 public:
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  static void operator delete(void* p) { ::operator delete(p); }

  HConnection connection() const { return connection_; }  // the connection it arrived on
  const void* data() const { return this + 1; }           // its bytes, exactly as sent
  uint32_t size() const { return size_; }

  // Tests and fuzzers only: a message holding a copy of `size` bytes, as if it
  // had arrived on `connection`, for handlers that take messages directly.
  static std::unique_ptr<Message> MakeForTesting(HConnection connection, const void* data, uint32_t size);

 private:
  friend class Sockets;
  Message(HConnection connection, uint32_t size) : connection_(connection), size_(size) {}
  static Message* Make(HConnection connection, const void* data, uint32_t size);  // null when out of memory

  HConnection connection_;
  uint32_t size_;  // the bytes follow the record
};
using MessagePtr = std::unique_ptr<Message>;

// One message of a SendMessages call; its bytes are copied before the call returns.
struct OutgoingMessage {
  HConnection conn;
  const void* data;
  uint32_t size;
  int send_flags;  // kSendReliable or kSendUnreliable
};

// The process's one interface; see NetworkingSockets().
class Sockets {
 public:
  // Listens on UDP at local (all zero: every local IPv4 address) for up to 4095
  // connections, at most kMaxConnectionsPerAddress from one address; each reports
  // its changes to callback. kInvalidListenSocket when the address is not IPv4 or
  // the port cannot be bound.
  HListenSocket CreateListenSocketIP(const IPAddr& local, StatusChangedCallback callback);
  // The address a listen socket is bound to (its port when 0 was asked for).
  bool GetListenSocketAddress(HListenSocket socket, IPAddr* address);

  // Starts connecting to remote; reports to callback: Connecting, then Connected or
  // ProblemDetectedLocally after the connect time-out. local, when given, is the
  // IPv4 address to send from (port 0: any). kInvalidConnection when an address
  // is not IPv4 or no socket can be opened there.
  HConnection ConnectByIPAddress(const IPAddr& remote, StatusChangedCallback callback, const IPAddr* local = nullptr);

  // Server side: takes an incoming connection that is Connecting; it becomes
  // Connected. Result_InvalidState for any other state or a client connection.
  Result AcceptConnection(HConnection conn);

  // Ends the connection and frees the handle: no more notices or messages for it.
  // reason reaches the peer; linger: what is queued is still delivered first.
  // false for an unknown handle.
  bool CloseConnection(HConnection conn, int reason, const char* debug, bool linger);

  // Closes the listen socket and, at once, every connection still open through it.
  bool CloseListenSocket(HListenSocket socket);

  HPollGroup CreatePollGroup();
  // Takes every connection out of the group; their waiting messages stay with them.
  bool DestroyPollGroup(HPollGroup group);
  // Moves conn into group (kInvalidPollGroup: into none), with the messages that
  // are already waiting for it. false for an unknown connection or group.
  bool SetConnectionPollGroup(HConnection conn, HPollGroup group);

  // Copies the bytes and queues them; never waits for the network. Reliable
  // messages sent while connecting leave once connected; unreliable ones are
  // dropped until then. Refused: handle unknown or 0 (InvalidParam), connection
  // closed (InvalidState), size over kMaxMessageSize or the connection's queue
  // too full to take it within its bounds (LimitExceeded).
  Result SendMessageToConnection(HConnection conn, const void* data, uint32_t size, int send_flags);

  // Sends each message as SendMessageToConnection would, in order; messages to
  // connections of one socket go on the wire together, in as few datagrams as
  // they fit. results, when given, gets each message's Result.
  void SendMessages(const OutgoingMessage* messages, int count, Result* results);

  // Moves at most max_messages waiting messages, oldest first, into out.
  int ReceiveMessagesOnPollGroup(HPollGroup group, MessagePtr* out, int max_messages);     // 0 none, n received, <0 invalid group
  int ReceiveMessagesOnConnection(HConnection conn, MessagePtr* out, int max_messages);    // 0 none, n received, <0 invalid connection

  void RunCallbacks();  // delivers pending status changes, in order, on the calling thread

  struct State;  // the layer's internals (internal.h)

 private:
  friend Sockets* NetworkingSockets();
  friend bool InitNetworking(std::string* error_message);
  explicit Sockets(State* state) : state_(state) {}

  State* state_;
};

bool InitNetworking(std::string* error_message);  // idempotent; false with a readable text on failure
Sockets* NetworkingSockets();                      // valid after a successful InitNetworking
// Defaults 10000/10000 ms; applies to connections created afterwards.
void SetTimeouts(uint32_t connect_timeout_ms, uint32_t idle_timeout_ms);

}  // namespace net
