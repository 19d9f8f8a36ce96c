/*
 * Holds the wire archive's non-template loaders. The string and int32 list loaders check a count
 * against the bytes left before sizing the container, and the bool loader maps any nonzero byte to
 * true. MessageReader::readTag reads the leading MessageTag through read, so a short message
 * surfaces as DecodeError.
 */
#include "network_signals.h"

#include <limits>

namespace {
// Fails unless `count` elements of `element_size` bytes are still in the message.
void checkCount(const WireInputArchive& ar, uint64_t count, size_t element_size) {
  const uint64_t available = ar.remaining();
  // Dividing instead of multiplying keeps count times element_size from overflowing: with 10 bytes
  // left and 4-byte elements, a count of 3 fails because 3 > 10 / 4 = 2.
  if (count > available / element_size) {
    throw cereal::Exception("count of " + std::to_string(count) + " exceeds the " + std::to_string(available) +
                            " bytes left in the message");
  }
}
}  // namespace

void CEREAL_LOAD_FUNCTION_NAME(WireInputArchive& ar, std::string& str) {
  cereal::size_type size = 0;
  ar(cereal::make_size_tag(size));
  checkCount(ar, size, 1);
  if (size > std::numeric_limits<std::size_t>::max() / 2) throw cereal::Exception("string too long");
  str.resize(static_cast<std::size_t>(size));
  ar(cereal::binary_data(str.data(), static_cast<std::size_t>(size)));
}

void CEREAL_LOAD_FUNCTION_NAME(WireInputArchive& ar, std::vector<int32_t>& list) {
  cereal::size_type size = 0;
  ar(cereal::make_size_tag(size));
  checkCount(ar, size, sizeof(int32_t));
  if (size > std::numeric_limits<std::size_t>::max() / 8) throw cereal::Exception("list too long");
  list.resize(static_cast<std::size_t>(size));
  ar(cereal::binary_data(list.data(), static_cast<std::size_t>(size) * sizeof(int32_t)));
}

void CEREAL_LOAD_FUNCTION_NAME(WireInputArchive& ar, bool& value) {
  uint8_t byte = 0;
  ar(byte);
  value = byte != 0;
}

uint16_t MessageReader::readTag() {
  MessageTag tag{};
  read(tag);
  return tag.type;
}
