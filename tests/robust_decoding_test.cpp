// Received bytes that no writer produces: bool bytes other than 0 and 1, and
// every input the fuzzers have kept (their seeds and the crashes they found),
// replayed through the same drives of the server and the client.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/scripted_drives.h"
#include "network_signals.h"

namespace {

struct BoolByteCase {
  const char* name;
  uint16_t tag;
  size_t offset;  // of a bool in the message
  size_t size;    // of the whole message
};

// Decodes a message of kind `tag` and writes it again.
std::string roundTrip(uint16_t tag, const std::string& bytes) {
  MessageReader reader(bytes.data(), bytes.size());
  EXPECT_EQ(reader.readTag(), tag);
  if (tag == MSG_CLIENT_INPUT) return encodeMessage(tag, reader.readRecord<InputMessage>());
  return encodeMessage(tag, reader.readRecord<GameState>());
}

TEST(Decoding, AnyNonzeroBoolByteReadsAsTrue) {
  const BoolByteCase cases[] = {
      {"input up", MSG_CLIENT_INPUT, 6, 16},
      {"input hit", MSG_CLIENT_INPUT, 15, 16},
      {"state can_owner_move", MSG_GAME_STATE, 217, 223},
      {"state is_blocking_allowed", MSG_GAME_STATE, 218, 223},
  };
  for (const auto& c : cases) {
    for (const uint8_t byte : {uint8_t{0x02}, uint8_t{0x80}, uint8_t{0xff}}) {
      SCOPED_TRACE(std::string(c.name) + " byte " + std::to_string(byte));
      const std::string zero =
          c.tag == MSG_CLIENT_INPUT ? encodeMessage(c.tag, InputMessage{}) : encodeMessage(c.tag, GameState{});
      ASSERT_EQ(zero.size(), c.size);
      std::string odd = zero;
      odd[c.offset] = static_cast<char>(byte);
      std::string expected = zero;
      expected[c.offset] = 1;
      // Written again, the bool is a plain 1: it was read as true, not as the odd byte.
      EXPECT_EQ(roundTrip(c.tag, odd), expected);
    }
  }
}

std::vector<std::filesystem::path> corpusFiles(const std::string& target) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(KELVARO_FUZZ_CORPUS_DIR) + "/" + target)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FuzzCorpus, EveryKeptInputKeepsTheServerAndClientInvariants) {
  silenceStandardOutput();
  const auto server_files = corpusFiles("server");
  const auto client_files = corpusFiles("client");
  ASSERT_FALSE(server_files.empty());
  ASSERT_FALSE(client_files.empty());
  for (const auto& file : server_files) {
    SCOPED_TRACE(file.string());
    const std::string bytes = contents(file);
    EXPECT_EQ(runServerScript(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "");
  }
  for (const auto& file : client_files) {
    SCOPED_TRACE(file.string());
    const std::string bytes = contents(file);
    EXPECT_EQ(runClientScript(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "");
  }
}

}  // namespace
