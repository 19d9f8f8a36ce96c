// The service thread: waits in epoll on every host's socket and an eventfd,
// with a time-out at the next duty of any host (a resend, a ping, one of our own
// connect or idle time-outs); receives, reports back through the view and
// queues notices, which RunCallbacks delivers on the program's thread. It never
// calls into the program.
//
// Robustness is kept where the work is: the intercept (datagrams.cpp) notes
// every peer heard from, every reliable message over the size limit and every
// handshake heard from again; right after each service of a host this thread
// stamps those peers' last datagram, closes the oversized senders and those
// holding too much that cannot be delivered yet, caps every connection's resend
// interval and serves the handshakes.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include <enet/time.h>

#include "net/internal.h"

namespace net {

void Sockets::State::Wake() {
  if (!wake_pending.exchange(true)) {
    uint64_t one = 1;
    ssize_t written = write(wake_fd, &one, sizeof one);
    (void)written;  // a full counter still wakes the thread
  }
}

// A host already kicked needs no second wake: whoever kicked it wakes the thread
// after setting the flag, and the thread clears the flag only when it passes the host.
void Sockets::State::Kick(Host& h) {
  if (!h.kicked.exchange(true)) Wake();
}

void Sockets::State::AddHost(std::shared_ptr<Host> h) {
  {
    std::lock_guard<std::mutex> lock(commands.mu);
    commands.added.push_back(std::move(h));
  }
  Wake();
}

// A connect request accepted by ENet on a listen host: a new connection, Connecting
// until the program accepts it.
void Sockets::State::HandleConnect(const std::shared_ptr<Host>& host, ENetPeer* peer) {
  Host& h = *host;
  if (h.closing || !WithinAddressCap(h.enet, peer)) {
    enet_peer_disconnect_now(peer, kRefusalData);
    return;
  }
  auto link = std::make_shared<Link>();
  link->conn = next_connection.fetch_add(1);
  link->host = host;
  link->peer = peer;
  link->phase = Phase::kAwaitingAccept;
  link->since = enet_time_get();
  link->last_heard = link->since;
  link->idle_timeout_ms = g_idle_timeout_ms.load();
  {
    std::lock_guard<std::mutex> lock(view.mu);
    auto listen = view.listens.find(h.listen);
    if (listen == view.listens.end()) {
      enet_peer_disconnect_now(peer, kRefusalData);
      return;
    }
    directory.Add(link);
    Conn& c = view.conns[link->conn];
    c.listen = h.listen;
    c.callback = listen->second.callback;
    Notify(link->conn, c, ConnectionState_Connecting, 0, "");
  }
  link->fragment_length.store(FragmentLength(peer->mtu));
  peer->data = link.get();
  ConfigurePeer(peer);
  h.links.emplace(link->conn, link);
}

void Sockets::State::HandleEvent(const std::shared_ptr<Host>& host, ENetEvent& event) {
  Host& h = *host;
  Link* link = static_cast<Link*>(event.peer->data);
  switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT: {
      if (h.listen != kInvalidListenSocket) {
        HandleConnect(host, event.peer);
        return;
      }
      if (link == nullptr) return;
      link->since = enet_time_get();
      link->last_heard = link->since;
      link->fragment_length.store(FragmentLength(event.peer->mtu));
      ConfigurePeer(event.peer);
      if (link->phase == Phase::kClosingConnecting) {
        // Closed while connecting: what it kept leaves, then the disconnect.
        SendPending(h, *link);
        SetPhase(*link, Phase::kClosing);
        enet_peer_disconnect_later(link->peer, link->close_data);
        return;
      }
      SetPhase(*link, Phase::kLive);
      SendPending(h, *link);
      std::lock_guard<std::mutex> lock(view.mu);
      auto c = view.conns.find(link->conn);
      if (c != view.conns.end() && c->second.state == ConnectionState_Connecting) {
        Notify(link->conn, c->second, ConnectionState_Connected, 0, "");
      }
      return;
    }
    case ENET_EVENT_TYPE_RECEIVE: {
      if (link != nullptr && !Closing(link->phase) && event.packet->dataLength <= kMaxMessageSize) {
        MessagePtr message(Message::Make(link->conn, event.packet->data, static_cast<uint32_t>(event.packet->dataLength)));
        const bool reliable = (event.packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0;
        if (message != nullptr) h.arrivals.push_back(Arrival{std::move(message), reliable});
      }
      enet_packet_destroy(event.packet);
      return;
    }
    case ENET_EVENT_TYPE_DISCONNECT: {
      if (link == nullptr) return;
      if (event.data == 0) {
        Dead(h, *link, ConnectionState_ProblemDetectedLocally, 0, "Timed out");
      } else {
        Dead(h, *link, ConnectionState_ClosedByPeer, static_cast<int>(event.data - 1), "Closed by peer");
      }
      return;
    }
    case ENET_EVENT_TYPE_NONE:
      return;
  }
}

// Hands what a pass received to the view, under one lock. An unreliable message
// over its connection's unread bounds is dropped; a reliable one is kept, and the
// peer's reliable messages are refused from then on until the program has taken
// enough (Link::unread_full). What ENet took before that may pass the bounds by
// one pass's worth.
void Sockets::State::DeliverArrivals(Host& h) {
  if (h.arrivals.empty()) return;
  std::lock_guard<std::mutex> lock(view.mu);
  for (Arrival& arrival : h.arrivals) {
    const HConnection conn = arrival.message->connection();
    auto it = view.conns.find(conn);
    if (it == view.conns.end()) continue;  // closed meanwhile: freed below
    Conn& c = it->second;
    const size_t cost = UnreadCost(*arrival.message);
    const bool over = c.unread_messages + 1 > kMaxUnreadMessages || c.unread_bytes + cost > kMaxUnreadBytes;
    if (over && !arrival.reliable) continue;
    c.unread_messages += 1;
    c.unread_bytes += cost;
    if (!c.unread_full && (c.unread_messages >= kMaxUnreadMessages || c.unread_bytes >= kMaxUnreadBytes)) {
      c.unread_full = true;
      auto link = h.links.find(conn);
      if (link != h.links.end()) link->second->unread_full.store(true, std::memory_order_relaxed);
    }
    if (c.group != kInvalidPollGroup) {
      view.groups[c.group].push_back(std::move(arrival.message));
    } else {
      c.inbox.push_back(std::move(arrival.message));
    }
  }
  h.arrivals.clear();
}

// The connect time-out, and the idle time-out of a live connection: nothing at
// all heard from the peer for that long. ENet's own are out of reach once live
// (ConfigurePeer); while connecting it may give up as well, never earlier.
void Sockets::State::CheckTimeouts(Host& h, enet_uint32 now) {
  std::vector<Link*> expired;
  for (auto& [conn, link] : h.links) {
    if (link->peer == nullptr) continue;
    if (Handshaking(link->phase)) {
      if (ENET_TIME_DIFFERENCE(now, link->since) >= link->connect_timeout_ms) expired.push_back(link.get());
    } else {
      enet_uint32 last = link->last_heard;
      if (ENET_TIME_LESS(last, link->since)) last = link->since;
      if (ENET_TIME_DIFFERENCE(now, last) >= link->idle_timeout_ms) expired.push_back(link.get());
    }
  }
  for (Link* link : expired) {
    enet_peer_reset(link->peer);
    Dead(h, *link, ConnectionState_ProblemDetectedLocally, 0, "Timed out");
  }
}

// After a service of the host: stamps the connections heard from and closes, with
// a local reason, those whose peers make the layer hold more than kMaxHeldBytes
// that cannot be delivered yet (what ENet allocated for their datagrams and still
// holds: everything deliverable has been taken by now), or sent a reliable
// message over the size limit (NoteDatagram). A note whose peer no longer carries
// its connection is stale.
void Sockets::State::TakeNotes(Host& h) {
  const enet_uint32 now = enet_time_get();
  std::vector<PeerNote> overfull;
  for (const PeerNote& heard : t_heard) {
    auto it = h.links.find(heard.conn);
    if (it == h.links.end() || it->second->peer != heard.peer) continue;
    it->second->last_heard = now;
    if (h.held[heard.peer - h.enet->peers].load(std::memory_order_relaxed) > kMaxHeldBytes) overfull.push_back(heard);
  }
  t_heard.clear();
  CloseNoted(h, overfull, "Undelivered messages over the limit");
  std::vector<PeerNote> oversized;
  oversized.swap(t_oversized);
  CloseNoted(h, oversized, "Message over the size limit");
}

// Closes the connections of noted peers, with a local reason; a note whose peer
// no longer carries its connection is stale.
void Sockets::State::CloseNoted(Host& h, const std::vector<PeerNote>& noted, const char* debug) {
  for (const PeerNote& sender : noted) {
    auto it = h.links.find(sender.conn);
    if (it == h.links.end() || it->second->peer != sender.peer) continue;
    std::shared_ptr<Link> link = it->second;  // Dead may erase it from the host
    enet_peer_disconnect_now(sender.peer, kRefusalData);
    Dead(h, *link, ConnectionState_ProblemDetectedLocally, 0, debug);
  }
}

// Closes a connection of the host that ENet still carries, with a local reason.
void Sockets::State::CloseLocally(Host& h, HConnection conn, const char* debug) {
  auto it = h.links.find(conn);
  if (it == h.links.end() || it->second->peer == nullptr) return;
  std::shared_ptr<Link> link = it->second;  // Dead may erase it from the host
  enet_peer_disconnect_now(link->peer, kRefusalData);
  Dead(h, *link, ConnectionState_ProblemDetectedLocally, 0, debug);
}

// Every peer of the host, after a service. A connection's resends are capped,
// as is a client's connect request. A listen host answers a connect request as
// ENet does, backing off, at most kMaxAnswers times, and forgets it
// kHandshakeTimeoutMs after the request, silently (the address may well be
// forged); a peer that repeats its request has not had the answer and gets it
// again at once (at most once per ceiling, within kMaxAnswers). A handshake whose
// peer has proven it read the answer (see Listening) is served as a connection
// is: answered at the capped interval, and kept until its peer has been silent
// for the idle time-out.
void Sockets::State::ServePeers(Host& h, enet_uint32 now) {
  ENetHost* enet = h.enet;
  Listening* l = h.listening.get();
  if (l != nullptr) {
    for (const HandshakeNote& note : t_handshakes) {
      if (note.peer->state != ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) continue;  // ended or done meanwhile
      Handshake& handshake = HandshakeOf(*l, enet, note.peer, now);
      if (note.proven) {
        if (!handshake.proven) enet_peer_timeout(note.peer, ENET_PEER_TIMEOUT_LIMIT, kNever, kNever);  // ours decides
        handshake.proven = true;
        handshake.heard = now;
      } else if (!handshake.proven && handshake.answers < kMaxAnswers) {
        AnswerAgain(note.peer, now);
      }
    }
  }
  t_handshakes.clear();
  enet_uint32 forget = now + kLongestWaitMs;
  for (ENetPeer* peer = enet->peers; peer < &enet->peers[enet->peerCount]; ++peer) {
    if (peer->state == ENET_PEER_STATE_DISCONNECTED) continue;
    if (peer->state != ENET_PEER_STATE_ACKNOWLEDGING_CONNECT || l == nullptr) {
      ClampResends(peer);
      continue;
    }
    Handshake& handshake = HandshakeOf(*l, enet, peer, now);
    const ENetOutgoingCommand* answer = AnswerOf(peer);
    if (answer != nullptr && answer->sendAttempts > handshake.answers) {
      handshake.sent[handshake.answers % kAnswersRemembered] = static_cast<enet_uint16>(answer->sentTime & 0xffff);
      handshake.answers = static_cast<uint8_t>(std::min<uint32_t>(answer->sendAttempts, 0xff));
    }
    enet_uint32 ends;
    if (handshake.proven) {
      ClampResends(peer);
      ends = handshake.heard + g_idle_timeout_ms.load();
    } else {
      if (answer != nullptr && handshake.answers >= kMaxAnswers) HoldAnswer(peer);
      ends = handshake.since + kHandshakeTimeoutMs;
    }
    if (!ENET_TIME_LESS(now, ends)) {
      enet_peer_reset(peer);  // nothing is sent: the address may well be forged
      handshake.open = false;
    } else if (ENET_TIME_LESS(ends, forget)) {
      forget = ends;
    }
  }
  if (l != nullptr) l->next_forget = forget;
}

// The record of the handshake in peer's slot, a new one when the slot's
// handshake is not the one recorded.
Handshake& Sockets::State::HandshakeOf(Listening& l, const ENetHost* enet, const ENetPeer* peer, enet_uint32 now) {
  Handshake& handshake = l.handshakes[static_cast<size_t>(peer - enet->peers)];
  if (!handshake.open || handshake.connect_id != peer->connectID) {
    handshake = Handshake{};
    handshake.open = true;
    handshake.connect_id = peer->connectID;
    handshake.since = now;
  }
  return handshake;
}

// The earliest time the host has work that no datagram will bring: a resend
// (ENet's own next check of its sent reliable commands), a ping, or one of our
// time-outs.
enet_uint32 Sockets::State::NextDuty(Host& h, enet_uint32 now) {
  enet_uint32 duty = now + kLongestWaitMs;
  auto earlier = [&duty](enet_uint32 t) {
    if (ENET_TIME_LESS(t, duty)) duty = t;
  };
  ENetHost* enet = h.enet;
  if (h.listening != nullptr) earlier(h.listening->next_forget);
  for (ENetPeer* peer = enet->peers; peer < &enet->peers[enet->peerCount]; ++peer) {
    if (peer->state == ENET_PEER_STATE_DISCONNECTED) continue;
    if (!enet_list_empty(&peer->sentReliableCommands)) {
      earlier(peer->nextTimeout);
    } else if (peer->state == ENET_PEER_STATE_CONNECTED) {
      earlier(peer->lastReceiveTime + peer->pingInterval);
    }
  }
  for (auto& [conn, link] : h.links) {
    if (link->peer == nullptr) continue;
    if (Handshaking(link->phase)) {
      earlier(link->since + link->connect_timeout_ms);
    } else {
      enet_uint32 last = link->last_heard;
      if (ENET_TIME_LESS(last, link->since)) last = link->since;
      earlier(last + link->idle_timeout_ms);
    }
  }
  return duty;
}

// One service of a host: what senders queued, what arrived, ENet's timers and ours.
void Sockets::State::Pass(const std::shared_ptr<Host>& host) {
  Host& h = *host;
  Lock(h);
  if (h.enet == nullptr) {
    Unlock(h);
    return;
  }
  DrainLocked(h);
  t_listening = h.listening.get();
  t_held = h.held.get();
  ENetEvent event;
  int got = enet_host_service(h.enet, &event, 0);
  t_charging = nullptr;  // what ENet allocates from here on is no peer's datagram's
  while (got > 0) {
    HandleEvent(host, event);
    got = enet_host_check_events(h.enet, &event);
  }
  TakeNotes(h);
  DeliverArrivals(h);
  enet_uint32 now = enet_time_get();
  CheckTimeouts(h, now);
  ServePeers(h, now);
  FlushLocked(h);
  h.next_duty.store(NextDuty(h, now));
  h.direct_left.store(kDirectSends);
  Unlock(h);
}

// Destroys the hosts that are done with.
void Sockets::State::Sweep() {
  for (auto it = hosts.begin(); it != hosts.end();) {
    Host& h = **it;
    if (!h.dead.load()) {
      ++it;
      continue;
    }
    std::vector<Outgoing> dropped;
    std::unordered_map<HConnection, std::shared_ptr<Link>> left;
    {
      Lock(h);
      std::lock_guard<std::mutex> lock(h.mu, std::adopt_lock);  // destroyed: nothing more to send
      if (h.enet != nullptr) {
        if (h.registered) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, h.enet->socket, nullptr);
        enet_host_destroy(h.enet);
        h.enet = nullptr;
      }
      left.swap(h.links);
      std::lock_guard<std::mutex> queue_lock(h.queue_mu);
      dropped.swap(h.queue);
      h.swept = true;
    }
    for (Outgoing& o : dropped) enet_packet_destroy(o.packet);
    it = hosts.erase(it);
  }
}

