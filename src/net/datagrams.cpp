// Reading ENet's datagrams and records, for what ENet itself does not check:
// the intercepts that see every datagram a host receives before ENet handles it
// (wire ids, proofs of a handshake, what a peer's datagram makes ENet hold), and
// how many connections come from one address. All of it runs on the service
// thread, under the host's mutex.
#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "net/internal.h"

namespace net {

thread_local std::vector<PeerNote> t_heard;
thread_local std::vector<PeerNote> t_oversized;
thread_local std::vector<HandshakeNote> t_handshakes;
thread_local Listening* t_listening = nullptr;
thread_local std::atomic<size_t>* t_held = nullptr;

namespace {

template <class T>
T ReadNet(const enet_uint8* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// What the header of a received datagram says.
struct Header {
  enet_uint16 peer_id;  // the wire id; ENET_PROTOCOL_MAXIMUM_PEER_ID: a connect request, for no peer yet
  enet_uint8 session;
  bool compressed;
  bool has_sent_time;
  size_t commands_at;  // where its first command starts
};

// False when the datagram is too short to have a header.
bool ReadHeader(const ENetHost* host, Header* out) {
  if (host->receivedDataLength < sizeof(enet_uint16)) return false;
  const enet_uint16 header = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(host->receivedData));
  out->peer_id = header & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
  out->session = (header & ENET_PROTOCOL_HEADER_SESSION_MASK) >> ENET_PROTOCOL_HEADER_SESSION_SHIFT;
  out->compressed = (header & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0;
  out->has_sent_time = (header & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0;
  out->commands_at = out->has_sent_time ? sizeof(ENetProtocolHeader) : sizeof(enet_uint16);
  return true;
}

// Puts the slot in place of the wire id in the datagram's header, for ENet.
void NameSlot(ENetHost* host, size_t slot) {
  enet_uint16 header = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(host->receivedData));
  header = static_cast<enet_uint16>((header & (ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK)) | slot);
  const enet_uint16 wire = ENET_HOST_TO_NET_16(header);
  std::memcpy(host->receivedData, &wire, sizeof wire);
}

// Calls visit(command, at, size) for each whole command of the datagram, as ENet
// walks them, until it returns false; false when the datagram ends in the
// middle of a command.
template <class Visit>
bool ForEachCommand(const ENetHost* host, const Header& header, Visit visit) {
  const enet_uint8* data = host->receivedData;
  const size_t length = host->receivedDataLength;
  size_t at = header.commands_at;
  while (at + sizeof(ENetProtocolCommandHeader) <= length) {
    const enet_uint8 command = data[at] & ENET_PROTOCOL_COMMAND_MASK;
    if (command >= ENET_PROTOCOL_COMMAND_COUNT) return false;
    const size_t size = enet_protocol_command_size(command);
    if (size == 0 || at + size > length) return false;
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
      case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
        payload = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(data + at + offsetof(ENetProtocolSendFragment, dataLength)));
        break;
      default:
        break;
    }
    if (!visit(command, data + at, size)) return true;
    at += size + payload;
  }
  return at == length;
}

// Whether every acknowledgement in a datagram to a handshake's slot is of our
// answer, echoing its sequence number and the sent time of one of its
// transmissions.
bool AcknowledgesOnlyTheAnswer(const ENetHost* host, const Header& header, const ENetPeer* peer,
                               const Handshake& handshake) {
  const ENetOutgoingCommand* answer = AnswerOf(peer);
  bool exact = true;
  ForEachCommand(host, header, [&](enet_uint8 command, const enet_uint8* at, size_t) {
    if (command != ENET_PROTOCOL_COMMAND_ACKNOWLEDGE) return true;
    const auto* ack = reinterpret_cast<const ENetProtocolAcknowledge*>(at);
    const enet_uint16 sequence = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(
        at + offsetof(ENetProtocolAcknowledge, receivedReliableSequenceNumber)));
    const enet_uint16 sent = ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(
        at + offsetof(ENetProtocolAcknowledge, receivedSentTime)));
    bool known = answer != nullptr && ack->header.channelID == 0xff && sequence == answer->reliableSequenceNumber;
    if (known) {
      // The latest transmission may have left during this very service.
      known = answer->sendAttempts > 0 && sent == static_cast<enet_uint16>(answer->sentTime & 0xffff);
      const size_t remembered = std::min<size_t>(handshake.answers, kAnswersRemembered);
      for (size_t i = 0; i < remembered && !known; ++i) known = handshake.sent[i] == sent;
    }
    exact = known;
    return exact;
  });
  return exact;
}

