/*
 * Implements Participant and its helpers. Each constructor opens a loopback connection and enters
 * itself in a file-local registry keyed by connection handle, so the one static statusCallback can
 * route each notice to the right object's onStatus. poll drains the connection one message at a
 * time, stamping tag and arrival time, and echoes pings at once when auto_echo is set. The
 * decoding accessors filter the kept messages by tag. The free functions spread source addresses,
 * wait for a UDP port to come free, and send echoes at a steady rate.
 */
#include "support/participant.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <thread>

namespace {
// Every live participant by its connection; only the test thread touches it.
std::map<net::HConnection, Participant*>& registry() {
  // A function-local static, so the map exists on first use, before any participant registers.
  static std::map<net::HConnection, Participant*> participants;
  return participants;
}

// Keeps only messages whose tag matches, then reads past the tag and decodes one record from each,
// preserving arrival order.
template <class Record>
std::vector<Record> decodeAll(const std::vector<Participant::Received>& received, uint16_t tag) {
  std::vector<Record> out;
  for (const auto& message : received) {
    if (message.tag != tag) continue;
    MessageReader reader(message.bytes.data(), message.bytes.size());
    reader.readTag();
    out.push_back(reader.readRecord<Record>());
  }
  return out;
}
}  // namespace

Participant::Participant(uint16_t port, uint32_t local_ipv4) {
  std::string error;
  if (!net::InitNetworking(&error)) throw std::runtime_error("net layer: " + error);
  net::IPAddr remote;
  remote.Clear();
  remote.SetIPv4(0x7f000001, port);
  net::IPAddr local;
  local.SetIPv4(local_ipv4, 0);
  connection_ = net::NetworkingSockets()->ConnectByIPAddress(remote, &Participant::statusCallback,
                                                             local_ipv4 != 0 ? &local : nullptr);
  if (connection_ == net::kInvalidConnection) throw std::runtime_error("could not start a connection");
  // Set here because the first status notice arrives only in a later RunCallbacks pass.
  state_ = net::ConnectionState_Connecting;
  registry()[connection_] = this;
}

// Closes before leaving the registry; close does nothing if already closed. Notices for this
// handle that arrive afterwards find no entry and are dropped.
Participant::~Participant() {
  close();
  registry().erase(connection_);
}

// Static so it can be handed to the net layer; it ignores connections not in the registry.
void Participant::statusCallback(net::StatusChangedInfo* info) {
  const auto it = registry().find(info->conn);
  if (it != registry().end()) it->second->onStatus(*info);
}

// Records every state, but only ClosedByPeer and ProblemDetectedLocally set ended_, and nothing
// clears it again.
void Participant::onStatus(const net::StatusChangedInfo& info) {
  state_ = info.info.state;
  if (state_ == net::ConnectionState_ClosedByPeer || state_ == net::ConnectionState_ProblemDetectedLocally) {
    ended_ = true;
  }
}

// Guarded by closed_, so closing twice sends one CloseConnection; afterwards poll returns at once.
void Participant::close() {
  if (closed_) return;
  net::NetworkingSockets()->CloseConnection(connection_, 0, nullptr, false);
  closed_ = true;
  ended_ = true;
  state_ = net::ConnectionState_None;
}

void Participant::sendRaw(const std::string& bytes, int send_flags) {
  net::NetworkingSockets()->SendMessageToConnection(connection_, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                    send_flags);
}

void Participant::listRooms() {
  RoomRequest request;
  request.command = RR_LIST_ROOMS;
  sendRaw(encodeMessage(MSG_ROOM_REQUEST, request));
}

void Participant::joinRoom(int room, const std::string& nickname) {
  RoomRequest request;
  request.command = RR_JOIN_ROOM;
  request.desired_room = room;
  request.nickname = nickname;
  sendRaw(encodeMessage(MSG_ROOM_REQUEST, request));
}

void Participant::makeRoom(const std::string& nickname) {
  RoomRequest request;
  request.command = RR_MAKE_ROOM;
  request.nickname = nickname;
  sendRaw(encodeMessage(MSG_ROOM_REQUEST, request));
}

// Inputs go unreliable; every other request uses sendRaw's default flags.
void Participant::sendInput(const InputMessage& input) {
  sendRaw(encodeMessage(MSG_CLIENT_INPUT, input), net::kSendUnreliable);
}

void Participant::echo(const PingMessage& ping) { sendRaw(encodeMessage(MSG_PING, ping)); }

// Receives one message per call until the layer reports none. A message shorter than two bytes
// keeps the tag 0xffff.
void Participant::poll() {
  if (closed_) return;
  for (;;) {
    net::MessagePtr message;
    if (net::NetworkingSockets()->ReceiveMessagesOnConnection(connection_, &message, 1) <= 0) return;
    Received r;
    r.bytes.assign(static_cast<const char*>(message->data()), message->size());
    r.at = std::chrono::steady_clock::now();
    r.tag = 0xffff;
    if (r.bytes.size() >= 2) {
      MessageReader reader(r.bytes.data(), r.bytes.size());
      r.tag = reader.readTag();
    }
    // The echo goes out before the ping is stored, so the server sees it within this same poll.
    if (auto_echo && r.tag == MSG_PING && r.bytes.size() >= 6) {
      MessageReader reader(r.bytes.data(), r.bytes.size());
      reader.readTag();
      echo(reader.readRecord<PingMessage>());
    }
    received.push_back(std::move(r));
  }
}

std::vector<uint16_t> Participant::tags() const {
  std::vector<uint16_t> out;
  for (const auto& message : received) out.push_back(message.tag);
  return out;
}

// For example, tags {3, 5, 3} with `tag` 3 give 2.
size_t Participant::count(uint16_t tag) const {
  size_t n = 0;
  for (const auto& message : received) n += message.tag == tag ? 1 : 0;
  return n;
}

std::vector<LobbyState> Participant::lobbyStates() const { return decodeAll<LobbyState>(received, MSG_LOBBY_STATE); }
std::vector<RoomState> Participant::roomStates() const { return decodeAll<RoomState>(received, MSG_ROOM_STATE); }
std::vector<GameState> Participant::gameStates() const { return decodeAll<GameState>(received, MSG_GAME_STATE); }
std::vector<PingMessage> Participant::pings() const { return decodeAll<PingMessage>(received, MSG_PING); }

uint32_t spreadLoopbackAddress(size_t index) { return 0x7f000001 + static_cast<uint32_t>(index / 16); }

// Binds a UDP socket on INADDR_ANY and closes it at once, retrying every 2 ms until the bound. A
// failed socket() counts as not free.
bool waitForFreeUdpPort(uint16_t port, std::chrono::milliseconds bound) {
  const auto bindable = [port] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    const bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    return free;
  };
  return waitUntil(bindable, bound, std::chrono::milliseconds(2));
}

// Sends however many echoes are due by elapsed time, numbered from 0. For example, at rate 1000
// and 10.5 ms elapsed, due is 10, so the pings numbered up to 9 have gone. It then drains for one
// more second so late replies can arrive.
uint64_t echoAtRate(Participant& from, double rate, std::chrono::duration<double> duration,
                    const std::function<void()>& drain) {
  using Clock = std::chrono::steady_clock;
  uint64_t sent = 0;
  const auto start = Clock::now();
  for (;;) {
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (elapsed >= duration) break;
    const auto due = static_cast<uint64_t>(elapsed.count() * rate);
    for (; sent < due; ++sent) from.echo(PingMessage{static_cast<uint32_t>(sent)});
    drain();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto drain_until = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < drain_until) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return sent;
}
