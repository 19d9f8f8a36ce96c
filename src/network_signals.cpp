#include "network_signals.h"

#include <limits>

namespace {
// The stream of the read in progress on this thread, if any.
thread_local std::streambuf* t_budget = nullptr;

// Fails unless `count` elements of `element_size` bytes are still in the message.
void checkCount(uint64_t count, size_t element_size) {
  if (t_budget == nullptr) return;
  const std::streamsize left = t_budget->in_avail();
  const uint64_t available = left > 0 ? static_cast<uint64_t>(left) : 0;
  if (count > available / element_size) {
    throw cereal::Exception("count of " + std::to_string(count) + " exceeds the " +
                            std::to_string(available) + " bytes left in the message");
  }
}
}  // namespace

namespace cereal {
void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, std::string& str) {
  size_type size = 0;
  ar(make_size_tag(size));
  checkCount(size, 1);
  if (size > std::numeric_limits<std::size_t>::max() / 2) throw Exception("string too long");
  str.resize(static_cast<std::size_t>(size));
  ar(binary_data(str.data(), static_cast<std::size_t>(size)));
}

void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, std::vector<int32_t>& list) {
  size_type size = 0;
  ar(make_size_tag(size));
  checkCount(size, sizeof(int32_t));
  if (size > std::numeric_limits<std::size_t>::max() / 8) throw Exception("list too long");
  list.resize(static_cast<std::size_t>(size));
  ar(binary_data(list.data(), static_cast<std::size_t>(size) * sizeof(int32_t)));
}

void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, bool& value) {
  uint8_t byte = 0;
  ar(byte);
  value = byte != 0;
}
}  // namespace cereal

MessageReader::BudgetScope::BudgetScope(std::streambuf* buf) : saved(t_budget) { t_budget = buf; }
MessageReader::BudgetScope::~BudgetScope() { t_budget = saved; }

wire_detail::Encoder& wire_detail::threadEncoder() {
  thread_local Encoder encoder;
  return encoder;
}

MessageReader::ViewBuffer::ViewBuffer(const void* data, size_t size) {
  // The get area is only read from; std::streambuf wants it non-const.
  char* begin = const_cast<char*>(static_cast<const char*>(data));
  setg(begin, begin, begin + size);
}

MessageReader::MessageReader(const void* data, size_t size)
    : buffer_(data, size), stream_(&buffer_), archive_(stream_) {}

MessageReader::~MessageReader() = default;

uint16_t MessageReader::readTag() {
  MessageTag tag{};
  read(tag);
  return tag.type;
}

size_t MessageReader::remaining() const {
  const std::streamsize left = stream_.rdbuf()->in_avail();
  return left > 0 ? static_cast<size_t>(left) : 0;
}
