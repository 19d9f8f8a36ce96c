// The client's drawing of whatever the server sent: room lists, room states
// and match states, drawn frame by frame into a headless window.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/drawing_drive.h"
#include "support/scripted_drives.h"

// Leaks are looked for after each input. At exit the window's video libraries
// are unloaded with blocks of their own still allocated, which are not ours.
extern "C" const char* __lsan_default_options() { return "leak_check_at_exit=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silenceStandardOutput();
  openDrawingWindow();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = runClientDrawingScript(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
