#include "tool_flow/counting_allocator/counting_allocator.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace ow::tool_flow::counting_allocator {

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Decided at the first allocation and never changed: a block's layout depends on it.
enum Mode : int { kUndecided = 0, kPlain = 1, kWorker = 2 };
std::atomic<int> g_mode{kUndecided};

// Written only by the worker's one thread, before and between script runs.
bool g_counting_enabled = false;
std::uint64_t g_memory_limit = kNoLimit;
std::uint64_t g_baseline_bytes = kNoLimit;
std::atomic<std::uint64_t> g_live_bytes{0};

// In front of every block of a worker process. `charged` says whether the block's size was added
// to the live bytes (counting was on when it was allocated), so its release takes back exactly
// that: a block from before counting started takes nothing back.
struct Header {
  std::uint64_t size;
  std::uint64_t charged;
};
static_assert(sizeof(Header) == 16);
constexpr std::size_t kHeaderSpace = 16;

int decide_mode() {
  // The first allocation comes before any thread exists; getenv neither allocates nor locks.
  const int mode = std::getenv("OSTRAWIND_TOOL_FLOW_WORKER") != nullptr ? kWorker : kPlain;
  g_mode.store(mode, std::memory_order_relaxed);
  return mode;
}

int current_mode() {
  const int mode = g_mode.load(std::memory_order_relaxed);
  return mode == kUndecided ? decide_mode() : mode;
}

// No allocation, no stdio, no destructors: the process may be out of its budget.
[[noreturn]] void stop(const char* message) {
  const auto put = [](const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, text, left);
      if (n <= 0) return;
      text += n;
      left -= static_cast<std::size_t>(n);
    }
  };
  put("tool-flow worker: ");
  put(message);
  put("\n");
  ::_exit(65);
}

void charge(std::uint64_t n) {
  const std::uint64_t previous = g_live_bytes.fetch_add(n, std::memory_order_relaxed);
  const std::uint64_t total = previous > kNoLimit - n ? kNoLimit : previous + n;
  const std::uint64_t used = total > g_baseline_bytes ? total - g_baseline_bytes : 0;
  if (used > g_memory_limit) stop("tool-flow worker memory limit exceeded");
}

void release_bytes(std::uint64_t n) {
  std::uint64_t current = g_live_bytes.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    next = current < n ? g_baseline_bytes : current - n;
  } while (!g_live_bytes.compare_exchange_weak(current, next, std::memory_order_relaxed));
}

void* system_aligned(std::size_t size, std::size_t alignment) {
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + alignment - 1) & ~(alignment - 1);
  if (rounded < size) return nullptr;
  return std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
}

// The system allocator's own rule: malloc when it already aligns enough, an aligned allocation
// otherwise.
void* plain_allocate(std::size_t size, std::size_t alignment, bool zeroed) {
  if (alignment <= 16 && alignment <= size) return zeroed ? std::calloc(1, size) : std::malloc(size);
  void* block = system_aligned(size, alignment);
  if (block != nullptr && zeroed) std::memset(block, 0, size);
  return block;
}

std::size_t header_offset(std::size_t alignment) { return alignment > kHeaderSpace ? alignment : kHeaderSpace; }

Header* header_of(void* block) { return reinterpret_cast<Header*>(static_cast<char*>(block) - kHeaderSpace); }

void* worker_allocate(std::size_t size, std::size_t alignment, bool zeroed) {
  const bool charged = g_counting_enabled;
  if (charged) charge(size);
  const std::size_t offset = header_offset(alignment);
  void* base = nullptr;
  if (size <= std::numeric_limits<std::size_t>::max() - offset) {
    const std::size_t total = size + offset;
    if (offset == kHeaderSpace) {
      base = zeroed ? std::calloc(1, total) : std::malloc(total);
    } else {
      base = system_aligned(total, offset);
      if (base != nullptr && zeroed) std::memset(base, 0, total);
    }
  }
  if (base == nullptr) {
    if (charged) stop(zeroed ? "system zeroed allocation failed" : "system allocation failed");
    return nullptr;
  }
  void* block = static_cast<char*>(base) + offset;
  *header_of(block) = Header{size, charged ? 1u : 0u};
  return block;
}

void worker_release(void* block, std::size_t alignment) {
  if (block == nullptr) return;
  const Header header = *header_of(block);
  if (header.charged != 0) release_bytes(header.size);
  std::free(static_cast<char*>(block) - header_offset(alignment));
}

void* worker_reallocate(void* block, std::size_t alignment, std::size_t new_size) {
  Header* header = header_of(block);
  const std::uint64_t old_size = header->size;
  bool charged = header->charged != 0;
  if (g_counting_enabled) {
    if (!charged) {
      charge(new_size);
      charged = true;
    } else if (new_size > old_size) {
      charge(new_size - old_size);
    } else {
      release_bytes(old_size - new_size);
    }
  }
  const std::size_t offset = header_offset(alignment);
  if (new_size > std::numeric_limits<std::size_t>::max() - offset) stop("system reallocation failed");
  void* result = nullptr;
  if (offset == kHeaderSpace) {
    void* base = std::realloc(static_cast<char*>(block) - offset, new_size + offset);
    if (base == nullptr) stop("system reallocation failed");
    result = static_cast<char*>(base) + offset;
  } else {
    void* base = system_aligned(new_size + offset, offset);
    if (base == nullptr) stop("system reallocation failed");
    result = static_cast<char*>(base) + offset;
    std::memcpy(result, block, old_size < new_size ? old_size : new_size);
    std::free(static_cast<char*>(block) - offset);
  }
  *header_of(result) = Header{new_size, charged ? 1u : 0u};
  return result;
}

}  // namespace

