// Raw datagrams into the message layer's receive path: a listen socket of the
// layer on 127.0.0.1, fed by plain UDP sockets, exactly as a hostile peer on
// the network would feed it.
#include "support/scripted_drives.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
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
  // A fresh listen socket per script: ENet hands out peer slots and sessions
  // in order, so the same datagrams meet the same state every time.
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

  // A catch-up costs two round trips through the layer's thread: none is
  // made when nothing has been sent since the last.
  bool sent = false;
  Script script(data, size);
  while (!script.done() && o.broken.empty()) {
    const uint8_t op = script.byte();
    if ((op & 0x0f) == 0x0f) {
      if (sent) catchUp(o, bound.port, connect_id);
      sent = false;
      continue;
    }
    const std::string datagram = script.block();
    sendto(sockets().senders[op % kSenders], datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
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
