// kelvaro-server: the lobby and the matches, on UDP port 25565. Reads no
// arguments and runs until it is stopped from outside.
#include <iostream>

#include "server/server.h"

int main() {
  Server server;
  std::cout << "Spinning Server..." << std::endl;
  server.start(PORT);
  return 0;
}