// Notes the peer of the datagram ENet is about to handle and charges what ENet
// allocates for it to the peer's slot. A peer of ours is noted as heard, and as
// oversized when the datagram holds a reliable fragment of a message over the
// limit; a listen host's handshake is noted as proven, unless the datagram
// acknowledges something other than our answer. Returns 1 (ENet skips the
// datagram) for an oversized message or a wrong acknowledgement.
int NoteDatagram(ENetHost* host, const Header& header, size_t slot) {
  if (slot >= host->peerCount || header.compressed) return 0;
  ENetPeer* peer = &host->peers[slot];
  // What ENet checks before it takes a datagram as its peer's.
  if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE ||
      peer->address.host != host->receivedAddress.host || peer->address.port != host->receivedAddress.port ||
      (peer->outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID && header.session != peer->incomingSessionID)) {
    return 0;
  }
  t_charging = &t_held[slot];
  if (peer->data == nullptr) {
    if (t_listening == nullptr || peer->state != ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) return 0;
    const Handshake& handshake = t_listening->handshakes[slot];
    if (!AcknowledgesOnlyTheAnswer(host, header, peer, handshake)) return 1;
    t_handshakes.push_back(HandshakeNote{peer, true});
    return 0;
  }
  const auto* link = static_cast<const Sockets::State::Link*>(peer->data);
  if (t_heard.empty() || t_heard.back().peer != peer) t_heard.push_back(PeerNote{peer, link->conn});
  const bool refuse_reliable = link->unread_full.load(std::memory_order_relaxed);
  bool oversized = false;
  bool refused = false;
  ForEachCommand(host, header, [&](enet_uint8 command, const enet_uint8* at, size_t) {
    oversized = command == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT &&
                ENET_NET_TO_HOST_32(ReadNet<enet_uint32>(at + offsetof(ENetProtocolSendFragment, totalLength))) >
                    kMaxMessageSize;
    refused = refuse_reliable &&
              (command == ENET_PROTOCOL_COMMAND_SEND_RELIABLE || command == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT);
    return !oversized && !refused;
  });
  if (oversized) t_oversized.push_back(PeerNote{peer, link->conn});
  return oversized || refused ? 1 : 0;
}

