// The one loop with which every test waits for something that happens
// elsewhere (over loopback, on another thread, in another process): run one
// pass of everything the test drives, check the condition, sleep a moment, and
// give up once a bound has passed. It returns whether the condition held, for
// the test to assert on.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

class Participant;

// Runs `step` and then tests `done`, every `interval`, until `done` holds
// (true) or `bound` has passed (false). `step` is one pass of whatever the
// test drives: an in-process server's main loop, a stand-in server's pump, the
// net layer's callbacks, or nothing when other threads bring the condition about.
bool pumpUntil(const std::function<void()>& step, const std::function<bool()>& done,
               std::chrono::milliseconds bound = std::chrono::milliseconds(5000),
               std::chrono::milliseconds interval = std::chrono::milliseconds(1));

// A server and its clients: each pass runs `server` (a server's main-loop
// pass, a stand-in's pump, or just the net layer's callbacks) and then polls
// every participant.
bool pumpUntil(const std::function<void()>& server, const std::vector<Participant*>& clients,
               const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

// The same passes for a while whatever happens: for checks that something does not come.
void pumpFor(const std::function<void()>& server, const std::vector<Participant*>& clients,
             std::chrono::milliseconds duration);

// The loop with no step of its own: for what other processes or threads do.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
  return pumpUntil([] {}, done, bound, interval);
}
