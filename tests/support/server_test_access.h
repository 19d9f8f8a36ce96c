// Reaches a Server's dispatch without a listen socket: for fuzzers and tests
// that hand it messages built from bytes.
#pragma once

#include <stdexcept>
#include <string>

#include "net/net.h"
#include "server/server.h"

struct ServerTestAccess {
  // The rooms set up as open sets them up and the net layer started, but no
  // port bound: every send goes to a handle the layer does not know and is
  // refused, which the server ignores.
  static void openWithoutListening(Server& server) {
    std::string error;
    if (!net::InitNetworking(&error)) throw std::runtime_error("net layer: " + error);
    server.setUpRooms();
    server.network_interface_ = net::NetworkingSockets();
  }

  // Puts `connection` in the lobby as an accepted connection would be.
  static void admit(Server& server, net::HConnection connection) {
    server.connected_clients_.try_emplace(connection, -1);
  }

  static void handleMessage(Server& server, const net::Message& message) { server.handleMessage(message); }
};
