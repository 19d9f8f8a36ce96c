// A client that closes with linger and leaves at once, for the tests of closes at
// process exit:
//   net_linger_close PORT COUNT connected|connecting
// Connects to 127.0.0.1:PORT, sends COUNT reliable messages "message 0".. (once
// connected, or at once while still connecting), closes with linger and reason 7,
// and returns from main without waiting for anything.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "net/net.h"

namespace {
bool g_connected = false;
void OnStatus(net::StatusChangedInfo* info) {
  if (info->info.state == net::ConnectionState_Connected) g_connected = true;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT COUNT connected|connecting\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const bool wait_connected = std::strcmp(argv[3], "connected") == 0;

  std::string error;
  if (!net::InitNetworking(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  net::Sockets* sockets = net::NetworkingSockets();
  net::IPAddr server;
  server.SetIPv4(0x7f000001, static_cast<uint16_t>(port));
  const net::HConnection conn = sockets->ConnectByIPAddress(server, OnStatus);
  if (conn == net::kInvalidConnection) return 2;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (wait_connected && !g_connected) {
    if (std::chrono::steady_clock::now() >= deadline) return 3;
    sockets->RunCallbacks();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < count; ++i) {
    const std::string text = "message " + std::to_string(i);
    if (sockets->SendMessageToConnection(conn, text.data(), static_cast<uint32_t>(text.size()), net::kSendReliable) !=
        net::Result_OK) {
      return 4;
    }
  }
  sockets->CloseConnection(conn, 7, "leaving", true);
  return 0;
}
