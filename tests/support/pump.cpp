/*
 * Implements the wait loop. Each pass runs the step before checking done, and checks the deadline
 * only after done, so a condition that holds on the last pass still counts. The participant
 * overload wraps one server pass plus a poll of each client.
 */
#include "support/pump.h"

#include <thread>

#include "support/participant.h"

bool pumpUntil(const std::function<void()>& step, const std::function<bool()>& done,
               std::chrono::milliseconds bound, std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    step();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

bool pumpUntil(const std::function<void()>& server, const std::vector<Participant*>& clients,
               const std::function<bool()>& done, std::chrono::milliseconds bound) {
  return pumpUntil(
      [&] {
        server();
        for (Participant* p : clients) p->poll();
      },
      done, bound);
}

// A condition that never holds makes the loop run until `duration` passes.
void pumpFor(const std::function<void()>& server, const std::vector<Participant*>& clients,
             std::chrono::milliseconds duration) {
  pumpUntil(server, clients, [] { return false; }, duration);
}