bool is_worker_process() { return current_mode() == kWorker; }

bool switch_on() {
  if (current_mode() != kWorker) return false;
  g_baseline_bytes = g_live_bytes.load(std::memory_order_relaxed);
  g_memory_limit = kDefaultMemoryLimit;
  g_counting_enabled = true;
  return true;
}

void set_budget(std::uint64_t max_memory_bytes) {
  g_baseline_bytes = g_live_bytes.load(std::memory_order_relaxed);
  g_memory_limit = max_memory_bytes;
}

std::uint64_t used_bytes() {
  const std::uint64_t live = g_live_bytes.load(std::memory_order_relaxed);
  return live > g_baseline_bytes ? live - g_baseline_bytes : 0;
}

std::uint64_t memory_limit() { return g_memory_limit; }

void* allocate(std::size_t size, std::size_t alignment) {
  if (current_mode() == kPlain) return plain_allocate(size, alignment, false);
  return worker_allocate(size, alignment, false);
}

void* allocate_zeroed(std::size_t size, std::size_t alignment) {
  if (current_mode() == kPlain) return plain_allocate(size, alignment, true);
  return worker_allocate(size, alignment, true);
}

void release(void* block, std::size_t /*size*/, std::size_t alignment) {
  if (current_mode() == kPlain) {
    std::free(block);
  } else {
    worker_release(block, alignment);
  }
}

void* reallocate(void* block, std::size_t old_size, std::size_t alignment, std::size_t new_size) {
  if (block == nullptr) {
    void* fresh = allocate(new_size, alignment);
    if (fresh == nullptr) stop("system reallocation failed");
    return fresh;
  }
  if (current_mode() == kWorker) return worker_reallocate(block, alignment, new_size);
  if (alignment <= 16 && alignment <= new_size) {
    void* moved = std::realloc(block, new_size);
    if (moved == nullptr) stop("system reallocation failed");
    return moved;
  }
  void* moved = plain_allocate(new_size, alignment, false);
  if (moved == nullptr) stop("system reallocation failed");
  std::memcpy(moved, block, old_size < new_size ? old_size : new_size);
  std::free(block);
  return moved;
}

}  // namespace ow::tool_flow::counting_allocator

// Every replaceable form of the global operator new and delete. The unaligned forms need only
// the alignment malloc gives; the plain path is the one test of the mode and the system call.

namespace {

namespace ca = ow::tool_flow::counting_allocator;

void* new_unaligned(std::size_t size) {
  if (ca::g_mode.load(std::memory_order_relaxed) == ca::kPlain) [[likely]]
    return std::malloc(size == 0 ? 1 : size);
  return ca::current_mode() == ca::kPlain ? std::malloc(size == 0 ? 1 : size) : ca::worker_allocate(size, 1, false);
}

void* new_aligned(std::size_t size, std::align_val_t alignment) {
  return ca::allocate(size == 0 ? 1 : size, static_cast<std::size_t>(alignment));
}

void delete_unaligned(void* block) noexcept {
  if (ca::g_mode.load(std::memory_order_relaxed) == ca::kPlain) [[likely]] {
    std::free(block);
    return;
  }
  ca::worker_release(block, 1);
}

void delete_aligned(void* block, std::align_val_t alignment) noexcept {
  ca::release(block, 0, static_cast<std::size_t>(alignment));
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = new_unaligned(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* block = new_unaligned(size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return new_unaligned(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return new_unaligned(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* block = new_aligned(size, alignment)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  if (void* block = new_aligned(size, alignment)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return new_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return new_aligned(size, alignment);
}

void operator delete(void* block) noexcept { delete_unaligned(block); }
void operator delete[](void* block) noexcept { delete_unaligned(block); }
void operator delete(void* block, std::size_t) noexcept { delete_unaligned(block); }
void operator delete[](void* block, std::size_t) noexcept { delete_unaligned(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { delete_unaligned(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { delete_unaligned(block); }
void operator delete(void* block, std::align_val_t alignment) noexcept { delete_aligned(block, alignment); }
void operator delete[](void* block, std::align_val_t alignment) noexcept { delete_aligned(block, alignment); }
void operator delete(void* block, std::size_t, std::align_val_t alignment) noexcept { delete_aligned(block, alignment); }
void operator delete[](void* block, std::size_t, std::align_val_t alignment) noexcept {
  delete_aligned(block, alignment);
}
void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  delete_aligned(block, alignment);
}
void operator delete[](void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  delete_aligned(block, alignment);
}
