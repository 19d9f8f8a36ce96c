// kelvaro: the game client. Usage: kelvaro [-c | -j ROOM] [-d | --debug]
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "client/drawing.h"
#include "client/game.h"

namespace {

// Leading blanks, a sign, then digits up to the first other character; no
// digits read as 0; out of range holds at the 64-bit limits; keeps the low 32 bits.
int parseRoomNumber(const char* text) {
  const long long value = std::strtoll(text, nullptr, 10);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

}  // namespace

int main(int argc, char** argv) {
  int room_to_join = -1;
  bool make_room = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-c") {
      make_room = true;
    } else if (arg == "-j") {
      if (i + 1 >= argc) {
        std::cerr << "error: specify room number to join" << std::endl;
        return 1;
      }
      room_to_join = parseRoomNumber(argv[++i]);
    } else if (arg == "-d" || arg == "--debug") {
      debug_mode = true;
    } else {
      std::cerr << "unknown argument: " << arg << std::endl;
      return 1;
    }
  }
  if (make_room && room_to_join != -1) {
    std::cerr << "ERROR: you can't join and create a room at the same time. Please only pick -j or -c"
              << std::endl;
    return 1;
  }

  {
    Game game;
    game.start();
    if (room_to_join != -1) {
      game.join_room(static_cast<uint16_t>(room_to_join));
    } else if (make_room) {
      game.make_room();
    }
    game.run();
  }
  return 0;
}
