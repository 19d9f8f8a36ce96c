// Reading ENet's datagrams and records, for what ENet itself does not check:
// the intercepts that see every datagram a host receives before ENet handles it,
// what a peer's undeliverable messages cost, and how many connections come from
// one address. All of it runs on the service thread, under the host's mutex.
#include <algorithm>
#include <cstring>

#include "net/internal.h"

namespace net {

thread_local std::vector<PeerNote> t_heard;
thread_local std::vector<PeerNote> t_oversized;
thread_local std::vector<HandshakeNote> t_handshakes;

namespace {

template <class T>
T ReadNet(const enet_uint8* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// What the header of a received datagram says, read once for the intercept's notes.
struct Header {
  enet_uint16 peer_id;  // ENET_PROTOCOL_MAXIMUM_PEER_ID: a connect request, for no peer yet
  enet_uint8 session;
  bool compressed;
  size_t commands_at;  // where its first command starts
};

// False when the datagram is too short to have a header.
bool ReadHeader(const ENetHost* host, Header* out) {
  if (host->receivedDataLength < sizeof(enet_uint16)) return false;
  const enet_uint16 header = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(host->receivedData));
  out->peer_id = header & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
  out->session = (header & ENET_PROTOCOL_HEADER_SESSION_MASK) >> ENET_PROTOCOL_HEADER_SESSION_SHIFT;
  out->compressed = (header & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0;
  out->commands_at =
      (header & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? sizeof(ENetProtocolHeader) : sizeof(enet_uint16);
  return true;
}

// Notes the peer of the datagram ENet is about to handle, when it is one of our
// connections, as heard; walks its commands as ENet does and notes the peer as
// oversized when one is a reliable fragment of a message over the limit.
// Returns 1 (ENet skips the datagram) then.
int NoteDatagram(ENetHost* host, const Header& header) {
  const enet_uint8* data = host->receivedData;
  const size_t length = host->receivedDataLength;
  if (header.peer_id >= host->peerCount || header.compressed) return 0;
  ENetPeer* peer = &host->peers[header.peer_id];
  // What ENet checks before it takes a datagram as its peer's.
  if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE ||
      peer->address.host != host->receivedAddress.host || peer->address.port != host->receivedAddress.port ||
      (peer->outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID && header.session != peer->incomingSessionID)) {
    return 0;
  }
  if (peer->data == nullptr) {
    if (peer->state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) t_handshakes.push_back(HandshakeNote{peer, true});
    return 0;
  }
  const HConnection conn = ConnectionOf(peer);
  if (t_heard.empty() || t_heard.back().peer != peer) t_heard.push_back(PeerNote{peer, conn});
  size_t at = header.commands_at;
  while (at + sizeof(ENetProtocolCommandHeader) <= length) {
    const enet_uint8 command = data[at] & ENET_PROTOCOL_COMMAND_MASK;
    if (command >= ENET_PROTOCOL_COMMAND_COUNT) return 0;
    const size_t size = enet_protocol_command_size(command);
    if (size == 0 || at + size > length) return 0;
    size_t payload = 0;
    switch (command) {
      case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
        payload = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(data + at + offsetof(ENetProtocolSendReliable, dataLength)));
        break;
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
        payload = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(data + at + offsetof(ENetProtocolSendUnreliable, dataLength)));
        break;
      case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
        payload = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(data + at + offsetof(ENetProtocolSendUnsequenced, dataLength)));
        break;
      case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
        if (ENET_NET_TO_HOST_32(ReadNet<enet_uint32>(data + at + offsetof(ENetProtocolSendFragment, totalLength))) >
            kMaxMessageSize) {
          t_oversized.push_back(PeerNote{peer, conn});
          return 1;
        }
        [[fallthrough]];
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
        payload = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(data + at + offsetof(ENetProtocolSendFragment, dataLength)));
        break;
      default:
        break;
    }
    at += size + payload;
  }
  return 0;
}