// A connect request from the address and port of a handshake under way on a
// listen host, for the connection that handshake is for: its peer has not had
// our answer. ENet itself ignores it.
void NoteRepeatedConnect(ENetHost* host, enet_uint32 connect_id) {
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
// Returns the free slot ENet will give the request, or null.
ENetPeer* FreeSlotForConnect(ENetHost* host) {
  for (;;) {
    for (ENetPeer* peer = host->peers; peer < &host->peers[host->peerCount]; ++peer) {
      if (peer->state == ENET_PEER_STATE_DISCONNECTED) return peer;
    }
    if (host->peerCount >= kMaxPeers) return nullptr;
    host->peerCount = std::min(kMaxPeers, host->peerCount * 2);
  }
}

// A wire id for the slot, at random among those no other handshake or
// connection uses; the slot's earlier id is given up.
void GiveWireId(Listening& l, const ENetHost* host, ENetPeer* peer) {
  const auto slot = static_cast<uint16_t>(peer - host->peers);
  if (l.id_of_slot[slot] != kNoSlot) l.slot_of_id[l.id_of_slot[slot]] = kNoSlot;
  size_t id = RandomBits() % kMaxPeers;
  for (;; id = (id + 1) % kMaxPeers) {
    const uint16_t holder = l.slot_of_id[id];
    if (holder == kNoSlot || host->peers[holder].state == ENET_PEER_STATE_DISCONNECTED) break;
  }
  if (l.slot_of_id[id] != kNoSlot) l.id_of_slot[l.slot_of_id[id]] = kNoSlot;
  l.slot_of_id[id] = slot;
  l.id_of_slot[slot] = static_cast<uint16_t>(id);
  peer->incomingPeerID = static_cast<enet_uint16>(id);
}

// A connect request: dropped unless it names the sender's own slot, as ENet's
// clients do (so that ENet checks the session of everything after it). The free
// slot ENet will give it gets a new wire id, sessions and answer sequence number.
int InterceptConnect(ENetHost* host, const Header& header) {
  const enet_uint8* data = host->receivedData;
  const size_t at = header.commands_at;
  if (header.compressed || at + sizeof(ENetProtocolConnect) > host->receivedDataLength ||
      (data[at] & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT) {
    return 1;
  }
  const enet_uint16 their_slot =
      ENET_NET_TO_HOST_16(ReadNet<enet_uint16>(data + at + offsetof(ENetProtocolConnect, outgoingPeerID)));
  if (their_slot >= ENET_PROTOCOL_MAXIMUM_PEER_ID) return 1;
  NoteRepeatedConnect(host, ReadNet<enet_uint32>(data + at + offsetof(ENetProtocolConnect, connectID)));
  ENetPeer* slot = FreeSlotForConnect(host);
  if (slot == nullptr) return 0;  // ENet finds no room either
  GiveWireId(*t_listening, host, slot);
  const uint32_t bits = RandomBits();
  const enet_uint8 sessions = ENET_PROTOCOL_HEADER_SESSION_MASK >> ENET_PROTOCOL_HEADER_SESSION_SHIFT;
  slot->outgoingSessionID = static_cast<enet_uint8>(bits & sessions);
  slot->incomingSessionID = static_cast<enet_uint8>((bits >> 2) & sessions);
  slot->outgoingReliableSequenceNumber = static_cast<enet_uint16>(bits >> 16);
  return 0;
}

}  // namespace

int InterceptListen(ENetHost* host, ENetEvent* /*event*/) {
  t_charging = nullptr;
  Header header;
  if (!ReadHeader(host, &header)) return 0;
  if (header.peer_id == ENET_PROTOCOL_MAXIMUM_PEER_ID) return InterceptConnect(host, header);
  const uint16_t slot = t_listening->slot_of_id[header.peer_id];
  if (slot == kNoSlot) return 1;  // no handshake or connection was given this id
  NameSlot(host, slot);
  return NoteDatagram(host, header, slot);
}

// A client's own host never takes a connect request: its one slot is for the
// server it connects to, and may be free once that connect has failed.
int InterceptClient(ENetHost* host, ENetEvent* /*event*/) {
  t_charging = nullptr;
  Header header;
  if (!ReadHeader(host, &header)) return 0;
  if (header.peer_id == ENET_PROTOCOL_MAXIMUM_PEER_ID) return 1;
  return NoteDatagram(host, header, header.peer_id);
}

const ENetOutgoingCommand* AnswerOf(const ENetPeer* peer) {
  for (const ENetList* list : {&peer->sentReliableCommands, &peer->outgoingCommands}) {
    for (ENetListIterator it = enet_list_begin(list); it != enet_list_end(list); it = enet_list_next(it)) {
      const auto* command = reinterpret_cast<const ENetOutgoingCommand*>(it);
      if ((command->command.header.command & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_VERIFY_CONNECT) {
        return command;
      }
    }
  }
  return nullptr;
}

uint32_t RandomBits() {
  thread_local uint32_t pool[64];
  thread_local size_t left = 0;
  if (left == 0) {
    size_t got = 0;
    while (got < sizeof pool) {
      const ssize_t n = getrandom(reinterpret_cast<char*>(pool) + got, sizeof pool - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
    left = 64;
  }
  return pool[--left];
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
