#include "base/random.hpp"

#include <errno.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ow::base {
namespace {

// Bumped in every forked child so that thread buffers filled before the fork are dropped.
std::atomic<std::uint64_t> fork_generation{0};

void on_fork_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

void register_fork_handler() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, on_fork_child);
    return true;
  }();
  (void)registered;
}

void kernel_random(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Small draws come from a per-thread buffer so they cost no system call each; bytes are
// wiped as they are handed out so nothing read stays in memory.
struct ThreadBuffer {
  std::array<std::uint8_t, 256> bytes{};
  std::size_t used = bytes.size();
  std::uint64_t generation = 0;

  ~ThreadBuffer() { explicit_bzero(bytes.data(), bytes.size()); }

  void take(std::uint8_t* out, std::size_t size) {
    const std::uint64_t current = fork_generation.load(std::memory_order_relaxed);
    if (generation != current) {
      used = bytes.size();
      generation = current;
    }
    while (size > 0) {
      if (used == bytes.size()) {
        kernel_random(bytes.data(), bytes.size());
        used = 0;
      }
      const std::size_t n = std::min(size, bytes.size() - used);
      std::memcpy(out, bytes.data() + used, n);
      explicit_bzero(bytes.data() + used, n);
      used += n;
      out += n;
      size -= n;
    }
  }
};

thread_local ThreadBuffer thread_buffer;

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
  register_fork_handler();
  if (out.size() >= 64) {
    kernel_random(out.data(), out.size());
    return;
  }
  thread_buffer.take(out.data(), out.size());
}

std::uint32_t random_u32() {
  std::uint32_t v;
  fill_random({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

std::uint64_t random_u64() {
  std::uint64_t v;
  fill_random({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

std::uint64_t random_below(std::uint64_t bound) {
  // Reject the low values that would make some residues more likely than others.
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    const std::uint64_t r = random_u64();
    if (r >= threshold) return r % bound;
  }
}

std::int64_t random_in_range(std::int64_t low, std::int64_t high) {
  const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  const std::uint64_t offset =
      span == std::numeric_limits<std::uint64_t>::max() ? random_u64() : random_below(span + 1);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + offset);
}

}  // namespace ow::base
