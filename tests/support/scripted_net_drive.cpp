// Raw datagrams into the message layer's receive path: a listen socket of the
// layer on 127.0.0.1, fed by plain UDP sockets, exactly as a hostile peer on
// the network would feed it, reading the answers to its connect requests as a
// real peer does.
#include "support/scripted_drives.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/net.h"

namespace {

constexpr size_t kSenders = 4;
constexpr auto kAnswerBound = std::chrono::seconds(5);

// ENet's wire: the header, and the commands the probe sends.
constexpr uint16_t kConnectPeerId = 0x0fff;  // a connect request comes from no peer yet
constexpr uint16_t kHeaderSentTime = 0x8000;
constexpr uint8_t kCommandConnect = 2;
constexpr uint8_t kCommandAcknowledgeFlag = 0x80;
// A step's op with this bit sends its datagram as the peer its sender last
// became (see scripted_drives.h).
constexpr uint8_t kOpAsPeer = 0x10;

int openUdpSocket(uint32_t address = INADDR_LOOPBACK) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  return fd;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
void set16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// A well-formed ENet connect request with its own connect id.
std::string connectRequest(uint32_t connect_id) {
  std::string d;
  put16(d, kConnectPeerId | kHeaderSentTime);
  put16(d, 0);  // sent time
  d.push_back(static_cast<char>(kCommandConnect | kCommandAcknowledgeFlag));
  d.push_back(static_cast<char>(0xff));  // channel
  put16(d, 1);                           // reliable sequence number
  put16(d, 0);                           // the prober's own peer id
  d.push_back(static_cast<char>(0xff));  // incoming session
  d.push_back(static_cast<char>(0xff));  // outgoing session
  for (const uint32_t field : {1400u, 32768u, 2u, 0u, 0u, 5000u, 2u, 2u}) put32(d, field);
  put32(d, connect_id);
  put32(d, 0);  // data
  return d;
}

// The process's senders, made once, all on 127.0.0.1.
struct Sockets {
  std::array<int, kSenders> senders{};
  Sockets() {
    for (int& fd : senders) fd = openUdpSocket();
  }
};

Sockets& sockets() {
  static Sockets* s = new Sockets();  // kept for the process
  return *s;
}

void drain(int fd) {
  char buffer[2048];
  while (recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// Whether a datagram's header (when it has one) names no peer: the listen
// socket takes it for a connect request.
bool NamesNoPeer(const std::string& datagram) {
  return datagram.size() >= 2 &&
         (get16(reinterpret_cast<const uint8_t*>(datagram.data())) & kConnectPeerId) == kConnectPeerId;
}

// Calls visit(command, at) for each whole command of an uncompressed datagram,
// as ENet walks them, up to the first that is unknown or cut short.
template <class Visit>
void forEachCommand(uint8_t* data, size_t length, Visit visit) {
  if (length < 2) return;
  const uint16_t header = get16(data);
  if ((header & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0) return;
  size_t at = (header & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? sizeof(ENetProtocolHeader) : 2;
  while (at + sizeof(ENetProtocolCommandHeader) <= length) {
    const uint8_t command = data[at] & ENET_PROTOCOL_COMMAND_MASK;
    const size_t size = enet_protocol_command_size(command);
    if (size == 0 || at + size > length) return;
    size_t payload = 0;
    switch (command) {
      case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
        payload = get16(data + at + offsetof(ENetProtocolSendReliable, dataLength));
        break;
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
        payload = get16(data + at + offsetof(ENetProtocolSendUnreliable, dataLength));
        break;
      case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
        payload = get16(data + at + offsetof(ENetProtocolSendUnsequenced, dataLength));
        break;
      case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
        payload = get16(data + at + offsetof(ENetProtocolSendFragment, dataLength));
        break;
      default:
        break;
    }
    visit(command, data + at);
    at += size + payload;
  }
}

// What a sender read of the listen socket's answer to one of its connect
// requests: what the peer it became puts in its datagrams.
struct Answer {
  uint32_t connect_id;  // of the request answered, as it came back
  uint16_t wire_id;     // the id the peer's datagrams name
  uint8_t session;      // the session they carry
  uint16_t sequence;    // the answer's reliable sequence number
  uint16_t sent_time;   // the header's sent time on the answer's latest arrival
};

// One sender in one script.
struct Sender {
  std::vector<Answer> answers;  // one per connect id, in the order first read
  bool asking = false;          // has sent what may be a connect request since the last catch-up
};

// Reads every datagram waiting at the sender's socket, keeping the answers
// that came from the listen socket at port.
void readAnswers(int fd, uint16_t port, Sender& sender) {
  uint8_t buffer[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got <= 0) return;
    if (from.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || from.sin_port != htons(port) || got < 4) continue;
    if ((get16(buffer) & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) == 0) continue;
    const uint16_t sent_time = get16(buffer + 2);
    forEachCommand(buffer, static_cast<size_t>(got), [&](uint8_t command, const uint8_t* at) {
      if (command != ENET_PROTOCOL_COMMAND_VERIFY_CONNECT) return;
      Answer answer{};
      std::memcpy(&answer.connect_id, at + offsetof(ENetProtocolVerifyConnect, connectID), sizeof answer.connect_id);
      answer.wire_id = get16(at + offsetof(ENetProtocolVerifyConnect, outgoingPeerID));
      answer.session = at[offsetof(ENetProtocolVerifyConnect, outgoingSessionID)];
      answer.sequence = get16(at + offsetof(ENetProtocolCommandHeader, reliableSequenceNumber));
      answer.sent_time = sent_time;
      const auto same = std::find_if(sender.answers.begin(), sender.answers.end(),
                                     [&](const Answer& a) { return a.connect_id == answer.connect_id; });
      if (same == sender.answers.end()) {
        sender.answers.push_back(answer);
      } else if (same->wire_id == answer.wire_id && same->session == answer.session &&
                 same->sequence == answer.sequence) {
        same->sent_time = sent_time;  // the same answer again
      } else {
        // A new handshake for the same connect id, the old one forgotten.
        sender.answers.erase(same);
        sender.answers.push_back(answer);
      }
    });
  }
}

// Makes a datagram the peer's: the header names the wire id and session the
// answer gave, and every acknowledgement on channel 0xff acknowledges the
// answer, echoing its sequence number and latest sent time.
void writeAsPeer(std::string& datagram, const Answer& answer) {
  if (datagram.size() < 2) return;
  auto* data = reinterpret_cast<uint8_t*>(datagram.data());
  const uint16_t flags = get16(data) & ENET_PROTOCOL_HEADER_FLAG_MASK;
  set16(data, static_cast<uint16_t>(flags | (answer.session << ENET_PROTOCOL_HEADER_SESSION_SHIFT) |
                                    (answer.wire_id & ENET_PROTOCOL_MAXIMUM_PEER_ID)));
  forEachCommand(data, datagram.size(), [&](uint8_t command, uint8_t* at) {
    if (command != ENET_PROTOCOL_COMMAND_ACKNOWLEDGE ||
        at[offsetof(ENetProtocolCommandHeader, channelID)] != 0xff) {
      return;
    }
    set16(at + offsetof(ENetProtocolAcknowledge, receivedReliableSequenceNumber), answer.sequence);
    set16(at + offsetof(ENetProtocolAcknowledge, receivedSentTime), answer.sent_time);
  });
}

// What one script saw of its listen socket's connections.
struct Observed {
  net::Sockets* layer = nullptr;
  net::HPollGroup group = net::kInvalidPollGroup;
  std::map<net::HConnection, net::ConnectionState> state;  // as last reported
  std::vector<net::HConnection> let_go;                      // closed by us; nothing more may come
  std::string broken;
};
Observed* g_observed = nullptr;

void fail(Observed& o, const std::string& what) {
  if (o.broken.empty()) o.broken = what;
}

// The status callback: notices must follow a connection's life, in order.
void onStatus(net::StatusChangedInfo* info) {
  Observed* o = g_observed;
  if (o == nullptr) return;
  const net::HConnection conn = info->conn;
  if (std::find(o->let_go.begin(), o->let_go.end(), conn) != o->let_go.end()) {
    fail(*o, "a notice for a connection already let go");
    return;
  }
  const auto it = o->state.find(conn);
  const net::ConnectionState before = it == o->state.end() ? net::ConnectionState_None : it->second;
  if (info->old_state != before) fail(*o, "a notice whose old state is not the state last reported");
  switch (info->info.state) {
    case net::ConnectionState_Connecting:
      if (before != net::ConnectionState_None) fail(*o, "a connection reported connecting twice");
      o->state[conn] = net::ConnectionState_Connecting;
      o->layer->AcceptConnection(conn);
      o->layer->SetConnectionPollGroup(conn, o->group);
      break;
    case net::ConnectionState_Connected:
      if (before != net::ConnectionState_Connecting) fail(*o, "connected without connecting first");
      o->state[conn] = net::ConnectionState_Connected;
      break;
    case net::ConnectionState_ClosedByPeer:
    case net::ConnectionState_ProblemDetectedLocally:
      if (before != net::ConnectionState_Connecting && before != net::ConnectionState_Connected) {
        fail(*o, "an end of a connection that was not open");
      }
      o->state[conn] = info->info.state;
      o->layer->CloseConnection(conn, 0, nullptr, false);
      o->let_go.push_back(conn);
      break;
    default:
      fail(*o, "a notice of a state a connection never enters here");
      break;
  }
}

// Sends a connect request and waits for its answer: the layer has then read
// every datagram that reached the listen socket before it. Each probe comes
// from an address of its own in 127.1.0.0/16, so that the handshakes it leaves
// behind never count against the senders' address, nor pile up on one.
bool probe(uint16_t port, uint32_t connect_id) {
  const int fd = openUdpSocket(0x7f010001u + (connect_id & 0xffff));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const std::string request = connectRequest(connect_id);
  sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
      // The answer carries the request's connect id.
      char buffer[2048];
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got > 0 && std::string(buffer, static_cast<size_t>(got)).find(request.substr(request.size() - 8, 4)) !=
                         std::string::npos) {
        return true;
      }
    }
  }
}

// Brings the layer up to date with everything sent so far, then takes its
// notices and messages and checks them.
void catchUp(Observed& o, uint16_t port, uint32_t& connect_id) {
  // The answer to a first probe comes once the datagrams before it are read;
  // the layer takes the second only after handling all they caused.
  for (int i = 0; i < 2; ++i) {
    if (!probe(port, connect_id++)) {
      fail(o, "the message layer stopped answering connect requests");
      return;
    }
  }
  o.layer->RunCallbacks();
  for (;;) {
    net::MessagePtr message;
    const int got = o.layer->ReceiveMessagesOnPollGroup(o.group, &message, 1);
    if (got < 0) fail(o, "the poll group is no longer valid");
    if (got <= 0) return;
    const net::HConnection from = message->connection();
    if (o.state.find(from) == o.state.end()) fail(o, "a message on a connection never reported");
    if (std::find(o.let_go.begin(), o.let_go.end(), from) != o.let_go.end()) {
      fail(o, "a message on a connection already let go");
    }
    if (message->size() > net::kMaxMessageSize) fail(o, "a message over the size limit was delivered");
    if (message->size() > 0 && message->data() == nullptr) fail(o, "a message without its bytes");
  }
}

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ == size_; }
  uint8_t byte() { return done() ? 0 : data_[at_++]; }
  std::string block() {
    const uint8_t low = byte();
    const size_t asked = static_cast<size_t>(low | (byte() << 8));
    const size_t length = std::min(asked, size_ - at_);
    std::string out(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

std::string runNetScript(const uint8_t* data, size_t size) {
  std::string error;
  if (!net::InitNetworking(&error)) return "net layer: " + error;
  Observed o;
  o.layer = net::NetworkingSockets();
  // A fresh listen socket per script. It names each connection with a random
  // id and sessions and numbers its answer at random, but the senders read the
  // answers and write what they read, so the same script meets the same state
  // every time.
  net::IPAddr local;
  local.Clear();
  local.SetIPv4(0x7f000001, 0);
  g_observed = &o;
  const net::HListenSocket listen = o.layer->CreateListenSocketIP(local, &onStatus);
  if (listen == net::kInvalidListenSocket) return "could not listen on 127.0.0.1";
  net::IPAddr bound;
  bound.Clear();
  o.layer->GetListenSocketAddress(listen, &bound);
  o.group = o.layer->CreatePollGroup();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(bound.port);
  uint32_t connect_id = 0x50000000u;  // also numbers the probes' addresses
  std::array<Sender, kSenders> senders;
  for (const int fd : sockets().senders) drain(fd);  // nothing there is from this listen socket

  // A catch-up costs two round trips through the layer's thread: none is
  // made when nothing has been sent since the last. Once made, every answer to
  // the datagrams before it is at its sender's socket.
  bool sent = false;
  auto catchUpAndRead = [&] {
    if (sent) catchUp(o, bound.port, connect_id);
    sent = false;
    for (size_t i = 0; i < kSenders; ++i) {
      readAnswers(sockets().senders[i], bound.port, senders[i]);
      senders[i].asking = false;
    }
  };
  Script script(data, size);
  while (!script.done() && o.broken.empty()) {
    const uint8_t op = script.byte();
    if ((op & 0x0f) == 0x0f) {
      catchUpAndRead();
      continue;
    }
    std::string datagram = script.block();
    const size_t which = op % kSenders;
    Sender& sender = senders[which];
    if ((op & kOpAsPeer) != 0) {
      // Whether the layer has answered the sender's latest requests yet must
      // not depend on the layer's thread.
      if (sender.asking) catchUpAndRead();
      if (!o.broken.empty()) break;
    }
    readAnswers(sockets().senders[which], bound.port, sender);
    if ((op & kOpAsPeer) != 0 && !sender.answers.empty()) writeAsPeer(datagram, sender.answers.back());
    if (NamesNoPeer(datagram)) sender.asking = true;
    sendto(sockets().senders[which], datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
    sent = true;
  }
  if (o.broken.empty() && sent) catchUp(o, bound.port, connect_id);

  o.layer->CloseListenSocket(listen);
  o.layer->DestroyPollGroup(o.group);
  o.layer->RunCallbacks();
  g_observed = nullptr;
  for (const int fd : sockets().senders) drain(fd);
  return o.broken;
}
