// Every input the drawing fuzzer has kept (its seeds and the crashes it found),
// replayed through the same drive: what the client received is drawn, frame
// by frame, in a headless window, within the drawing's bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/drawing_drive.h"
#include "support/scripted_drives.h"

namespace {

TEST(FuzzCorpus, EveryKeptInputDrawsWithinTheDrawingsBounds) {
  silenceStandardOutput();
  std::vector<std::filesystem::path> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(KELVARO_FUZZ_CORPUS_DIR) + "/client_drawing")) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(runClientDrawingScript(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "");
  }
}

}  // namespace
