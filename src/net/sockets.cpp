// The interface: the program's calls, the callers' view they work on, and the
// messages they receive.
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <enet/time.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "net/internal.h"

namespace net {

namespace {
// The program-facing side of a networking layer built on ENet. Calls made on the program's threads
// create ENet hosts and links, and record each connection's state, callback and queued messages in
// a view guarded by view.mu. Sends, accepts and closes are handled by the host's state object,
// either directly under the host's lock or through Enqueue, alongside a detached service thread
// started by InitNetworking. Incoming data is copied into Message blocks and queued in a
// connection's inbox or its poll group's shared queue; receive calls move messages out and update
// the unread accounting. Status changes become notices that reach callbacks only when the program
// calls RunCallbacks.
constexpr auto kExitCloseLimit = std::chrono::milliseconds(1000);  // longest an exiting process waits for its closes
}  // namespace

// ---------------------------------------------------------------- messages

// The service thread copies what arrives into a message and frees ENet's packet at
// once: the allocations ENet makes stay on the thread that makes them.
Message* Message::Make(HConnection connection, const void* data, uint32_t size) {
  // Header and payload share one allocation, with the payload starting right after the Message. A
  // 100-byte message takes sizeof(Message) + 100 bytes. The nothrow form makes an allocation
  // failure return null instead of throwing.
  void* block = ::operator new(sizeof(Message) + size, std::nothrow);
  if (block == nullptr) return nullptr;
  auto* message = ::new (block) Message(connection, size);
  // A zero size skips the copy, so data may then be null.
  if (size > 0) std::memcpy(static_cast<unsigned char*>(block) + sizeof(Message), data, size);
  return message;
}

// Gives tests an owned message built the same way the service thread builds one.
MessagePtr Message::MakeForTesting(HConnection connection, const void* data, uint32_t size) {
  return MessagePtr(Make(connection, data, size));
}

// ---------------------------------------------------------------- the view

void Sockets::State::Notify(HConnection conn, Conn& c, ConnectionState state, int reason, const char* debug) {
  // The old state is read before it is overwritten, so each notice carries both ends of the
  // transition. Every caller shown here holds view.mu.
  ConnectionState old_state = c.state;
  c.state = state;
  view.notices.push_back(Notice{c.callback, StatusChangedInfo{conn, ConnectionInfo{state, reason, debug}, old_state}});
}

size_t Sockets::State::UnreadCost(const Message& message) {
  // Unread limits are charged by memory, not payload alone. Each message costs its allocator block
  // for header plus payload (as MallocBlock reports it) plus one queue slot.
  return MallocBlock(sizeof(Message) + message.size()) + sizeof(MessagePtr);
}

void Sockets::State::Taken(HConnection conn, Conn& c, const Message& message) {
  c.unread_messages -= 1;
  c.unread_bytes -= UnreadCost(message);
  // Hysteresis: once a connection is marked full, the mark is cleared only when both the message
  // count and the byte count fall to half their limits. This stops the flag from flipping at every
  // read near the limit. If the link has left the directory, only the view's flag changes.
  if (c.unread_full && c.unread_messages <= kMaxUnreadMessages / 2 && c.unread_bytes <= kMaxUnreadBytes / 2) {
    c.unread_full = false;
    std::shared_ptr<Link> link = directory.Find(conn);
    if (link != nullptr) link->unread_full.store(false, std::memory_order_relaxed);
  }
}

// Makes one pass over the whole queue. It takes up to limit messages of conn and keeps every other
// message, and both sets stay in their original order. SIZE_MAX takes them all.
std::deque<MessagePtr> Sockets::State::TakeMessagesOf(std::deque<MessagePtr>& queue, HConnection conn, size_t limit) {
  std::deque<MessagePtr> taken;
  std::deque<MessagePtr> kept;
  for (auto& m : queue) {
    if (m->connection() == conn && taken.size() < limit) {
      taken.push_back(std::move(m));
    } else {
      kept.push_back(std::move(m));
    }
  }
  queue.swap(kept);
  return taken;
}

// An unknown handle is a no-op. Messages waiting in the connection's group queue are discarded;
// its inbox goes away with the erased entry. The caller must hold view.mu.
void Sockets::State::DropConnection(HConnection conn) {
  auto it = view.conns.find(conn);
  if (it == view.conns.end()) return;
  if (it->second.group != kInvalidPollGroup) {
    TakeMessagesOf(view.groups[it->second.group], conn, SIZE_MAX);
  }
  view.conns.erase(it);
}

// ---------------------------------------------------------------- calls

namespace {
// Serialises InitNetworking so only one caller builds the state and thread.
std::mutex g_init_mu;
// Stays null until initialisation has fully succeeded.
std::atomic<Sockets*> g_sockets{nullptr};
pid_t g_owner = 0;                              // the process whose thread serves g_state
std::atomic<Sockets::State*> g_state{nullptr};  // set once, after g_owner

// The layer finishes closes on its own thread, so a process that returns from main
// right after closing would take its unsent messages and disconnects with it. This
// gives them a short, bounded time to leave. A forked child has no service thread
// and does not wait.
void FinishClosesAtExit() {
  // Comparing the pid keeps a forked child, which inherits the atexit handler, from waiting on a
  // thread it does not have.
  Sockets::State* state = g_state.load();
  if (state != nullptr && getpid() == g_owner) state->AwaitCloses(kExitCloseLimit);
}
}  // namespace

// Idempotent: once initialisation has succeeded, later calls return true without doing anything.
bool InitNetworking(std::string* error_message) {
  std::lock_guard<std::mutex> lock(g_init_mu);
  if (g_sockets.load() != nullptr) return true;
  if (enet_initialize() != 0) {
    if (error_message) *error_message = "ENet could not be initialised";
    return false;
  }
  // The eventfd is registered in epoll for reading. epoll is created only if the eventfd
  // succeeded, and on any failure whichever descriptors were opened are closed again.
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int ep = fd < 0 ? -1 : epoll_create1(EPOLL_CLOEXEC);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = nullptr;
  if (fd < 0 || ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) != 0) {
    if (error_message) *error_message = std::string("could not create the wake-up descriptors: ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    if (ep >= 0) close(ep);
    return false;
  }
  // Lives as long as the process: handles stay valid until exit.
  auto* state = new Sockets::State;
  state->wake_fd = fd;
  state->epoll_fd = ep;
  try {
    // If the thread cannot start, std::thread throws system_error. No thread then refers to state,
    // so it and both descriptors are released.
    std::thread([state] { state->Run(); }).detach();
  } catch (const std::system_error& e) {
    if (error_message) *error_message = std::string("could not start the network thread: ") + e.what();
    close(fd);
    close(ep);
    delete state;
    return false;
  }
  g_owner = getpid();
  g_state.store(state);
  // Registered only once, because later calls return before reaching it.
  std::atexit(FinishClosesAtExit);
  // Published last, so a non-null NetworkingSockets() means the service thread is already running.
  g_sockets.store(new Sockets(state));
  return true;
}

Sockets* NetworkingSockets() { return g_sockets.load(); }

void SetTimeouts(uint32_t connect_timeout_ms, uint32_t idle_timeout_ms) {
  // Only later connections see new values: ConnectByIPAddress reads both when it creates a link.
  g_connect_timeout_ms.store(connect_timeout_ms);
  g_idle_timeout_ms.store(idle_timeout_ms);
}

HListenSocket Sockets::CreateListenSocketIP(const IPAddr& local, StatusChangedCallback callback) {
  IPAddr any;
  any.Clear();
  ENetAddress address{};
  // An address equal to a cleared IPAddr binds to every interface. Any other non-IPv4 address is
  // refused, since ENet here takes an IPv4 host.
  if (std::memcmp(local.ipv6, any.ipv6, sizeof any.ipv6) == 0) {
    address.host = ENET_HOST_ANY;
  } else if (local.IsIPv4()) {
    address.host = htonl(local.GetIPv4());
  } else {
    return kInvalidListenSocket;
  }
  address.port = local.port;
  // The host is built with room for kMaxPeers but starts with peerCount set to kFirstPeers. The
  // held counters are sized to the full kMaxPeers.
  ENetHost* enet = NewHost(&address, kMaxPeers, InterceptListen);
  if (enet == nullptr) return kInvalidListenSocket;
  enet->duplicatePeers = kHandshakesPerAddress;
  enet->peerCount = kFirstPeers;
  ENetAddress bound = address;
  // Reads back the address actually bound, so a requested port 0 becomes the system-chosen port
  // that GetListenSocketAddress reports.
  enet_socket_get_address(enet->socket, &bound);

  auto host = std::make_shared<State::Host>();
  host->enet = enet;
  host->listening = std::make_unique<Listening>();
  host->held = std::make_unique<std::atomic<size_t>[]>(kMaxPeers);
  HListenSocket socket;
  {
    std::lock_guard<std::mutex> lock(state_->view.mu);
    // The handle is allocated and registered in the view before AddHost hands the host on.
    socket = state_->view.next_listen++;
    host->listen = socket;
    state_->view.listens[socket] = State::Listen{callback, bound, host};
  }
  state_->AddHost(std::move(host));
  return socket;
}

bool Sockets::GetListenSocketAddress(HListenSocket socket, IPAddr* address) {
  std::lock_guard<std::mutex> lock(state_->view.mu);
  auto it = state_->view.listens.find(socket);
  if (it == state_->view.listens.end() || address == nullptr) return false;
  // Always reported as IPv4, from the address read back at creation.
  address->SetIPv4(ntohl(it->second.bound.host), it->second.bound.port);
  return true;
}

HConnection Sockets::ConnectByIPAddress(const IPAddr& remote, StatusChangedCallback callback, const IPAddr* local) {
  if (!remote.IsIPv4()) return kInvalidConnection;  // ENet speaks IPv4 only
  ENetAddress from{};
  if (local != nullptr) {
    if (!local->IsIPv4()) return kInvalidConnection;
    from.host = htonl(local->GetIPv4());
    from.port = local->port;
  }
  // Each outgoing connection gets its own ENet host with a single peer, bound to local when one is
  // given.
  ENetHost* enet = NewHost(local != nullptr ? &from : nullptr, 1, InterceptClient);
  if (enet == nullptr) return kInvalidConnection;

  // The host is this thread's alone until it is published below.
  auto host = std::make_shared<State::Host>();
  host->enet = enet;
  host->held = std::make_unique<std::atomic<size_t>[]>(1);
  auto link = std::make_shared<State::Link>();
  link->conn = state_->next_connection.fetch_add(1);
  link->host = host;
  link->since = enet_time_get();
  link->connect_timeout_ms = g_connect_timeout_ms.load();
  link->idle_timeout_ms = g_idle_timeout_ms.load();
  ENetAddress address{};
  address.host = htonl(remote.GetIPv4());
  address.port = remote.port;
  // Until the connection is established, the connect timeout also serves as the peer's minimum and
  // maximum timeout.
  link->peer = enet_host_connect(enet, &address, kChannels, 0);
  if (link->peer != nullptr) {
    link->peer->data = link.get();
    enet_peer_timeout(link->peer, ENET_PEER_TIMEOUT_LIMIT, link->connect_timeout_ms, link->connect_timeout_ms);
  } else {
    // A failed connect still yields a registered, ended link that refuses sends. The program gets
    // Connecting followed by ProblemDetectedLocally, so the returned handle is valid and must
    // still be closed.
    link->phase = State::Phase::kEnded;
    link->refuse_sends.store(true);
  }
  host->links.emplace(link->conn, link);
  const HConnection conn = link->conn;
  state_->directory.Add(link);
  {
    std::lock_guard<std::mutex> lock(state_->view.mu);
    State::Conn& c = state_->view.conns[conn];
    c.callback = callback;
    state_->Notify(conn, c, ConnectionState_Connecting, 0, "");
    if (link->peer == nullptr) state_->Notify(conn, c, ConnectionState_ProblemDetectedLocally, 0, "Could not connect");
  }
  state_->AddHost(std::move(host));  // its first pass sends the connect request
  return conn;
}

Result Sockets::AcceptConnection(HConnection conn) {
  std::shared_ptr<State::Link> link;
  {
    std::lock_guard<std::mutex> lock(state_->view.mu);
    auto it = state_->view.conns.find(conn);
    if (it == state_->view.conns.end()) return Result_InvalidParam;
    State::Conn& c = it->second;
    // Only connections that arrived through a listen socket and are still Connecting can be
    // accepted.
    if (c.listen == kInvalidListenSocket || c.state != ConnectionState_Connecting) return Result_InvalidState;
    state_->Notify(conn, c, ConnectionState_Connected, 0, "");
    link = state_->directory.Find(conn);
  }
  State::Host& h = *link->host;
  // Under the host lock: queued sends are drained first, then the peer is accepted, then the
  // result is flushed.
  State::Lock(h);
  state_->DrainLocked(h);  // sent before the accept: into pending, which leaves first
  state_->Accept(h, *link);
  state_->FlushLocked(h);
  state_->Unlock(h);
  return Result_OK;
}

bool Sockets::CloseConnection(HConnection conn, int reason, const char* debug, bool linger) {
  (void)debug;  // the wire carries only the reason code
  std::shared_ptr<State::Link> link;
  {
    std::lock_guard<std::mutex> lock(state_->view.mu);
    auto it = state_->view.conns.find(conn);
    // An unknown or already closed handle returns false. The view and directory entries go first,
    // so receives and RunCallbacks stop seeing the connection before the host is touched.
    if (it == state_->view.conns.end()) return false;
    link = state_->directory.Find(conn);
    state_->DropConnection(conn);
  }
  state_->directory.Remove(conn);
  // What was sent before the close is handed to ENet before it.
  State::Host& h = *link->host;
  State::Lock(h);
  state_->DrainLocked(h);
  // linger is passed straight to Close; the reason goes out offset by one.
  state_->Close(h, *link, static_cast<uint32_t>(reason) + 1, linger);
  state_->FlushLocked(h);
  state_->Unlock(h);
  return true;
}

bool Sockets::CloseListenSocket(HListenSocket socket) {
  std::shared_ptr<State::Host> host;
  // The connections still open through it, taken from the view here: one the
  // program is closing on another thread meanwhile is that thread's to close.
  std::vector<std::shared_ptr<State::Link>> open;
  {
    std::lock_guard<std::mutex> lock(state_->view.mu);
    auto it = state_->view.listens.find(socket);
    if (it == state_->view.listens.end()) return false;
    host = it->second.host;
    state_->view.listens.erase(it);
    std::vector<HConnection> through;
    // Handles are collected before any are dropped, because DropConnection erases from conns and
    // would invalidate this loop.
    for (auto& [conn, c] : state_->view.conns) {
      if (c.listen == socket) through.push_back(conn);
    }
    for (HConnection conn : through) {
      open.push_back(state_->directory.Find(conn));
      state_->directory.Remove(conn);
      state_->DropConnection(conn);
    }
  }
  State::Host& h = *host;
  State::Lock(h);
  state_->DrainLocked(h);
  // Set under the host lock. A host with no links left is marked dead and kicked at once.
  h.closing = true;
  for (auto& link : open) state_->Close(h, *link, 1, false);
  if (h.links.empty()) {
    h.dead.store(true);
    state_->Kick(h);
  }
  state_->FlushLocked(h);
  state_->Unlock(h);
  return true;
}

HPollGroup Sockets::CreatePollGroup() {
  std::lock_guard<std::mutex> lock(state_->view.mu);
  HPollGroup group = state_->view.next_group++;
  // operator[] creates the group's empty queue.
  state_->view.groups[group];
  return group;
}

bool Sockets::DestroyPollGroup(HPollGroup group) {
  std::lock_guard<std::mutex> lock(state_->view.mu);
  auto it = state_->view.groups.find(group);
  if (it == state_->view.groups.end()) return false;
  // The group's unread messages move back to their connections' inboxes in arrival order. Messages
  // of connections no longer in the view are discarded with the group.
  for (auto& m : it->second) {
    auto c = state_->view.conns.find(m->connection());
    if (c != state_->view.conns.end()) c->second.inbox.push_back(std::move(m));
  }
  for (auto& [conn, c] : state_->view.conns) {
    if (c.group == group) c.group = kInvalidPollGroup;
  }
  state_->view.groups.erase(it);
  return true;
}

bool Sockets::SetConnectionPollGroup(HConnection conn, HPollGroup group) {
  std::lock_guard<std::mutex> lock(state_->view.mu);
  auto it = state_->view.conns.find(conn);
  if (it == state_->view.conns.end()) return false;
  if (group != kInvalidPollGroup && state_->view.groups.find(group) == state_->view.groups.end()) return false;
  State::Conn& c = it->second;
  std::deque<MessagePtr> waiting;
  if (c.group != kInvalidPollGroup) {
    // Waiting messages move with the connection in their order. For example, three unread messages
    // in the old group end up at the tail of the new destination, behind whatever was already
    // there.
    waiting = State::TakeMessagesOf(state_->view.groups[c.group], conn, SIZE_MAX);
  } else {
    waiting.swap(c.inbox);
  }
  c.group = group;
  auto& destination = group != kInvalidPollGroup ? state_->view.groups[group] : c.inbox;
  for (auto& m : waiting) destination.push_back(std::move(m));
  return true;
}

Result Sockets::SendMessageToConnection(HConnection conn, const void* data, uint32_t size, int send_flags) {
  State::Outgoing o;
  // Prepare validates the connection and payload and fills o. Only a prepared message reaches
  // Enqueue.
  const Result result = state_->Prepare(conn, data, size, send_flags, &o);
  if (result != Result_OK) return result;
  state_->Enqueue(o.link->host, &o, 1);
  return Result_OK;
}

void Sockets::SendMessages(const OutgoingMessage* messages, int count, Result* results) {
  // Consecutive successful sends to the same host go in one Enqueue call. For hosts A, A, B, A
  // that means three calls: two messages for A, one for B, then one for A. A failed send records
  // its result and does not break a run.
  std::vector<State::Outgoing>& batch = state_->t_batch;
  for (int i = 0; i < count; ++i) {
    const OutgoingMessage& m = messages[i];
    State::Outgoing o;
    const Result result = state_->Prepare(m.conn, m.data, m.size, m.send_flags, &o);
    if (results != nullptr) results[i] = result;
    if (result != Result_OK) continue;
    // A run of sends to one host goes out together.
    if (!batch.empty() && batch.front().link->host != o.link->host) {
      state_->Enqueue(batch.front().link->host, batch.data(), batch.size());
      batch.clear();
    }
    batch.push_back(std::move(o));
  }
  if (!batch.empty()) state_->Enqueue(batch.front().link->host, batch.data(), batch.size());
  batch.clear();
}

int Sockets::ReceiveMessagesOnPollGroup(HPollGroup group, MessagePtr* out, int max_messages) {
  std::lock_guard<std::mutex> lock(state_->view.mu);
  auto it = state_->view.groups.find(group);
  // Returns -1 for an unknown group, and 0 when out is null or max_messages is not positive.
  if (it == state_->view.groups.end()) return -1;
  if (out == nullptr || max_messages <= 0) return 0;
  int n = 0;
  auto c = state_->view.conns.end();  // the connection of the message before, as a run often shares one
  while (n < max_messages && !it->second.empty()) {
    out[n] = std::move(it->second.front());
    it->second.pop_front();
    const HConnection conn = out[n]->connection();
    // Reusing the last iterator is sound, since the map is not changed inside this loop.
    if (c == state_->view.conns.end() || c->first != conn) c = state_->view.conns.find(conn);
    if (c != state_->view.conns.end()) state_->Taken(conn, c->second, *out[n]);
    ++n;
  }
  return n;
}

int Sockets::ReceiveMessagesOnConnection(HConnection conn, MessagePtr* out, int max_messages) {
  std::lock_guard<std::mutex> lock(state_->view.mu);
  auto it = state_->view.conns.find(conn);
  if (it == state_->view.conns.end()) return -1;
  if (out == nullptr || max_messages <= 0) return 0;
  State::Conn& c = it->second;
  int n = 0;
  if (c.group != kInvalidPollGroup) {
    // Takes up to max_messages of this connection's messages, oldest first, out of the shared
    // group queue.
    for (auto& m : State::TakeMessagesOf(state_->view.groups[c.group], conn, static_cast<size_t>(max_messages))) {
      state_->Taken(conn, c, *m);
      out[n++] = std::move(m);
    }
    return n;
  }
  while (n < max_messages && !c.inbox.empty()) {
    state_->Taken(conn, c, *c.inbox.front());
    out[n++] = std::move(c.inbox.front());
    c.inbox.pop_front();
  }
  return n;
}

void Sockets::RunCallbacks() {
  std::vector<State::Notice> batch;
  {
    std::lock_guard<std::mutex> lock(state_->view.mu);
    if (state_->view.notices.empty()) return;
    // The swap happens under the lock and the callbacks run without it, so a callback may call
    // these methods. Notices raised meanwhile wait for the next RunCallbacks.
    batch.swap(state_->view.notices);
  }
  for (auto& notice : batch) {
    {
      // A connection the program has closed meanwhile gets no more notices.
      std::lock_guard<std::mutex> lock(state_->view.mu);
      // The check is repeated for each notice, so a close made by an earlier callback in this
      // batch suppresses the later notices.
      if (state_->view.conns.find(notice.info.conn) == state_->view.conns.end()) continue;
    }
    if (notice.callback != nullptr) notice.callback(&notice.info);
  }
}

}  // namespace net
