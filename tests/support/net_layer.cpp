#include "support/net_layer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nettest {

namespace {
bool g_in_run_callbacks = false;

void Record(Notices& n, net::StatusChangedInfo* info) {
  if (!g_in_run_callbacks || std::this_thread::get_id() != n.run_thread) n.outside_run_callbacks = true;
  n.all.push_back(*info);
}
}  // namespace

Notices& ServerNotices() {
  static Notices n;
  return n;
}
Notices& ClientNotices() {
  static Notices n;
  return n;
}

void ServerStatus(net::StatusChangedInfo* info) { Record(ServerNotices(), info); }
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

std::string Bytes(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& ch : s) {
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

std::string Numbered(uint32_t i, size_t size) {
  std::string bytes = Bytes(size, i);
  std::memcpy(bytes.data(), &i, sizeof i);
  return bytes;
}

std::string Text(const net::Message& m) { return std::string(static_cast<const char*>(m.data()), m.size()); }

}  // namespace nettest
