// A raw ENet host on 127.0.0.1 that a test services by hand, for what the
// message layer will not do: fall silent, send more than a message may hold,
// or show that the other end has received what was sent (its acknowledgement
// came back). It holds one connection: the first that reaches it when it
// listens, or the one it asks for.
#pragma once

#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

struct RawEnetHost {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;  // its one connection
  bool connected = false;     // the handshake has completed
  bool disconnected = false;  // the other end closed the connection
  size_t received = 0;        // packets received and freed
  std::vector<std::string> payloads;  // their bytes, in arrival order

  // Listening on a free port, or ready to connect.
  explicit RawEnetHost(bool listen) {
    ENetAddress address{};
    address.host = htonl(INADDR_LOOPBACK);
    host = enet_host_create(listen ? &address : nullptr, 1, 2, 0, 0);
  }
  ~RawEnetHost() {
    if (host) enet_host_destroy(host);
  }
  RawEnetHost(const RawEnetHost&) = delete;
  RawEnetHost& operator=(const RawEnetHost&) = delete;

  uint16_t port() const {
    ENetAddress bound{};
    enet_socket_get_address(host->socket, &bound);
    return bound.port;
  }

  // Starts connecting to 127.0.0.1:port with the message layer's two channels.
  void connect(uint16_t to_port) {
    ENetAddress to{};
    to.host = htonl(INADDR_LOOPBACK);
    to.port = to_port;
    peer = enet_host_connect(host, &to, 2, 0);
  }

  // Takes every waiting event, without blocking.
  void service() {
    ENetEvent event;
    while (enet_host_service(host, &event, 0) > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        peer = event.peer;
        connected = true;
      }
      if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        ++received;
        payloads.emplace_back(reinterpret_cast<const char*>(event.packet->data), event.packet->dataLength);
        enet_packet_destroy(event.packet);
      }
      if (event.type == ENET_EVENT_TYPE_DISCONNECT) disconnected = true;
    }
  }

  // A reliable packet on channel 0, as the message layer sends its reliable messages.
  void sendReliable(const std::string& bytes) { send(bytes, true); }
  // Reliable as above, or unreliable on channel 1 (fragmented unreliably when large).
  void send(const std::string& bytes, bool reliable) {
    enet_peer_send(peer, reliable ? 0 : 1,
                   enet_packet_create(bytes.data(), bytes.size(),
                                      reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT));
    enet_host_flush(host);
  }

  // Every reliable packet sent so far has been acknowledged by the other end's host.
  bool acknowledged() const {
    return peer != nullptr && enet_list_empty(&peer->outgoingCommands) &&
           enet_list_empty(&peer->sentReliableCommands);
  }
};
