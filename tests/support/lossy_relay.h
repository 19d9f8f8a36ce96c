// A UDP relay on loopback that loses, delays and so reorders datagrams, for
// testing what crosses a bad network. Each client address seen on the relay's
// port gets its own upstream socket to the target, so the target sees one peer
// per client, as it would without the relay.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class LossyRelay {
 public:
  struct Options {
    double loss = 0.10;        // probability that a datagram is dropped, each direction
    int min_delay_ms = 0;      // each kept datagram waits a uniform delay in [min, max]
    int max_delay_ms = 40;
    uint64_t seed = 1;
    // When set, the delays alone reorder nothing: a datagram leaves no earlier
    // than the one before it in its direction, except the share `reorder` of
    // them, held back a further max_delay_ms - min_delay_ms + 20 ms so that the
    // next ones overtake them.
    bool in_order = false;
    double reorder = 0.0;
  };

  // Listens on 127.0.0.1 at an ephemeral port and forwards to 127.0.0.1:target_port.
  LossyRelay(uint16_t target_port, Options options);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  uint16_t port() const { return port_; }
  uint64_t forwarded() const { return forwarded_.load(); }
  uint64_t dropped() const { return dropped_.load(); }
  uint64_t reordered() const { return reordered_.load(); }
  // While cut, every datagram is dropped (and counted as dropped), both ways.
  void cut(bool on) { cut_ = on; }

 private:
  void run();

  Options options_;
  uint16_t target_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> reordered_{0};
  std::atomic<bool> cut_{false};
  std::thread thread_;
};
