// A bare ENet host for the message-layer tests: a peer that does what the layer
// itself never does (stops servicing, sends a message over the limit), on either
// end of a connection.
#pragma once

#include <arpa/inet.h>
#include <enet/enet.h>

#include <string>
#include <vector>

namespace nettest {

class RawEnet {
 public:
  // A client host (port 0) or a listening one (port 0 picks a free port) on 127.0.0.1.
  explicit RawEnet(bool listen) {
    enet_initialize();
    ENetAddress local{};
    local.host = htonl(0x7f000001);
    host_ = enet_host_create(listen ? &local : nullptr, 1, 2, 0, 0);
    ENetAddress bound{};
    if (host_ != nullptr) enet_socket_get_address(host_->socket, &bound);
    port = bound.port;
  }
  ~RawEnet() {
    for (auto* p : received) enet_packet_destroy(p);
    if (host_ != nullptr) enet_host_destroy(host_);
  }
  RawEnet(const RawEnet&) = delete;
  RawEnet& operator=(const RawEnet&) = delete;

  bool ok() const { return host_ != nullptr; }
  void Connect(uint16_t to_port) {
    ENetAddress to{};
    to.host = htonl(0x7f000001);
    to.port = to_port;
    peer = enet_host_connect(host_, &to, 2, 0);
  }
  // Handles whatever has arrived: the connection, messages (kept), its end.
  void Service() {
    ENetEvent event;
    while (enet_host_service(host_, &event, 0) > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        peer = event.peer;
        connected = true;
      } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        received.push_back(event.packet);
      } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
        disconnected = true;
      }
    }
  }
  void Send(const std::string& bytes, bool reliable) {
    enet_peer_send(peer, reliable ? 0 : 1,
                   enet_packet_create(bytes.data(), bytes.size(),
                                      reliable ? ENET_PACKET_FLAG_RELIABLE : ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT));
    enet_host_flush(host_);
  }
  std::string Text(size_t i) const {
    return std::string(reinterpret_cast<const char*>(received[i]->data), received[i]->dataLength);
  }

  uint16_t port = 0;
  ENetPeer* peer = nullptr;
  bool connected = false;
  bool disconnected = false;
  std::vector<ENetPacket*> received;

 private:
  ENetHost* host_ = nullptr;
};

}  // namespace nettest
