// A test participant: one client connection that speaks the wire protocol
// through the net layer. It sends room requests, inputs, ping echoes or any raw
// bytes, and keeps every message it receives with its arrival time.
//
// Its status changes arrive through the net layer's RunCallbacks, which the
// test's pump runs (an in-process Server's runCallbacks delivers them too).
// Everything here is for the one test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/net.h"
#include "network_signals.h"
#include "support/pump.h"

class Participant {
 public:
  struct Received {
    uint16_t tag;       // the message's tag, or 0xffff when it had none
    std::string bytes;  // the whole message, tag included
    std::chrono::steady_clock::time_point at;
  };

  // Connects to 127.0.0.1 at `port`, from `local_ipv4` (host order; 0: any
  // address). The connection comes up over later pumps.
  explicit Participant(uint16_t port = 25565, uint32_t local_ipv4 = 0);
  // Closes the connection if it is still open.
  ~Participant();
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  net::HConnection connection() const { return connection_; }
  net::ConnectionState state() const { return state_; }
  bool connected() const { return state_ == net::ConnectionState_Connected; }
  // True once the connection has ended, from either side.
  bool ended() const { return ended_; }

  void sendRaw(const std::string& bytes, int send_flags = net::kSendReliable);
  void listRooms();
  void joinRoom(int room, const std::string& nickname);
  void makeRoom(const std::string& nickname);
  void sendInput(const InputMessage& input);
  void echo(const PingMessage& ping);
  // Closes this end; the server sees the connection closed by its peer.
  void close();

  // Takes every waiting message into `received`; with `auto_echo` each ping
  // is echoed as it comes in.
  void poll();
  bool auto_echo = false;

  std::vector<Received> received;
  std::vector<uint16_t> tags() const;
  size_t count(uint16_t tag) const;
  // The messages of one kind, decoded, in arrival order.
  std::vector<LobbyState> lobbyStates() const;
  std::vector<RoomState> roomStates() const;
  std::vector<GameState> gameStates() const;
  std::vector<PingMessage> pings() const;

  // The status callback given to the net layer for every participant.
  static void statusCallback(net::StatusChangedInfo* info);

 private:
  void onStatus(const net::StatusChangedInfo& info);

  net::HConnection connection_ = net::kInvalidConnection;
  net::ConnectionState state_ = net::ConnectionState_None;
  bool ended_ = false;
  bool closed_ = false;  // this end has let the connection go
};

// A loopback address to send from for the index-th of many connections: a
// listen socket keeps at most net::kMaxConnectionsPerAddress from one address, so
// tools that stand for many players spread them, 16 to an address.
uint32_t spreadLoopbackAddress(size_t index);

// Waits until UDP `port` can be bound on every local address, as a server about
// to listen needs: the net layer lets a closed listen socket go in its own time.
bool waitForFreeUdpPort(uint16_t port, std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

// Sends `rate` ping echoes a second from `from` for `duration`, calling `drain`
// between bursts and through one more second; returns how many it sent.
uint64_t echoAtRate(Participant& from, double rate, std::chrono::duration<double> duration,
                    const std::function<void()>& drain);
