#include "daemon/compaction/native_portability/portability.hpp"

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "compaction_core/canonical.hpp"
#include "compaction_core/policy.hpp"
#include "compaction_core/reassemble.hpp"
#include "compaction_core/tail.hpp"
#include "compaction_core/token_estimate.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "daemon/compaction/cancel_watch.hpp"
#include "daemon/compaction/native/records.hpp"
#include "daemon/compaction/native/source.hpp"
#include "daemon/compaction/orchestrator/history_prep.hpp"
#include "daemon/history/legacy_load.hpp"
#include "rt/blocking.hpp"
#include "rt/select.hpp"

namespace ow::daemon::compaction::native_portability {
namespace {

constexpr std::string_view kPortabilityTarget = "ostrawind_daemon::compaction::native_portability";
constexpr std::size_t kErrorSummaryLimit = 300;
constexpr std::uint32_t kDefaultAttempts = 3;

using Error = PortableConversionError;
using Result = std::expected<std::optional<core::Message>, PortableConversionError>;
using OpenResult = std::expected<providers::TurnStreamPtr, core::ProviderError>;

Error error(Error::Kind kind, std::string text = {}) { return Error{kind, std::move(text), 0}; }

bool shutdown_fired(std::optional<rt::watch::Receiver<bool>>& shutdown) {
  return shutdown && shutdown->has_changed().value_or(true);
}

// A receiver that never fires, for callers without a shutdown signal.
struct NeverBranch {
  using Output = std::monostate;
  std::optional<Output> poll() { return std::nullopt; }
  void arm(const std::shared_ptr<rt::detail::Waker>&) {}
  void disarm(const std::shared_ptr<rt::detail::Waker>&) {}
};

struct AttemptEnd {
  bool shutdown = false;
  std::optional<std::string> failure;
  std::string summary;
};

rt::Task<OpenResult> open_stream(providers::ProviderHandle provider, providers::TurnRequest request) {
  auto shared = std::make_shared<const providers::TurnRequest>(std::move(request));
  co_return co_await provider->stream_turn(std::move(shared));
}

template <class Branch>
rt::Task<AttemptEnd> stream_summary(providers::ProviderHandle provider, providers::TurnRequest request, Branch make_branch) {
  AttemptEnd end;
  rt::JoinHandle<OpenResult> opening = rt::spawn(open_stream(std::move(provider), std::move(request)), "portable-conversion-open");
  rt::AbortOnDrop stop_opening(opening.abort_handle());
  {
    auto on_shutdown = make_branch();
    rt::JoinHandle<OpenResult>::Branch on_open = opening.on_join();
    auto won = co_await rt::select_biased(on_shutdown, on_open);
    if (won.index() == 0) {
      end.shutdown = true;
      end.failure = "shutdown";
      co_return end;
    }
    rt::JoinResult<OpenResult> joined = std::move(std::get<1>(won));
    if (!joined) {
      end.failure = redacted_text("provider stream task failed: " + joined.error().message);
      co_return end;
    }
    if (!joined->has_value()) {
      end.failure = redacted_error_summary(joined->error());
      co_return end;
    }
    providers::TurnStreamPtr stream = std::move(**joined);
    for (;;) {
      rt::JoinHandle<std::optional<providers::TurnStreamItem>> reading = rt::spawn(
          [](providers::TurnStream* s) -> rt::Task<std::optional<providers::TurnStreamItem>> { co_return co_await s->next(); }(
              stream.get()),
          "portable-conversion-read");
      rt::AbortOnDrop stop_reading(reading.abort_handle());
      auto on_stop = make_branch();
      auto on_item = reading.on_join();
      auto next = co_await rt::select_biased(on_stop, on_item);
      if (next.index() == 0) {
        end.shutdown = true;
        end.failure = "shutdown";
        co_return end;
      }
      auto item = std::move(std::get<1>(next));
      if (!item) {
        end.failure = redacted_text("provider stream task failed: " + item.error().message);
        co_return end;
      }
      if (!*item) break;
      if (!(*item)->has_value()) {
        end.failure = redacted_error_summary((*item)->error());
        co_return end;
      }
      const core::TurnChunk& chunk = **(*item);
      const auto* delta = std::get_if<core::TurnChunk::Delta>(&chunk.v);
      const auto* text = delta ? std::get_if<core::BlockDeltaPayload::Text>(&delta->delta.value) : nullptr;
      if (text) end.summary += text->text;
    }
  }
  co_return end;
}

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

std::string PortableConversionError::display() const {
  switch (kind) {
    case Kind::provenance_unavailable: return "native source provenance unavailable: " + text;
    case Kind::reconstruction_failed: return "native source reconstruction failed: " + text;
    case Kind::summarization_failed:
      return "portable summarization failed after " + std::to_string(attempts) + " attempt(s): " + text;
    case Kind::shutdown_interrupted: return "daemon shutdown interrupted portable conversion";
    case Kind::transition_validation: return "portable transition validation failed: " + text;
  }
  return text;
}

std::string redacted_text(std::string_view text) {
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (scalars == kErrorSummaryLimit) return std::string(text.substr(0, i)) + "\u2026";
    ++scalars;
  }
  return std::string(text);
}

std::string redacted_error_summary(const core::ProviderError& e) { return redacted_text(e.display()); }

std::uint32_t conversion_attempts(const config::EffectiveConfig& config) {
  if (!config.config.daemon || !config.config.daemon->compaction_max_retries) return kDefaultAttempts;
  const std::uint32_t retries = *config.config.daemon->compaction_max_retries;
  return retries == std::numeric_limits<std::uint32_t>::max() ? retries : retries + 1;
}

std::expected<core::Message, PortableConversionError> build_transition(
    const PortableConversionContext& context, const core::NativeCompactionBoundaryV1& boundary,
    const std::vector<core::Message>& logical, const std::string& summary, const core::NativeCompatibilityV1& target,
    PortableConversionInputs inputs) {
  const core::CompactionId transition_id = core::CompactionId::new_v7();
  const std::vector<core::TodoSnapshot> all_todos = context.todos ? context.todos() : std::vector<core::TodoSnapshot>{};
  std::vector<core::TodoSnapshot> todos;
  for (const core::TodoSnapshot& todo : core::filter_todos_for_reattachment(all_todos).shown) todos.push_back(todo);
  compaction_core::ContinuationProjection projection =
      compaction_core::build_continuation_projection(logical, inputs.model.context_window);
  core::ReattachmentState reattachment;
  reattachment.todos = todos;
  std::string prompt = compaction_core::render_canonical_continuation_prompt(
      summary, projection.projection, reattachment, inputs.model.tool_name_prefix.value_or(""));
  compaction_core::FencepostParts parts;
  parts.compaction_id = transition_id;
  parts.summary = summary;
  parts.todos = std::move(todos);
  parts.emitted_at = base::now_utc();
  parts.continuation_prompt = std::move(prompt);
  parts.compaction_projection = std::move(projection.projection);
  const core::Message fence = compaction_core::reassemble(std::move(parts));
  rl::Json fence_value;
  try {
    fence_value = rl::to_value(fence);
  } catch (const rl::WriteError& e) {
    return std::unexpected(error(Error::Kind::transition_validation, e.what()));
  }
  std::vector<core::NativeCarrierManifestEntryV1> entries;
  entries.reserve(boundary.carriers.entries.size());
  for (const auto& entry : boundary.carriers.entries)
    entries.push_back(core::NativeCarrierManifestEntryV1{transition_id, entry.ordinal, entry.kind, entry.payload});
  auto carriers = core::NativeCarrierManifestV1::make(transition_id, std::move(entries));
  if (!carriers)
    return std::unexpected(error(Error::Kind::transition_validation, std::string(core::display(carriers.error()))));
  core::PortableContextTransitionV1 transition;
  transition.transition_id = transition_id;
  transition.source_boundary = boundary.compaction_id;
  transition.portable_fence = std::move(fence_value);
  transition.carriers = std::move(*carriers);
  transition.target_selection = std::move(inputs.target_selection);
  if (inputs.edit_format_snapshot) transition.edit_format_snapshot = std::move(*inputs.edit_format_snapshot);
  transition.target_compatibility = target;
  if (auto valid = transition.validate(); !valid)
    return std::unexpected(error(Error::Kind::transition_validation, std::string(core::display(valid.error()))));
  return core::Message{core::Message::PortableContextTransitionV1{std::move(transition)}};
}

rt::Task<Result> prepare_portable_context_with_inputs(PortableConversionInputs inputs, PortableConversionContext context,
                                                      bool force, native::IdentitySources sources) {
  const std::vector<core::Message> conversation = context.conversation ? context.conversation() : std::vector<core::Message>{};
  const std::optional<core::NativeCompactionBoundaryV1> boundary = native::active_native_boundary(conversation);
  if (!boundary) co_return std::optional<core::Message>{};
  const std::optional<core::NativeCompatibilityV1> target =
      native::target_identity(inputs.model, inputs.provider_config, sources);
  if (!target) co_return std::unexpected(error(Error::Kind::transition_validation, std::string(kNoUsableIdentity)));
  const std::optional<native::NativeOccupancy> occupancy = native::native_occupancy(conversation);
  const bool pending = occupancy && occupancy->kind == native::NativeOccupancy::Kind::needs_portable_conversion;
  if (!pending && !force && !native::portability_required(*boundary, target)) co_return std::optional<core::Message>{};

  auto load = rt::spawn_blocking([path = context.log_path] { return history::load_history_with_provenance(path, false); },
                                 "portable-conversion-history");
  auto loaded = co_await load.join();
  if (!loaded) co_return std::unexpected(error(Error::Kind::provenance_unavailable, loaded.error().message));
  if (!*loaded) co_return std::unexpected(error(Error::Kind::provenance_unavailable, loaded->error().display()));
  auto source = native::reconstruct_logical_source((*loaded)->entries);
  if (!source) co_return std::unexpected(error(Error::Kind::reconstruction_failed, source.error().display()));
  std::vector<core::Message> logical;
  logical.reserve(source->messages.size());
  for (auto& [ordinal, message] : source->messages) logical.push_back(std::move(message));

  const std::shared_ptr<const config::EffectiveConfig> config =
      context.config ? context.config : std::make_shared<const config::EffectiveConfig>();
  const std::uint32_t attempts = conversion_attempts(*config);
  std::uint32_t level = 0;
  std::string last_error;
  if (context.shutdown) context.shutdown->mark_unchanged();
  const providers::EphemeralId request_id = providers::EphemeralId::generate();
  const std::string system_prompt(compaction_core::compaction_instructions());
  const std::uint64_t prompt_tokens = compaction_core::estimate_tokens(system_prompt, inputs.model.variant);
  const std::string thread = agent_loop::provider_history::initial_provider_thread_id(context.session_id);
  const core::ResolvedSelectionV1 selection = config::resolve_selection_for_model(
      inputs.model, inputs.target_selection.reasoning_effort, inputs.target_selection.assignments);

  std::optional<std::string> summary;
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    if (shutdown_fired(context.shutdown)) co_return std::unexpected(error(Error::Kind::shutdown_interrupted));
    std::vector<core::Message> history = provider_history_for_compaction(
        logical, level, inputs.model.context_window, inputs.model.max_output_tokens_per_turn.value_or(0),
        inputs.model.variant, prompt_tokens);
    providers::TurnRequest request = providers::TurnRequest::make(std::move(history), inputs.model, std::nullopt);
    request.set_resolved_selection(selection);
    request.instructions = system_prompt;
    providers::ProviderTurnIdentity identity;
    identity.session_id = context.session_id.as_str();
    identity.thread_id = thread;
    identity.conversation_id = thread;
    identity.prompt_cache_context = std::string(kConversionLabel);
    identity.one_shot = request_id;
    request.set_turn_identity(std::move(identity));
    request.send_session_header = config->config.send_session_header();
    OW_LOG_INFO(kPortabilityTarget, "portable conversion summarization attempt started", {"attempt", attempt},
                {"max_attempts", attempts}, {"escalation_level", level}, {"model", inputs.model.name});
    AttemptEnd end;
    if (context.shutdown) {
      rt::watch::Receiver<bool>* receiver = &*context.shutdown;
      end = co_await stream_summary(inputs.provider, std::move(request), [receiver] { return ShutdownBranch{receiver}; });
    } else {
      end = co_await stream_summary(inputs.provider, std::move(request), [] { return NeverBranch{}; });
    }
    if (end.shutdown) co_return std::unexpected(error(Error::Kind::shutdown_interrupted));
    if (end.failure) {
      last_error = std::move(*end.failure);
      level = std::min<std::uint32_t>(level + 1, kMaxEscalationLevel);
    } else if (blank(end.summary)) {
      last_error = "empty summary";
      level = 1;
    } else {
      summary = std::move(end.summary);
      break;
    }
    OW_LOG_INFO(kPortabilityTarget, "portable conversion summarization attempt failed; escalating", {"attempt", attempt},
                {"max_attempts", attempts}, {"escalation_level", level});
  }
  if (!summary) {
    if (shutdown_fired(context.shutdown)) co_return std::unexpected(error(Error::Kind::shutdown_interrupted));
    co_return std::unexpected(Error{Error::Kind::summarization_failed, std::move(last_error), attempts});
  }
  OW_CO_TRY(auto built, build_transition(context, *boundary, logical, *summary, *target, std::move(inputs)));
  co_return std::optional<core::Message>{std::move(built)};
}

}  // namespace ow::daemon::compaction::native_portability
