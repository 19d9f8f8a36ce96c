// Raw datagrams into the message layer's receive path: ENet's parsing, its
// fragments and size limits, and the layer's handling of what ENet reports.
// Run it with -detect_leaks=0 (scripts/fuzz does): the layer's own thread
// allocates, so libFuzzer would otherwise search for leaks after every input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/scripted_drives.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = runNetScript(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
