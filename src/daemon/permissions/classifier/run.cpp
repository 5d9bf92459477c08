#include "daemon/permissions/classifier/run.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/log/log.hpp"
#include "core/options/text_quote.hpp"

namespace ow::daemon::permissions::classifier {

namespace {

constexpr std::string_view kRunTarget = "ostrawind_daemon::permission_monitor::classifier_worker";

using base::log::Level;

ClassifierResult fail(ClassifierError error) { return ClassifierResult(std::unexpect, std::move(error)); }

ClassifierError stream_output_error(std::string text) {
  return ClassifierError::make(ClassifierError::Kind::UnsupportedStreamOutput, std::move(text));
}

bool present(const std::optional<std::string>& text) {
  return text && !core::trim_unicode_whitespace(*text).empty();
}

void log_started(const CandidateRun& run, const providers::TurnRequest& request, bool forcing) {
  const auto& s = run.session;
  OW_LOG(Level::info, kRunTarget, "permission classifier started", {"event", "permission_classifier.started"},
         {"classifier_model", s.classifier_model}, {"provider", request.model.provider},
         {"provider_name", request.model.provider_name}, {"tool_name", s.input.tool_name},
         {"call_id", s.input.tool_call_id}, {"active_facet", s.input.active_facet},
         {"active_facet_hint_present", present(s.input.facet_hint)},
         {"classifier_rules_present", present(s.input.classifier_rules)},
         {"filtered_history_count", s.input.history.size()},
         {"system_prompt_len_chars", request.instructions ? request.instructions->size() : std::size_t{0}},
         {"subagent_handle", s.input.subagent.value_or("")}, {"effective_forcing", forcing});
}

void log_forced_rejected(std::string_view phase) {
  OW_LOG(Level::warn, kRunTarget, "forced classifier tool choice rejected; retrying relaxed",
         {"event", "permission_classifier.forced_tool_choice_runtime_backstop"}, {"phase", phase});
}

// Writes the autopsy when a destination is given; a failed write is only logged.
rt::Task<void> write_autopsy(std::shared_ptr<ClassifierAutopsyWriter> writer, std::optional<AutopsyDestination> destination,
                             ClassifierAutopsy autopsy) {
  if (!destination || !writer) co_return;
  auto written = co_await writer->write(std::move(autopsy), std::move(*destination));
  if (!written) OW_LOG(Level::warn, kRunTarget, "failed to write classifier autopsy", {"err", written.error()});
}

ClassifierAutopsy autopsy_of(const CandidateRun& run, AutopsyStage stage, const core::PromptId& prompt_id,
                             const core::ProviderError& error,
                             const std::optional<providers::ProviderRequestDiagnostics>& metadata) {
  ClassifierAutopsy a;
  a.stage = stage;
  a.prompt_id = prompt_id;
  a.subagent_handle = run.session.input.subagent;
  a.session_id = run.autopsy ? run.autopsy->session_id : std::string();
  a.model_name = run.candidate.name;
  a.provider = run.candidate.provider;
  a.provider_name = run.candidate.provider_name;
  a.error = error;
  a.request_metadata = metadata;
  return a;
}

// What one attempt read from its stream.
struct AttemptState {
  bool tool_seen = false;
  std::optional<std::uint32_t> open_tool_block;
  std::string input;
  bool content_seen = false;
  std::optional<ClassifierError> pending;
};

// Applies one chunk; records a pending error when the chunk is not allowed in this mode.
void read_chunk(const core::TurnChunk& chunk, bool forcing, AttemptState& st) {
  using Chunk = core::TurnChunk;
  if (std::holds_alternative<Chunk::BlockStart>(chunk.v) || std::holds_alternative<Chunk::Delta>(chunk.v) ||
      std::holds_alternative<Chunk::Usage>(chunk.v)) {
    st.content_seen = true;
  }
  if (const auto* start = std::get_if<Chunk::BlockStart>(&chunk.v)) {
    if (std::holds_alternative<core::ContentBlockKind::Text>(start->kind.value)) {
      if (forcing) {
        st.pending = stream_output_error(
            "classifier emitted a text block; structured discretization tasks must return their verdict via the "
            "forced tool call");
      }
    } else if (const auto* tool = std::get_if<core::ContentBlockKind::ToolUse>(&start->kind.value)) {
      if (tool->name != kDecisionToolName) {
        st.pending = stream_output_error("classifier emitted unexpected tool use " + core::debug_quote(tool->name) +
                                         "; expected " + core::debug_quote(kDecisionToolName));
      } else {
        // A second decision block appends to the same buffer: the result is not one JSON value.
        st.tool_seen = true;
        st.open_tool_block = start->index;
      }
    }
    return;
  }
  if (const auto* delta = std::get_if<Chunk::Delta>(&chunk.v)) {
    if (std::holds_alternative<core::BlockDeltaPayload::Text>(delta->delta.value)) {
      if (forcing) {
        st.pending = stream_output_error("classifier emitted text delta; expected only tool-use input deltas for the "
                                         "forced classifier tool");
      }
    } else if (const auto* input = std::get_if<core::BlockDeltaPayload::ToolUseInput>(&delta->delta.value)) {
      if (st.open_tool_block && *st.open_tool_block == delta->index) {
        st.input.append(input->partial_json);
      } else if (forcing) {
        st.pending = stream_output_error("classifier emitted non-tool-use delta tool_use_input");
      }
    }
    return;
  }
  if (std::holds_alternative<Chunk::ServedModel>(chunk.v) || std::holds_alternative<Chunk::Refusal>(chunk.v)) {
    if (forcing) st.pending = stream_output_error("classifier emitted unknown stream output");
  }
}

}  // namespace

std::string_view as_str(AutopsyStage stage) {
  return stage == AutopsyStage::stream_start ? "stream_start" : "stream_chunk";
}

FactoryClassifierProviders::FactoryClassifierProviders(const config::Config& config,
                                                       const providers::ProviderFactory& factory) {
  for (const auto& entry : config.providers) {
    auto built = factory.construct(entry);
    if (!built) {
      OW_LOG(Level::warn, kRunTarget, "classifier provider could not be built", {"provider", entry.name},
             {"err", built.error().display()});
      continue;
    }
    providers_.emplace(entry.name, std::move(*built));
  }
}

providers::ProviderHandle FactoryClassifierProviders::find(std::string_view key) const {
  const auto it = providers_.find(key);
  return it == providers_.end() ? nullptr : it->second;
}

bool forced_tool_choice_available(const config::ModelConfig& candidate, const config::Config& config) {
  const config::ProviderConfig* entry = config.provider(candidate.provider);
  if (!entry) {
    OW_LOG(Level::warn, kRunTarget,
           "provider not found in config for forced_tool_choice_available check; defaulting to forcing-unavailable "
           "(reminder injection will be used)",
           {"provider", candidate.provider});
    return false;
  }
  if (config::cannot_force_tool_choice(entry->api_type)) return false;
  return candidate.forced_tool_choice_supported;
}

core::ReasoningEffort classifier_reasoning_effort(const config::EffectiveConfig& config, bool selection_configured,
                                                  const config::ModelConfig& candidate) {
  if (selection_configured || !config.mini.effort) return core::ReasoningEffort::low();
  const core::ReasoningEffort& effort = *config.mini.effort;
  // A model with discrete levels takes only one of its own.
  if (candidate.reasoning) {
    if (const auto* levels = candidate.reasoning->effort()) {
      if (std::ranges::find(levels->levels, effort.as_str()) == levels->levels.end()) return core::ReasoningEffort::low();
    }
  }
  return effort;
}

bool is_http_400_class(const core::ProviderError& error) {
  const auto* other = std::get_if<core::ProviderError::Other>(&error.v);
  return other && other->code == "http_400";
}

std::optional<std::string> provider_catalog_name_for_model(const config::Config& config,
                                                           const config::ModelConfig& candidate) {
  const config::ProviderConfig* entry = config.provider(candidate.provider);
  if (!entry) return std::nullopt;
  return entry->catalog_name;
}

rt::Task<ClassifierResult> run_classifier_inner_with_session(CandidateRun run) {
  const std::string prompt =
      render_classifier_prompt_with_display(run.candidate.tool_name_prefix.value_or(""), run.session.input);
  bool forcing = run.initial_forcing;
  bool relaxed = false;
  if (run.forced_choice_rejected && run.forced_choice_rejected->load(std::memory_order_relaxed)) forcing = false;
  std::optional<providers::EphemeralId> ephemeral;
  if (run.session_id) ephemeral = providers::EphemeralId::generate();

  for (;;) {
    auto request = build_classifier_turn_request(prompt, run.candidate, run.catalog_name, forcing, run.reasoning_effort);
    if (run.session_id) {
      providers::ProviderTurnIdentity identity;
      identity.session_id = *run.session_id;
      identity.thread_id = ephemeral->as_str();
      identity.conversation_id = run.root_conversation_id.value_or(*run.session_id);
      identity.prompt_cache_context = "permission-classifier";
      identity.subagent_chain = run.subagent_chain;
      identity.one_shot = ephemeral;
      request.set_turn_identity(std::move(identity));
      request.send_session_header = run.send_session_header;
    }
    log_started(run, request, forcing);
    const core::PromptId attempt_id = core::PromptId::new_v7();
    std::optional<providers::ProviderRequestDiagnostics> metadata;
    if (run.autopsy) metadata = run.provider->request_diagnostics(request);

    auto shared = std::make_shared<const providers::TurnRequest>(std::move(request));
    auto started = co_await run.provider->stream_turn(std::move(shared));
    if (!started) {
      if (forcing && !relaxed && is_http_400_class(started.error())) {
        log_forced_rejected("stream_start");
        if (run.forced_choice_rejected) run.forced_choice_rejected->store(true, std::memory_order_relaxed);
        forcing = false;
        relaxed = true;
        continue;
      }
      auto autopsy = autopsy_of(run, AutopsyStage::stream_start, attempt_id, started.error(), metadata);
      co_await write_autopsy(run.autopsy_writer, run.autopsy, std::move(autopsy));
      co_return fail(ClassifierError::provider_failed(std::move(started.error())));
    }

    providers::TurnStreamPtr stream = std::move(*started);
    AttemptState st;
    bool rejected_mid_stream = false;
    std::optional<core::ProviderError> stream_failure;
    while (!st.pending) {
      auto item = co_await stream->next();
      if (!item) break;
      if (!*item) {
        if (forcing && !relaxed && !st.content_seen && is_http_400_class(item->error())) {
          rejected_mid_stream = true;
        } else {
          stream_failure = std::move(item->error());
        }
        break;
      }
      read_chunk(**item, forcing, st);
    }
    stream.reset();

    if (rejected_mid_stream) {
      log_forced_rejected("mid_stream");
      if (run.forced_choice_rejected) run.forced_choice_rejected->store(true, std::memory_order_relaxed);
      forcing = false;
      relaxed = true;
      continue;
    }
    if (stream_failure) {
      auto autopsy = autopsy_of(run, AutopsyStage::stream_chunk, attempt_id, *stream_failure, metadata);
      co_await write_autopsy(run.autopsy_writer, run.autopsy, std::move(autopsy));
      co_return fail(ClassifierError::provider_failed(std::move(*stream_failure)));
    }

    ClassifierResult result = st.pending ? fail(std::move(*st.pending))
                              : !st.tool_seen
                                  ? fail(stream_output_error("classifier stream ended without emitting the classifier "
                                                             "tool call"))
                                  : validate_classifier_json(st.input);
    if (result || relaxed) co_return result;
    OW_LOG(Level::warn, kRunTarget, "classifier did not produce a valid structured response; retrying in relaxed mode",
           {"event", "permission_classifier.structural_retry"});
    forcing = false;
    relaxed = true;
  }
}

rt::Task<ClassifierResult> run_classifier(ClassifierSession session, ClassifierRunContext context) {
  const config::EffectiveConfig& effective = *context.config;
  auto route = ClassifierRoute::resolve(context.classifier_model, effective.config, *context.catalog);
  if (!route) co_return fail(std::move(route.error()));
  for (;;) {
    const config::ModelConfig& candidate = route->current();
    providers::ProviderHandle provider = context.providers->find(candidate.provider);
    if (!provider) {
      co_return fail(ClassifierError::make(ClassifierError::Kind::ProviderUnavailable, candidate.provider));
    }
    CandidateRun run;
    run.session = session;
    run.session.classifier_model = candidate.name;
    run.candidate = candidate;
    run.provider = std::move(provider);
    run.autopsy = context.autopsy;
    run.autopsy_writer = context.autopsy_writer;
    run.forced_choice_rejected = context.forced_choice_rejected;
    run.initial_forcing = forced_tool_choice_available(candidate, effective.config);
    run.send_session_header = context.send_session_header;
    run.reasoning_effort = classifier_reasoning_effort(effective, context.classifier_model.has_value(), candidate);
    run.catalog_name = provider_catalog_name_for_model(effective.config, candidate);
    run.session_id = context.session_id;
    run.root_conversation_id = context.root_conversation_id;
    ClassifierResult result = co_await run_classifier_inner_with_session(std::move(run));
    if (result) co_return result;
    auto advanced = route->advance_after_provider_failure(*context.catalog, effective.config, result.error());
    if (!advanced) co_return fail(std::move(advanced.error()));
    if (!*advanced) co_return result;
  }
}

}  // namespace ow::daemon::permissions::classifier
