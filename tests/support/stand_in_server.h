// The stand-in server of the message-layer, client and screen tests: listens
// on 127.0.0.1 at a free port and accepts every connection into its poll
// group. It records each status notice of its connections (in
// nettest::ServerNotices), the connections that came up and those that ended,
// keeps the messages its pump receives, and sends hand-built messages. It can
// open client connections to itself, whose notices go to nettest::ClientNotices.
//
// One at a time per process: the listen socket's callback reaches the newest.
// Everything here is for the one test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/net.h"
#include "network_signals.h"

class StandInServer {
 public:
  struct Received {
    net::HConnection from;
    std::string bytes;
    uint16_t tag() const { return MessageReader(bytes.data(), bytes.size()).readTag(); }
  };
  struct Ended {
    net::HConnection conn;
    net::ConnectionState state;
    int reason;
  };

  StandInServer();
  // Closes every connection it opened or accepted, its listen socket and its
  // poll group, and delivers the notices that follow.
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  bool listening() const { return listen != net::kInvalidListenSocket && listen_address.port != 0; }
  uint16_t port() const { return listen_address.port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  // One pass: the net layer's callbacks (accepting newcomers), then every
  // message waiting in the poll group into `received`.
  void pump();

  // A client connection to this server, from `local_ipv4` (host order) when not
  // 0; it comes up over later passes.
  net::HConnection connect(uint32_t local_ipv4 = 0);
  // Runs callbacks until `client` is Connected and the server has accepted it.
  bool waitConnected(net::HConnection client);
  // The server's side of `client`, once accepted; kInvalidConnection before.
  net::HConnection serverSideOf(net::HConnection client) const;

  // Runs callbacks and takes messages off the poll group, or off one client
  // connection, until `count` have come or `bound` has passed.
  std::vector<net::MessagePtr> receiveOnServer(size_t count,
                                               std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
  std::vector<net::MessagePtr> receiveOnClient(net::HConnection client, size_t count,
                                               std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

  template <class Record>
  void send(net::HConnection to, uint16_t tag, const Record& record, int flags = net::kSendReliable) {
    const std::string bytes = encodeMessage(tag, record);
    net::NetworkingSockets()->SendMessageToConnection(to, bytes.data(), static_cast<uint32_t>(bytes.size()), flags);
  }
  void close(net::HConnection conn);

  std::vector<Received> messagesWithTag(uint16_t tag) const;

  bool accepting = true;  // false: newcomers stay Connecting until the test accepts them
  net::IPAddr listen_address{};
  net::HListenSocket listen = net::kInvalidListenSocket;
  net::HPollGroup group = net::kInvalidPollGroup;
  std::vector<net::HConnection> clients;    // opened by connect, in order
  std::vector<net::HConnection> accepted;   // in order of acceptance
  std::vector<net::HConnection> connected;  // server sides, in the order they came up
  std::vector<Ended> ended;                 // server sides closed by their peer or timed out
  std::vector<Received> received;           // what pump took, in arrival order

 private:
  static void onStatus(net::StatusChangedInfo* info);

  inline static StandInServer* current_ = nullptr;
};
