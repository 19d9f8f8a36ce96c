// A stand-in server for client tests: listens on 127.0.0.1 at an ephemeral
// port, accepts every connection, records each received message and each end
// of a connection, and sends hand-built messages to the clients it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/net.h"
#include "network_signals.h"
#include "support/child_process.h"

class LoopbackPeer {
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

  LoopbackPeer() {
    std::string error;
    net::InitNetworking(&error);
    sockets_ = net::NetworkingSockets();
    net::IPAddr local;
    local.Clear();
    local.SetIPv4(0x7f000001, 0);
    listen_ = sockets_->CreateListenSocketIP(local, &LoopbackPeer::onStatus);
    net::IPAddr bound;
    bound.Clear();
    sockets_->GetListenSocketAddress(listen_, &bound);
    port_ = bound.port;
    group_ = sockets_->CreatePollGroup();
    instance_ = this;
  }

  ~LoopbackPeer() {
    sockets_->CloseListenSocket(listen_);
    sockets_->DestroyPollGroup(group_);
    instance_ = nullptr;
  }

  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool listening() const { return listen_ != net::kInvalidListenSocket && port_ != 0; }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Runs the layer's callbacks (accepting newcomers) and collects messages.
  void pump() {
    sockets_->RunCallbacks();
    net::MessagePtr msg;
    while (sockets_->ReceiveMessagesOnPollGroup(group_, &msg, 1) == 1) {
      received.push_back({msg->connection(),
                          std::string(static_cast<const char*>(msg->data()), msg->size())});
      msg.reset();
    }
  }

  template <class Condition>
  bool pumpUntil(Condition condition, std::chrono::milliseconds timeout) {
    return waitUntil(
        [&] {
          pump();
          return condition();
        },
        timeout, std::chrono::milliseconds(2));
  }

  template <class Record>
  void send(net::HConnection to, uint16_t tag, const Record& record, int flags = net::kSendReliable) {
    const std::string bytes = encodeMessage(tag, record);
    sockets_->SendMessageToConnection(to, bytes.data(), static_cast<uint32_t>(bytes.size()), flags);
  }

  void close(net::HConnection conn) { sockets_->CloseConnection(conn, 0, "test closes", false); }

  std::vector<Received> messagesWithTag(uint16_t tag) const {
    std::vector<Received> out;
    for (const auto& r : received) {
      if (r.tag() == tag) out.push_back(r);
    }
    return out;
  }

  std::vector<net::HConnection> connected;
  std::vector<Ended> ended;
  std::vector<Received> received;

 private:
  static void onStatus(net::StatusChangedInfo* info) {
    LoopbackPeer* self = instance_;
    if (self == nullptr) return;
    switch (info->info.state) {
      case net::ConnectionState_Connecting:
        self->sockets_->AcceptConnection(info->conn);
        self->sockets_->SetConnectionPollGroup(info->conn, self->group_);
        break;
      case net::ConnectionState_Connected:
        self->connected.push_back(info->conn);
        break;
      case net::ConnectionState_ClosedByPeer:
      case net::ConnectionState_ProblemDetectedLocally:
        self->ended.push_back({info->conn, info->info.state, info->info.end_reason});
        self->sockets_->CloseConnection(info->conn, 0, "", false);
        break;
      default:
        break;
    }
  }

  inline static LoopbackPeer* instance_ = nullptr;
  net::Sockets* sockets_ = nullptr;
  net::HListenSocket listen_ = net::kInvalidListenSocket;
  net::HPollGroup group_ = net::kInvalidPollGroup;
  uint16_t port_ = 0;
};