// Until the earliest duty of any host. A sender whose reliable message needs an
// earlier wake sees planned_wake and kicks; it is read again after being set so
// that such a message is either seen here or kicks.
int Sockets::State::WaitMs(enet_uint32 now) {
  enet_uint32 wake = now + kLongestWaitMs;
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (auto& h : hosts) {
      enet_uint32 duty = h->next_duty.load();
      if (ENET_TIME_LESS(duty, wake)) wake = duty;
    }
    planned_wake.store(wake);
  }
  if (!ENET_TIME_GREATER(wake, now)) return 1;  // a duty ENet has not cleared: no faster than each millisecond
  return static_cast<int>(ENET_TIME_DIFFERENCE(wake, now));
}

void Sockets::State::Run() {
  epoll_event ready[64];
  std::vector<std::shared_ptr<Host>> joining;
  for (;;) {
    const int timeout = hosts.empty() ? -1 : WaitMs(enet_time_get());
    const int n = epoll_wait(epoll_fd, ready, 64, timeout);
    planned_wake.store(enet_time_get());  // awake: a sender need not kick
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.ptr == nullptr) {
        // Read, then cleared, and both before the flags and commands are looked at:
        // a Wake after the read writes again, one before it is seen below.
        uint64_t count;
        ssize_t got = read(wake_fd, &count, sizeof count);
        (void)got;
        wake_pending.store(false);
      } else {
        static_cast<Host*>(ready[i].data.ptr)->readable = true;
      }
    }

    bool awaiting;
    {
      std::lock_guard<std::mutex> lock(commands.mu);
      joining.swap(commands.added);
      awaiting = commands.awaiting_closes;
    }
    for (auto& h : joining) {
      Lock(*h);
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.ptr = h.get();
      h->registered = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, h->enet->socket, &e) == 0;
      Unlock(*h);
      h->kicked.store(true);
      hosts.push_back(std::move(h));
    }
    joining.clear();

    const enet_uint32 now = enet_time_get();
    for (size_t i = 0; i < hosts.size(); ++i) {
      std::shared_ptr<Host> h = hosts[i];
      const bool kicked = h->kicked.exchange(false);
      if (h->readable || kicked || !ENET_TIME_LESS(now, h->next_duty.load())) Pass(h);
      h->readable = false;
    }
    Sweep();
    if (awaiting) ReportCloses();
  }
}

void Sockets::State::ReportCloses() {
  for (auto& h : hosts) {
    Lock(*h);
    bool open = false;
    for (auto& [conn, link] : h->links) open = open || (Closing(link->phase) && link->peer != nullptr);
    Unlock(*h);
    if (open) return;
  }
  std::lock_guard<std::mutex> lock(commands.mu);
  if (!commands.added.empty()) return;  // maybe more closes: the next pass looks again
  commands.closes_finished = true;
  commands.closes_done.notify_all();
}

void Sockets::State::AwaitCloses(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(commands.mu);
  commands.awaiting_closes = true;
  commands.closes_finished = false;
  lock.unlock();
  Wake();
  lock.lock();
  commands.closes_done.wait_for(lock, limit, [this] { return commands.closes_finished; });
}

}  // namespace net
