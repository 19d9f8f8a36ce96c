// The message layer as its tests see it: every status notice recorded, a
// RunCallbacks that marks its calls so that a notice delivered outside one is
// caught, deterministic filler bytes and shortened time-outs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"

namespace nettest {

using Clock = std::chrono::steady_clock;

// Every notice delivered to one side's callback, and whether one ever came from outside RunCallbacks.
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

Notices& ServerNotices();  // of connections through a listen socket
Notices& ClientNotices();  // of connections a test opened
void ServerStatus(net::StatusChangedInfo* info);  // records into ServerNotices
void ClientStatus(net::StatusChangedInfo* info);  // records into ClientNotices

net::Sockets* Net();  // initialises the layer once; a test failure when it cannot
void RunCallbacks();  // net's RunCallbacks, marking the calls so notices outside them are caught

std::string Bytes(size_t size, uint32_t seed);  // deterministic filler
std::string Numbered(uint32_t i, size_t size);  // message i of a run: its number in the first four bytes, then filler
std::string Text(const net::Message& m);

// Shortened time-outs for one test; the defaults come back afterwards.
struct ShortTimeouts {
  ShortTimeouts(uint32_t connect_ms, uint32_t idle_ms) { net::SetTimeouts(connect_ms, idle_ms); }
  ~ShortTimeouts() { net::SetTimeouts(10000, 10000); }
};

}  // namespace nettest
