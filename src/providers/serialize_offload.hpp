// Writing a provider request body without stalling the runtime: a pure size estimate from the
// turn request, then the wire body's compact JSON in place (small bodies) or on the blocking
// pool under a time-out (large ones). Every send path that posts a JSON body goes through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>

#include "base/record/api.hpp"
#include "core/error/provider_error.hpp"
#include "providers/provider.hpp"
#include "rt/task.hpp"

namespace ow::providers::serialize_offload {

// Estimates up to 262143 are written in place; from 262144 on, on the blocking pool.
inline constexpr std::uint64_t kOffloadThreshold = 262144;
inline constexpr std::chrono::seconds kOffloadTimeout{120};

// Byte lengths of the texts that dominate a body (saturating; only tool inputs and schemas are
// written, to measure them): 128 per message plus its own texts, instructions plus 128, tools.
std::uint64_t estimate_serialized_size(const TurnRequest& request);

struct SerializeOffloadError {
  struct Serialize {
    std::string error;   // the JSON writer's text
  };
  struct Join {
    std::string text;   // how the blocking job failed
  };
  struct TimedOut {};
  std::variant<Serialize, Join, TimedOut> v;
};

// Serialize: protocol_malformed "failed to serialize request body: ..."; Join: other
// "serialize_offload_join_error"; TimedOut: transport/timeout "offloaded serialization timed out".
core::ProviderError to_provider_error(SerializeOffloadError error);

// One body's writer: the JSON text or the writer's error text. Runs once, possibly on another thread.
using SerializeJob = std::move_only_function<std::expected<std::string, std::string>()>;

// The core of serialize_offloaded: `job` in place when `estimate` is below the threshold (no
// suspension), else on the blocking pool; a job still running at the time-out (measured on the
// runtime's clock) finishes unobserved.
Task<std::expected<std::string, SerializeOffloadError>> serialize_job_offloaded(SerializeJob job, std::uint64_t estimate);

// The compact JSON of a declared wire body.
template <class Body>
Task<std::expected<std::string, SerializeOffloadError>> serialize_offloaded(Body body, std::uint64_t estimate) {
  SerializeJob job([b = std::move(body)]() -> std::expected<std::string, std::string> {
    auto text = rl::try_to_json(b);
    if (!text) return std::unexpected(std::string(text.error().what()));
    return std::move(*text);
  });
  return serialize_job_offloaded(std::move(job), estimate);
}

}  // namespace ow::providers::serialize_offload
