#include "net_support.h"

#include <algorithm>

namespace nettest {

namespace {
bool g_in_run_callbacks = false;
}  // namespace

Loopback* Loopback::current = nullptr;

Notices& ServerNotices() {
  static Notices n;
  return n;
}
Notices& ClientNotices() {
  static Notices n;
  return n;
}

static void Record(Notices& n, net::StatusChangedInfo* info) {
  if (!g_in_run_callbacks || std::this_thread::get_id() != n.run_thread) n.outside_run_callbacks = true;
  n.all.push_back(*info);
}

void ServerStatus(net::StatusChangedInfo* info) {
  Record(ServerNotices(), info);
  Loopback* lb = Loopback::current;
  if (lb == nullptr || info->info.state != net::ConnectionState_Connecting) return;
  if (Net()->AcceptConnection(info->conn) == net::Result_OK && Net()->SetConnectionPollGroup(info->conn, lb->group)) {
    lb->accepted.push_back(info->conn);
  }
}

void ClientStatus(net::StatusChangedInfo* info) { Record(ClientNotices(), info); }

net::Sockets* Net() {
  std::string error;
  if (!net::InitNetworking(&error)) {
    ADD_FAILURE() << "InitNetworking: " << error;
    return nullptr;
  }
  return net::NetworkingSockets();
}

void RunCallbacks() {
  ServerNotices().run_thread = std::this_thread::get_id();
  ClientNotices().run_thread = std::this_thread::get_id();
  g_in_run_callbacks = true;
  Net()->RunCallbacks();
  g_in_run_callbacks = false;
}

Loopback::Loopback() {
  Net();
  current = this;
  net::IPAddr local;
  local.SetIPv4(0x7f000001, 0);
  listen = Net()->CreateListenSocketIP(local, ServerStatus);
  EXPECT_NE(listen, net::kInvalidListenSocket);
  EXPECT_TRUE(Net()->GetListenSocketAddress(listen, &address));
  group = Net()->CreatePollGroup();
  EXPECT_NE(group, net::kInvalidPollGroup);
}

Loopback::~Loopback() {
  for (auto c : clients) Net()->CloseConnection(c, 0, "test over", false);
  for (auto c : accepted) Net()->CloseConnection(c, 0, "test over", false);
  Net()->CloseListenSocket(listen);
  Net()->DestroyPollGroup(group);
  RunCallbacks();
  if (current == this) current = nullptr;
}

net::HConnection Loopback::Connect(uint32_t local_ipv4) {
  net::IPAddr local;
  local.SetIPv4(local_ipv4, 0);
  net::HConnection c = Net()->ConnectByIPAddress(address, ClientStatus, local_ipv4 != 0 ? &local : nullptr);
  EXPECT_NE(c, net::kInvalidConnection);
  clients.push_back(c);
  return c;
}

bool Loopback::WaitConnected(net::HConnection client) {
  size_t index = std::find(clients.begin(), clients.end(), client) - clients.begin();
  return PumpUntil([&] { return ClientNotices().Has(client, net::ConnectionState_Connected) && accepted.size() > index; });
}

net::HConnection Loopback::ServerSideOf(net::HConnection client) const {
  size_t index = std::find(clients.begin(), clients.end(), client) - clients.begin();
  return index < accepted.size() ? accepted[index] : net::kInvalidConnection;
}

std::vector<net::MessagePtr> Loopback::ReceiveOnServer(size_t count, int timeout_ms) {
  std::vector<net::MessagePtr> got;
  PumpUntil(
      [&] {
        net::MessagePtr batch[64];
        int n;
        while ((n = Net()->ReceiveMessagesOnPollGroup(group, batch, 64)) > 0) {
          for (int i = 0; i < n; ++i) got.push_back(std::move(batch[i]));
        }
        return got.size() >= count;
      },
      timeout_ms);
  return got;
}

std::vector<net::MessagePtr> Loopback::ReceiveOnClient(net::HConnection client, size_t count, int timeout_ms) {
  std::vector<net::MessagePtr> got;
  PumpUntil(
      [&] {
        net::MessagePtr batch[64];
        int n;
        while ((n = Net()->ReceiveMessagesOnConnection(client, batch, 64)) > 0) {
          for (int i = 0; i < n; ++i) got.push_back(std::move(batch[i]));
        }
        return got.size() >= count;
      },
      timeout_ms);
  return got;
}

std::string Bytes(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& ch : s) {
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

std::string Text(const net::Message& m) { return std::string(static_cast<const char*>(m.data()), m.size()); }

}  // namespace nettest
