// ENet datagrams made by hand, for tests and attacker programs that stand for
// a peer which has not read what the host sent it: a stranger writing to a
// host it never spoke to, or a forger whose source address is not its own.
// Each builds the bytes exactly as they go on the wire; nothing here reads a
// datagram. Header only: the attacker programs use it without the test
// toolkit.
#pragma once

#include <arpa/inet.h>
#include <enet/enet.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace enetwire {

// The first 16 bits of a datagram's header: the peer id it is for, its session
// and whether the sent time follows.
inline uint16_t headerBits(uint16_t peer_id, uint8_t session, bool sent_time) {
  unsigned bits = peer_id & unsigned{ENET_PROTOCOL_MAXIMUM_PEER_ID};
  bits |= (unsigned{session} << ENET_PROTOCOL_HEADER_SESSION_SHIFT) & unsigned{ENET_PROTOCOL_HEADER_SESSION_MASK};
  if (sent_time) bits |= unsigned{ENET_PROTOCOL_HEADER_FLAG_SENT_TIME};
  return static_cast<uint16_t>(bits);
}

// The 52 bytes that ENet's enet_host_connect puts on the wire for a peer with
// two channels in its slot `own_slot`: a header for no peer yet, with its sent
// time, and the connect command, to be acknowledged, with ENet's default MTU,
// window and throttle, and sessions left to the host that answers.
inline std::vector<uint8_t> connectRequest(uint32_t connect_id, uint16_t sent_time, uint16_t own_slot = 0) {
  struct {
    ENetProtocolHeader header;
    ENetProtocolConnect connect;
  } ENET_PACKED datagram{};
  static_assert(sizeof datagram == 52, "ENet's connect datagram");
  datagram.header.peerID = htons(headerBits(ENET_PROTOCOL_MAXIMUM_PEER_ID, 0, true));
  datagram.header.sentTime = htons(sent_time);
  ENetProtocolConnect& c = datagram.connect;
  c.header.command =
      static_cast<uint8_t>(unsigned{ENET_PROTOCOL_COMMAND_CONNECT} | unsigned{ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE});
  c.header.channelID = 0xff;
  c.header.reliableSequenceNumber = htons(1);
  c.outgoingPeerID = htons(own_slot);
  c.incomingSessionID = 0xff;
  c.outgoingSessionID = 0xff;
  c.mtu = htonl(ENET_HOST_DEFAULT_MTU);
  c.windowSize = htonl(ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE);
  c.channelCount = htonl(2);
  c.incomingBandwidth = 0;
  c.outgoingBandwidth = 0;
  c.packetThrottleInterval = htonl(ENET_PEER_PACKET_THROTTLE_INTERVAL);
  c.packetThrottleAcceleration = htonl(ENET_PEER_PACKET_THROTTLE_ACCELERATION);
  c.packetThrottleDeceleration = htonl(ENET_PEER_PACKET_THROTTLE_DECELERATION);
  c.connectID = connect_id;  // opaque to the host: echoed back as it came
  c.data = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&datagram);
  return std::vector<uint8_t>(bytes, bytes + sizeof datagram);
}

// A datagram to the host's peer `peer_id` in session `session`, no command yet:
// two bytes, or four with a sent time.
inline std::vector<uint8_t> headerTo(uint16_t peer_id, uint8_t session, std::optional<uint16_t> sent_time) {
  const uint16_t bits = htons(headerBits(peer_id, session, sent_time.has_value()));
  std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(&bits), reinterpret_cast<const uint8_t*>(&bits) + 2);
  if (sent_time) {
    const uint16_t time = htons(*sent_time);
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&time), reinterpret_cast<const uint8_t*>(&time) + 2);
  }
  return out;
}

// Appends an acknowledgement of the reliable command numbered `sequence` on
// `channel` (0xff: the connection's own commands, such as a connect's answer),
// echoing `sent_time` as the time the acknowledged datagram was sent.
inline void appendAcknowledge(std::vector<uint8_t>& datagram, uint8_t channel, uint16_t sequence, uint16_t sent_time) {
  ENetProtocolAcknowledge ack{};
  ack.header.command = ENET_PROTOCOL_COMMAND_ACKNOWLEDGE;
  ack.header.channelID = channel;
  ack.header.reliableSequenceNumber = htons(sequence);
  ack.receivedReliableSequenceNumber = htons(sequence);
  ack.receivedSentTime = htons(sent_time);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&ack);
  datagram.insert(datagram.end(), bytes, bytes + sizeof ack);
}

// Appends a ping, to be acknowledged, numbered `sequence` among the sender's own commands.
inline void appendPing(std::vector<uint8_t>& datagram, uint16_t sequence) {
  ENetProtocolPing ping{};
  ping.header.command =
      static_cast<uint8_t>(unsigned{ENET_PROTOCOL_COMMAND_PING} | unsigned{ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE});
  ping.header.channelID = 0xff;
  ping.header.reliableSequenceNumber = htons(sequence);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&ping);
  datagram.insert(datagram.end(), bytes, bytes + sizeof ping);
}

}  // namespace enetwire
