// Cryptographically secure random values from the kernel (getrandom), buffered per thread.
// Safe across fork: a child never repeats bytes its parent handed out or will hand out.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

namespace ow::base {

// Aborts the process if the kernel cannot supply randomness; there is no safe fallback.
void fill_random(std::span<std::uint8_t> out);

std::uint32_t random_u32();
std::uint64_t random_u64();

// Uniform in [0, bound) without modulo bias. Requires bound > 0.
std::uint64_t random_below(std::uint64_t bound);

// Uniform in [low, high], both inclusive. Requires low <= high.
std::int64_t random_in_range(std::int64_t low, std::int64_t high);

// UniformRandomBitGenerator over the same source, for std::shuffle and the like.
struct SecureRandom {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() const { return random_u64(); }
};

}  // namespace ow::base
