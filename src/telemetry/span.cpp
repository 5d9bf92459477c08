#include "telemetry/span.hpp"

#include <chrono>
#include <random>

namespace ow::telemetry {
namespace {

// Ids must be unique, not secret: a per-thread generator seeded once from the system keeps
// span creation free of locks and system calls.
std::mt19937_64& generator() {
  thread_local std::mt19937_64 engine([] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }());
  return engine;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> out{};
  for (;;) {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t word = generator()();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    // An all-zero id is the wire's "invalid".
    for (std::uint8_t b : out)
      if (b != 0) return out;
  }
}

}  // namespace

TraceId random_trace_id() { return random_bytes<16>(); }
SpanId random_span_id() { return random_bytes<8>(); }

std::uint64_t now_unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

std::string invoke_agent_span_name(std::optional<std::string_view> agent_name) {
  if (!agent_name || agent_name->empty()) return "invoke_agent";
  return "invoke_agent " + std::string(*agent_name);
}
std::string chat_span_name(std::string_view model) { return "chat " + std::string(model); }
std::string execute_tool_span_name(std::string_view tool_name) { return "execute_tool " + std::string(tool_name); }

std::int64_t tokens_to_i64(std::optional<std::uint32_t> tokens) { return static_cast<std::int64_t>(tokens.value_or(0)); }

}  // namespace ow::telemetry
