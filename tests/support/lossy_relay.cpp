#include "support/lossy_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

int openSocket(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("relay: socket failed");
  const int buffer_bytes = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  }
  sockaddr_in addr = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("relay: bind failed");
  }
  return fd;
}

uint64_t key(const sockaddr_in& a) { return (uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port; }

struct Pending {
  Clock::time_point due;
  uint64_t order;
  int fd;
  sockaddr_in to;
  std::vector<char> bytes;
  bool operator>(const Pending& o) const { return due != o.due ? due > o.due : order > o.order; }
};

}  // namespace

LossyRelay::LossyRelay(uint16_t target_port, Options options) : options_(options), target_port_(target_port) {
  listen_fd_ = openSocket(0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
  thread_ = std::thread([this] { run(); });
}

LossyRelay::~LossyRelay() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

void LossyRelay::run() {
  std::mt19937_64 rng(options_.seed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::uniform_int_distribution<int> delay(options_.min_delay_ms, options_.max_delay_ms);
  const sockaddr_in target = loopback(target_port_);

  struct Upstream {
    int fd;
    sockaddr_in client;
  };
  std::map<uint64_t, Upstream> by_client;  // client address -> its upstream socket
  std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending;
  uint64_t order = 0;
  std::vector<char> buffer(65536);

  std::map<std::pair<int, uint64_t>, Clock::time_point> last_due;  // per direction, for in_order
  const auto hold_back = std::chrono::milliseconds(options_.max_delay_ms - options_.min_delay_ms + 20);

  auto schedule = [&](int out_fd, const sockaddr_in& to, const char* data, size_t size) {
    if (cut_ || chance(rng) < options_.loss) {
      ++dropped_;
      return;
    }
    auto due = Clock::now() + std::chrono::milliseconds(delay(rng));
    if (options_.in_order) {
      Clock::time_point& last = last_due[{out_fd, key(to)}];
      if (chance(rng) < options_.reorder) {
        due = std::max(due, last) + hold_back;
        ++reordered_;
      } else {
        due = std::max(due, last);
        last = due;
      }
    }
    pending.push(Pending{due, order++, out_fd, to, std::vector<char>(data, data + size)});
  };

  while (!stop_) {
    // Send what is due.
    const auto now = Clock::now();
    while (!pending.empty() && pending.top().due <= now) {
      const Pending& p = pending.top();
      sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
      ++forwarded_;
      pending.pop();
    }
    int timeout_ms = 5;
    if (!pending.empty()) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(pending.top().due - Clock::now());
      timeout_ms = std::max(0, std::min<int>(timeout_ms, static_cast<int>(wait.count())));
    }

    std::vector<pollfd> fds;
    std::vector<const Upstream*> owners;
    fds.push_back(pollfd{listen_fd_, POLLIN, 0});
    owners.push_back(nullptr);
    for (const auto& [k, up] : by_client) {
      fds.push_back(pollfd{up.fd, POLLIN, 0});
      owners.push_back(&up);
    }
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) continue;

    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Drain the socket: a burst must not overflow its receive buffer.
      for (;;) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) break;
        if (owners[i] == nullptr) {
          auto it = by_client.find(key(from));
          if (it == by_client.end()) it = by_client.emplace(key(from), Upstream{openSocket(0), from}).first;
          schedule(it->second.fd, target, buffer.data(), static_cast<size_t>(n));
        } else {
          schedule(listen_fd_, owners[i]->client, buffer.data(), static_cast<size_t>(n));
        }
      }
    }
  }
  for (auto& [k, up] : by_client) close(up.fd);
}
