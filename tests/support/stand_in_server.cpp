#include "support/stand_in_server.h"

#include <algorithm>

#include "support/net_layer.h"
#include "support/pump.h"

using nettest::Net;

StandInServer::StandInServer() {
  Net();
  current_ = this;
  net::IPAddr local;
  local.Clear();
  local.SetIPv4(0x7f000001, 0);
  listen = Net()->CreateListenSocketIP(local, &StandInServer::onStatus);
  // When listening fails or its address can't be read, listen_address is left cleared.
  if (listen == net::kInvalidListenSocket || !Net()->GetListenSocketAddress(listen, &listen_address)) {
    listen_address.Clear();
  }
  group = Net()->CreatePollGroup();
}

StandInServer::~StandInServer() {
  for (auto c : clients) Net()->CloseConnection(c, 0, "test over", false);
  for (auto c : accepted) Net()->CloseConnection(c, 0, "test over", false);
  Net()->CloseListenSocket(listen);
  Net()->DestroyPollGroup(group);
  // current_ still points here, so the close notices this delivers are recorded in this object.
  nettest::RunCallbacks();
  if (current_ == this) current_ = nullptr;
}

void StandInServer::onStatus(net::StatusChangedInfo* info) {
  nettest::ServerStatus(info);
  StandInServer* self = current_;
  if (self == nullptr) return;
  switch (info->info.state) {
    case net::ConnectionState_Connecting:
      // While accepting is false, a connecting connection is neither accepted nor put in the
      // group, so its messages never reach received.
      if (self->accepting) {
        // A connection can come, send everything and close before this notice is
        // delivered: the accept is then refused as it is no longer Connecting, but
        // its messages still belong in the group.
        const net::Result accept = Net()->AcceptConnection(info->conn);
        if ((accept == net::Result_OK || accept == net::Result_InvalidState) &&
            Net()->SetConnectionPollGroup(info->conn, self->group)) {
          self->accepted.push_back(info->conn);
        }
      }
      break;
    case net::ConnectionState_Connected:
      self->connected.push_back(info->conn);
      break;
    case net::ConnectionState_ClosedByPeer:
    case net::ConnectionState_ProblemDetectedLocally:
      self->ended.push_back({info->conn, info->info.state, info->info.end_reason});
      break;
    default:
      break;
  }
}

void StandInServer::pump() {
  nettest::RunCallbacks();
  net::MessagePtr batch[64];
  int n;
  // Drains in batches of 64 until the group has nothing left; each message's text is copied and
  // the message freed at once.
  while ((n = Net()->ReceiveMessagesOnPollGroup(group, batch, 64)) > 0) {
    for (int i = 0; i < n; ++i) {
      received.push_back({batch[i]->connection(), nettest::Text(*batch[i])});
      batch[i].reset();
    }
  }
}

net::HConnection StandInServer::connect(uint32_t local_ipv4) {
  net::IPAddr local;
  local.SetIPv4(local_ipv4, 0);
  const net::HConnection c =
      Net()->ConnectByIPAddress(listen_address, nettest::ClientStatus, local_ipv4 != 0 ? &local : nullptr);
  if (c != net::kInvalidConnection) clients.push_back(c);
  return c;
}

bool StandInServer::waitConnected(net::HConnection client) {
  // If client is unknown, index equals clients.size(), so the wait needs more accepted connections
  // than clients were ever made.
  const size_t index = std::find(clients.begin(), clients.end(), client) - clients.begin();
  return pumpUntil(nettest::RunCallbacks, [&] {
    return nettest::ClientNotices().Has(client, net::ConnectionState_Connected) && accepted.size() > index;
  });
}

net::HConnection StandInServer::serverSideOf(net::HConnection client) const {
  // With clients [a, b] and only x accepted, b's index 1 is past accepted, so it has no server
  // side yet.
  const size_t index = std::find(clients.begin(), clients.end(), client) - clients.begin();
  return index < accepted.size() ? accepted[index] : net::kInvalidConnection;
}

namespace {
// Callbacks and `receive` (one of the layer's receive calls, into a batch)
// until `count` messages have come or `bound` has passed.
template <class Receive>
std::vector<net::MessagePtr> receiveUntil(Receive receive, size_t count, std::chrono::milliseconds bound) {
  std::vector<net::MessagePtr> got;
  pumpUntil(
      [&] {
        nettest::RunCallbacks();
        net::MessagePtr batch[64];
        int n;
        // Each pass drains every waiting batch, so got can overshoot count; on timeout it holds
        // fewer.
        while ((n = receive(batch, 64)) > 0) {
          for (int i = 0; i < n; ++i) got.push_back(std::move(batch[i]));
        }
      },
      [&] { return got.size() >= count; }, bound);
  return got;
}
}  // namespace

std::vector<net::MessagePtr> StandInServer::receiveOnServer(size_t count, std::chrono::milliseconds bound) {
  return receiveUntil([this](net::MessagePtr* out, int max) { return Net()->ReceiveMessagesOnPollGroup(group, out, max); },
                      count, bound);
}

std::vector<net::MessagePtr> StandInServer::receiveOnClient(net::HConnection client, size_t count,
                                                            std::chrono::milliseconds bound) {
  return receiveUntil(
      [client](net::MessagePtr* out, int max) { return Net()->ReceiveMessagesOnConnection(client, out, max); }, count,
      bound);
}

void StandInServer::close(net::HConnection conn) { Net()->CloseConnection(conn, 0, "test closes", false); }

std::vector<StandInServer::Received> StandInServer::messagesWithTag(uint16_t tag) const {
  std::vector<Received> out;
  for (const auto& r : received) {
    if (r.tag() == tag) out.push_back(r);
  }
  return out;
}
