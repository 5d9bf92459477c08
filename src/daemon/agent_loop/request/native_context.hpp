// Before a request: a history holding provider-native context can only go to a provider that
// understands it. When the active model needs a portable form, the native part is converted to
// portable text, the transition and a compaction-continuation reminder are recorded durably,
// and the identities, estimates and caches that described the old history are reset.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/effective_config.hpp"
#include "core/content/native_compaction.hpp"
#include "core/ids/session_id.hpp"
#include "core/message/message.hpp"
#include "daemon/agent_loop/history/native_context_records.hpp"
#include "daemon/history/history_error.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "providers/provider.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::agent_loop::request {

inline constexpr std::string_view kNativePortableConversionFailed = "native_portable_conversion_failed";

struct PortableContextOutcome {
  struct NotNeeded {
    friend bool operator==(const NotNeeded&, const NotNeeded&) = default;
  };
  struct Converted {
    friend bool operator==(const Converted&, const Converted&) = default;
  };
  struct Failed {
    std::string code{kNativePortableConversionFailed};
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<NotNeeded, Converted, Failed> value;
  friend bool operator==(const PortableContextOutcome&, const PortableContextOutcome&) = default;
};

struct PortableConversionInputs {
  std::shared_ptr<providers::Provider> provider;
  core::ResolvedSelectionSnapshotV1 selection;
  std::vector<core::Message> history;
  std::filesystem::path history_path;
  std::shared_ptr<const config::EffectiveConfig> config;
  std::optional<rt::watch::Receiver<std::uint64_t>> cancel;
  core::SessionId session_id;
  // The target: its model entry and provider entry (the active model's when absent).
  std::optional<config::ModelConfig> model;
  std::optional<config::ProviderConfig> provider_config;
  // Interrupts the conversion; none: nothing does.
  std::optional<rt::watch::Receiver<bool>> shutdown;
  // The session's todos for the continuation prompt; none: no todos.
  std::function<std::vector<core::TodoSnapshot>()> todos;
  // Converts even when the target could replay the native context.
  bool force = false;
};

struct PreparedPortableTransition {
  core::PortableContextTransitionV1 transition;
  core::CompactionId compaction_id;
};

class PortableContextConverter {
 public:
  virtual ~PortableContextConverter() = default;
  // None: nothing to convert. May suspend on a provider round trip.
  virtual rt::Task<std::expected<std::optional<PreparedPortableTransition>, std::string>>
  prepare_portable_context_with_inputs(PortableConversionInputs inputs) const = 0;
};

// The process's converter: the target model summarises the native context into portable text.
const PortableContextConverter& portable_context_converter();

// What a conversion consults; the process's own by default.
struct NativeContextServices {
  const provider_history::NativeContextRecords* records = nullptr;
  const PortableContextConverter* converter = nullptr;
  static NativeContextServices process();
};

// With `force` the conversion runs without asking whether it is needed. The runner's history
// lock is held around the occupancy and need checks only, never across the conversion.
rt::Task<PortableContextOutcome> ensure_portable_context_if_needed(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                   bool force,
                                                                   NativeContextServices services = NativeContextServices::process());

// Wherever the runner's history lives: the session's through a history transaction, a
// sub-agent's own log, else its in-memory conversation (which never fails).
rt::Task<daemon::history::Result<void>> append_native_context_messages(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                       std::vector<core::Message> messages);

// The reminder recorded after a conversion.
core::Message compaction_continuation_reminder(const core::CompactionId& compaction_id, base::Timestamp now);

}  // namespace ow::daemon::agent_loop::request