// A connect request from the address and port of a handshake under way on a
// listen host, for the connection that handshake is for: its peer has not had
// our answer. ENet itself ignores it.
void NoteRepeatedConnect(ENetHost* host, const Header& header) {
  const enet_uint8* data = host->receivedData;
  const size_t length = host->receivedDataLength;
  const size_t at = header.commands_at;
  if (header.compressed || at + sizeof(ENetProtocolConnect) > length ||
      (data[at] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT) {
    return;
  }
  const enet_uint32 connect_id = ReadNet<enet_uint32>(data + at + offsetof(ENetProtocolConnect, connectID));
  for (ENetPeer* peer = host->peers; peer < &host->peers[host->peerCount]; ++peer) {
    if (peer->state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT && peer->connectID == connect_id &&
        peer->address.host == host->receivedAddress.host && peer->address.port == host->receivedAddress.port) {
      t_handshakes.push_back(HandshakeNote{peer, false});
      return;
    }
  }
}

// ENet walks every one of host->peerCount slots on each service and flush, so a
// listen host allocates (and ENet initialises) all kMaxPeers slots but exposes
// only a prefix of them, doubled whenever a connect request arrives and finds no
// free slot in it. The prefix never shrinks, so no slot in use falls outside it.
void WidenForConnect(ENetHost* host) {
  if (host->peerCount >= kMaxPeers) return;
  for (size_t i = 0; i < host->peerCount; ++i) {
    if (host->peers[i].state == ENET_PEER_STATE_DISCONNECTED) return;
  }
  host->peerCount = std::min(kMaxPeers, host->peerCount * 2);
}

}  // namespace

int InterceptListen(ENetHost* host, ENetEvent* /*event*/) {
  Header header;
  if (!ReadHeader(host, &header)) return 0;
  if (header.peer_id == ENET_PROTOCOL_MAXIMUM_PEER_ID) {  // a connect request: no peer yet
    NoteRepeatedConnect(host, header);
    WidenForConnect(host);
    return 0;
  }
  return NoteDatagram(host, header);
}

int InterceptClient(ENetHost* host, ENetEvent* /*event*/) {
  Header header;
  return ReadHeader(host, &header) ? NoteDatagram(host, header) : 0;
}

namespace {

// What one command ENet keeps for a peer costs: its record, its packet and the
// packet's bytes, and for a fragmented message the map of fragments arrived.
size_t IncomingCost(const ENetIncomingCommand& command) {
  size_t cost = MallocBlock(sizeof(ENetIncomingCommand));
  if (command.packet != nullptr) {
    cost += MallocBlock(sizeof(ENetPacket));
    if (command.packet->dataLength > 0) cost += MallocBlock(command.packet->dataLength);
  }
  if (command.fragments != nullptr) cost += MallocBlock((command.fragmentCount + 31) / 32 * sizeof(enet_uint32));
  return cost;
}

}  // namespace

// What a peer's messages that ENet cannot deliver yet cost: incomplete ones, and
// those waiting behind a lost reliable one. Run once every event of a service has
// been taken, when nothing deliverable is left. Stops counting past kMaxHeldBytes.
size_t HeldBytes(ENetPeer* peer) {
  size_t held = 0;
  for (ENetChannel* channel = peer->channels; channel < &peer->channels[peer->channelCount]; ++channel) {
    for (ENetList* list : {&channel->incomingReliableCommands, &channel->incomingUnreliableCommands}) {
      for (ENetListIterator it = enet_list_begin(list); it != enet_list_end(list); it = enet_list_next(it)) {
        held += IncomingCost(*reinterpret_cast<const ENetIncomingCommand*>(it));
        if (held > kMaxHeldBytes) return held;
      }
    }
  }
  return held;
}

// Whether a connection whose handshake has just ended on a listen host stays:
// the connections already open from its address (ours: their peer carries a
// link) must number fewer than kMaxConnectionsPerAddress.
bool WithinAddressCap(const ENetHost* host, const ENetPeer* newcomer) {
  size_t same = 0;
  for (size_t i = 0; i < host->peerCount; ++i) {
    const ENetPeer& peer = host->peers[i];
    if (&peer != newcomer && peer.data != nullptr && peer.state != ENET_PEER_STATE_DISCONNECTED &&
        peer.address.host == newcomer->address.host) {
      ++same;
    }
  }
  return same < kMaxConnectionsPerAddress;
}

}  // namespace net
