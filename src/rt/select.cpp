#include "rt/select.hpp"

#include <atomic>

namespace ow::rt {
namespace {

std::atomic<std::uint64_t> g_seed{0x9e3779b97f4a7c15ull};
std::atomic<std::uint64_t> g_seed_generation{1};

}  // namespace

void set_select_seed(std::uint64_t seed) {
  g_seed.store(seed, std::memory_order_relaxed);
  g_seed_generation.fetch_add(1, std::memory_order_release);
}

namespace detail {

std::mt19937_64& select_rng() {
  thread_local std::mt19937_64 rng;
  thread_local std::uint64_t generation = 0;
  auto current = g_seed_generation.load(std::memory_order_acquire);
  if (generation != current) {
    generation = current;
    rng.seed(g_seed.load(std::memory_order_relaxed));
  }
  return rng;
}

}  // namespace detail
}  // namespace ow::rt
