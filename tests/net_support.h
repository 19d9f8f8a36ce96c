// Loopback helpers for the message-layer tests: recorded notices and a pump that
// runs callbacks until a condition holds or a time bound runs out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"

namespace nettest {

using Clock = std::chrono::steady_clock;

// Every notice delivered to OnStatus, and whether one ever came from outside RunCallbacks.
struct Notices {
  std::vector<net::StatusChangedInfo> all;
  bool outside_run_callbacks = false;
  std::thread::id run_thread;

  std::vector<net::StatusChangedInfo> Of(net::HConnection conn) const {
    std::vector<net::StatusChangedInfo> out;
    for (const auto& n : all) {
      if (n.conn == conn) out.push_back(n);
    }
    return out;
  }
  bool Has(net::HConnection conn, net::ConnectionState state) const {
    for (const auto& n : all) {
      if (n.conn == conn && n.info.state == state) return true;
    }
    return false;
  }
};

Notices& ServerNotices();
Notices& ClientNotices();
void ServerStatus(net::StatusChangedInfo* info);  // records, and accepts new connections into Loopback's group
void ClientStatus(net::StatusChangedInfo* info);  // records

net::Sockets* Net();          // initialises the layer once
void RunCallbacks();          // net's RunCallbacks, marking the calls so notices outside them are caught

// Runs callbacks until done() holds or timeout_ms passes; true when it held.
template <class Done>
bool PumpUntil(Done done, int timeout_ms = 5000) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    RunCallbacks();
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A server listening on 127.0.0.1 at a free port, accepting every connection into
// its poll group; clients connect to it.
class Loopback {
 public:
  Loopback();
  ~Loopback();

  // A client connection, not yet up; from local_ipv4 (host order) when not 0.
  net::HConnection Connect(uint32_t local_ipv4 = 0);
  bool WaitConnected(net::HConnection client);      // the client is Connected and the server has accepted it
  net::HConnection ServerSideOf(net::HConnection client) const;  // after WaitConnected

  // Receives from the poll group until count messages have come or the time runs out.
  std::vector<net::MessagePtr> ReceiveOnServer(size_t count, int timeout_ms = 5000);
  std::vector<net::MessagePtr> ReceiveOnClient(net::HConnection client, size_t count, int timeout_ms = 5000);

  net::IPAddr address;
  net::HListenSocket listen = net::kInvalidListenSocket;
  net::HPollGroup group = net::kInvalidPollGroup;
  std::vector<net::HConnection> clients;
  std::vector<net::HConnection> accepted;  // in order of acceptance
  static Loopback* current;                // the one ServerStatus accepts for
};

std::string Bytes(size_t size, uint32_t seed);  // deterministic filler
std::string Text(const net::Message& m);

}  // namespace nettest

namespace nettest {

// Shortened time-outs for one test; the defaults come back afterwards.
struct ShortTimeouts {
  ShortTimeouts(uint32_t connect_ms, uint32_t idle_ms) { net::SetTimeouts(connect_ms, idle_ms); }
  ~ShortTimeouts() { net::SetTimeouts(10000, 10000); }
};

}  // namespace nettest
