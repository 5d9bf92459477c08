// Native context made portable: the logical source behind the active native boundary is
// summarised by the target model, and the summary becomes a portable_context_transition_v1
// record. Nothing durable is written here; the caller appends the record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/effective_config.hpp"
#include "config/model.hpp"
#include "config/provider.hpp"
#include "core/content/native_compaction.hpp"
#include "core/error/provider_error.hpp"
#include "core/ids/session_id.hpp"
#include "core/message/message.hpp"
#include "daemon/compaction/native/identity.hpp"
#include "providers/provider.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::compaction::native_portability {

struct PortableConversionError {
  enum class Kind : std::uint8_t {
    provenance_unavailable,
    reconstruction_failed,
    summarization_failed,
    shutdown_interrupted,
    transition_validation,
  };
  Kind kind = Kind::transition_validation;
  std::string text;            // the cause, or the last attempt's reason
  std::uint32_t attempts = 0;  // summarization_failed
  std::string display() const;
  friend bool operator==(const PortableConversionError&, const PortableConversionError&) = default;
};

struct PortableConversionInputs {
  config::ModelConfig model;
  config::ProviderConfig provider_config;
  core::ResolvedSelectionSnapshotV1 target_selection;
  std::optional<core::ModelSwitchEditFormatSnapshotV1> edit_format_snapshot;
  std::shared_ptr<providers::Provider> provider;
};

struct PortableConversionContext {
  std::filesystem::path log_path;
  core::SessionId session_id;
  // A copy of the in-memory conversation, taken under its lock.
  std::function<std::vector<core::Message>()> conversation;
  // The session's todos, read under the session state lock; none when absent.
  std::function<std::vector<core::TodoSnapshot>()> todos;
  std::shared_ptr<const config::EffectiveConfig> config;
  std::optional<rt::watch::Receiver<bool>> shutdown;
};

inline constexpr std::string_view kNoUsableIdentity = "target model has no usable compatibility identity";
inline constexpr std::string_view kConversionLabel = "portable-conversion";

// None: nothing to convert (no active boundary, or it can be replayed as it is).
rt::Task<std::expected<std::optional<core::Message>, PortableConversionError>> prepare_portable_context_with_inputs(
    PortableConversionInputs inputs, PortableConversionContext context, bool force,
    native::IdentitySources sources = native::IdentitySources::process());

std::expected<core::Message, PortableConversionError> build_transition(
    const PortableConversionContext& context, const core::NativeCompactionBoundaryV1& boundary,
    const std::vector<core::Message>& logical, const std::string& summary,
    const core::NativeCompatibilityV1& target, PortableConversionInputs inputs);

// The error's text cut to 300 Unicode scalar values, then "…".
std::string redacted_error_summary(const core::ProviderError& error);
std::string redacted_text(std::string_view text);

// `daemon.compaction_max_retries` + 1, 3 without the setting.
std::uint32_t conversion_attempts(const config::EffectiveConfig& config);

}  // namespace ow::daemon::compaction::native_portability
