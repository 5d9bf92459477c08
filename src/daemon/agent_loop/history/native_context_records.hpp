// What the turn asks of provider-native compaction records: the messages a native boundary or
// a portable transition carries, whether a history still holds native context that awaits a
// measurement, and whether it must be made portable for a model. The process's implementation
// reads the records themselves; tests may lend their own.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/model.hpp"
#include "config/provider.hpp"
#include "core/content/native_compaction.hpp"
#include "core/message/message.hpp"

namespace ow::daemon::agent_loop::provider_history {

struct NativeOccupancy {
  enum class Kind {
    clear,
    needs_marker,            // the window needs a measurement marker
    awaiting_observation,    // an unobserved marker waits for its observation
    measured,                // the latest observation measured the window
  };
  Kind kind = Kind::clear;
  std::optional<std::string> window_id;   // with the two waiting kinds
  bool holds_native_context() const { return kind != Kind::clear; }
  friend bool operator==(const NativeOccupancy&, const NativeOccupancy&) = default;
};

// Projection errors are texts; callers log them and keep what they had.
class NativeContextRecords {
 public:
  virtual ~NativeContextRecords() = default;
  // The messages that carry the boundary's compacted context, possibly none.
  virtual std::expected<std::vector<core::Message>, std::string> project_carriers(
      const core::NativeCompactionBoundaryV1& boundary) const = 0;
  // The messages of the transition's carrier manifest.
  virtual std::expected<std::vector<core::Message>, std::string> project_manifest(
      const core::PortableContextTransitionV1& transition) const = 0;
  virtual NativeOccupancy native_occupancy(std::span<const core::Message> history) const = 0;
  virtual bool portable_need_for_history(std::span<const core::Message> history, const config::ModelConfig& model,
                                         const config::ProviderConfig& provider) const = 0;
};

// The process's implementation, over the native compaction records.
const NativeContextRecords& native_context_records();

}  // namespace ow::daemon::agent_loop::provider_history
