// The game's own UDP port, which kelvaro-server listens on and a client without
// server_config.txt connects to. The tests that run the real programs on it go
// one at a time (ctest's lock "port25565") and check at their start that nothing
// else holds it, so a game left running on the machine fails them with one plain
// line instead of a confusing failure further in:
//
//   ASSERT_TRUE(gamePortFree()) << kGamePortInUse;
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "support/child_process.h"
#include "support/participant.h"

inline constexpr uint16_t kGamePort = 25565;

inline constexpr const char* kGamePortInUse =
    "UDP port 25565 is in use (is a kelvaro-server running?); stop it and run the tests again";

// True once UDP port 25565 can be bound on every local address, waiting up to
// `bound` for a socket that a previous test's server is still letting go.
inline bool gamePortFree(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  return waitForFreeUdpPort(kGamePort, bound);
}

// Starts the real server, `program`, on the game's port with its output in
// dir/server.txt, and waits up to `bound` for it to say it is spinning. False
// when it has not said so by then; `server` holds the process either way.
inline bool startGameServer(ChildProcess& server, const std::string& program, const std::string& dir,
                            std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  ChildProcess::Options options;
  options.output_path = dir + "/server.txt";
  server = ChildProcess({program}, options);
  return waitUntil([&] { return readFile(options.output_path).find("Spinning Server...") != std::string::npos; },
                   bound);
}
