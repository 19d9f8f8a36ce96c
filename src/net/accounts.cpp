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

// An account changes only under its host's mutex (blocks are charged while the
// service thread has ENet handle a datagram, and ENet frees them while someone
// holds that mutex), so a plain load and store will do, without a locked
// instruction on every allocation.
void Add(std::atomic<size_t>* account, size_t cost) {
  account->store(account->load(std::memory_order_relaxed) + cost, std::memory_order_relaxed);
}

void* ChargedMalloc(size_t size) {
  void* block = std::malloc(sizeof(ChargedBlock) + size);
  if (block == nullptr) return nullptr;
  auto* header = static_cast<ChargedBlock*>(block);
  header->account = t_charging;
  header->cost = EnetBlock(size);
  if (header->account != nullptr) Add(header->account, header->cost);
  return header + 1;
}

void ChargedFree(void* memory) {
  if (memory == nullptr) return;
  ChargedBlock* header = static_cast<ChargedBlock*>(memory) - 1;
  if (header->account != nullptr) Add(header->account, 0 - header->cost);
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
