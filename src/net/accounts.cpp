// ENet's allocator: every block carries a header naming the account it is
// charged to (t_charging when it was allocated), so that what a peer's datagrams
// make ENet hold is counted exactly, as it is allocated and as it is freed,
// without walking ENet's lists.
//
// The allocator is set before main, so that no block of ENet's in a process that
// uses the layer comes from another one.
#include <cstdlib>

#include "net/internal.h"

namespace net {

thread_local std::atomic<size_t>* t_charging = nullptr;

namespace {

void* ChargedMalloc(size_t size) {
  void* block = std::malloc(sizeof(ChargedBlock) + size);
  if (block == nullptr) return nullptr;
  auto* header = static_cast<ChargedBlock*>(block);
  header->account = t_charging;
  header->cost = EnetBlock(size);
  if (header->account != nullptr) header->account->fetch_add(header->cost, std::memory_order_relaxed);
  return header + 1;
}

void ChargedFree(void* memory) {
  if (memory == nullptr) return;
  ChargedBlock* header = static_cast<ChargedBlock*>(memory) - 1;
  if (header->account != nullptr) header->account->fetch_sub(header->cost, std::memory_order_relaxed);
  std::free(header);
}

struct SetAllocator {
  SetAllocator() {
    ENetCallbacks callbacks{};
    callbacks.malloc = ChargedMalloc;
    callbacks.free = ChargedFree;
    if (enet_initialize_with_callbacks(ENET_VERSION, &callbacks) != 0) std::abort();
  }
};
const SetAllocator g_set_allocator;

}  // namespace

}  // namespace net
