#include "daemon/web/extraction.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/model_routing/route_state.hpp"
#include "daemon/model_options/model_request_options.hpp"
#include "rt/clock.hpp"
#include "rt/timeout.hpp"

namespace ow::daemon::web {
namespace {

using core::ToolError;

constexpr std::string_view kExtractionTarget = "ostrawind_daemon::web::fetch";
constexpr std::string_view kSystemPrompt =
    "Extract relevant information from the supplied web document. Do not use tools.";
constexpr std::string_view kTruncationMarker = "\n\n[Document truncated before extraction.]";

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += base::decode_utf8_at(text, i).second) ++n;
  return n;
}

struct Failure {
  std::string reason;
  ToolError kind;
};

void log_timeout(const std::string& url, std::string_view stage) {
  OW_LOG_INFO(kExtractionTarget, "web_fetch extraction stream timed out", {"event", "web_fetch.extraction_timeout"},
              {"url", loggable_url(url)}, {"stage", stage});
}

// One attempt: the answer, or why it failed; a final error ends the whole call.
struct AttemptOutcome {
  std::optional<std::string> answer;
  std::optional<Failure> failure;
  std::optional<ToolError> final_error;
};

rt::Task<AttemptOutcome> attempt(std::shared_ptr<providers::Provider> provider, providers::TurnRequest request,
                                 std::chrono::milliseconds idle, std::string url) {
  AttemptOutcome out;
  auto shared = std::make_shared<const providers::TurnRequest>(std::move(request));
  auto started = co_await rt::timeout_joined(idle, provider->stream_turn(std::move(shared)));
  if (!started) {
    log_timeout(url, "stream_start");
    out.failure = Failure{"extraction stream start timed out", ToolError{ToolError::ModelQueryTimeout{}}};
    co_return out;
  }
  if (!*started) {
    out.failure = Failure{extraction_provider_failure_reason(started->error()),
                          ToolError{ToolError::ModelQueryProviderError{}}};
    co_return out;
  }
  providers::TurnStreamPtr stream = std::move(**started);
  std::string answer;
  std::size_t answer_chars = 0;
  for (;;) {
    auto item = co_await rt::timeout_joined(idle, stream->next());
    if (!item) {
      log_timeout(url, "stream_idle");
      out.failure = Failure{"extraction stream idle timed out", ToolError{ToolError::ModelQueryTimeout{}}};
      co_return out;
    }
    if (!*item) break;   // the end of the stream
    if (!**item) {
      out.failure = Failure{"extraction provider stream failed: " + (**item).error().display(),
                            ToolError{ToolError::ModelQueryProviderError{}}};
      co_return out;
    }
    const core::TurnChunk& chunk = ***item;
    if (const auto* start = std::get_if<core::TurnChunk::BlockStart>(&chunk.v)) {
      if (std::holds_alternative<core::ContentBlockKind::ToolUse>(start->kind.value)) {
        out.final_error = ToolError{ToolError::ModelQueryReturnedToolUse{}};
        co_return out;
      }
    } else if (const auto* delta = std::get_if<core::TurnChunk::Delta>(&chunk.v)) {
      if (const auto* text = std::get_if<core::BlockDeltaPayload::Text>(&delta->delta.value)) {
        answer.append(text->text);
        answer_chars += char_count(text->text);
        if (answer_chars > kExtractionAnswerChars) {
          out.final_error = ToolError{ToolError::ModelQueryResponseTooLarge{}};
          co_return out;
        }
      } else if (std::holds_alternative<core::BlockDeltaPayload::ToolUseInput>(delta->delta.value)) {
        out.final_error = ToolError{ToolError::ModelQueryReturnedToolUse{}};
        co_return out;
      }
    }
  }
  out.answer = std::move(answer);
  co_return out;
}

}  // namespace

std::chrono::milliseconds extraction_stream_idle_timeout() {
  if (const char* raw = std::getenv("OSTRAWIND_TEST_EXTRACTION_STREAM_IDLE_TIMEOUT_MS")) {
    char* end = nullptr;
    const std::string text(raw);
    const unsigned long long value = text.empty() || text[0] == '-' ? 0 : std::strtoull(text.c_str(), &end, 10);
    if (end && *end == '\0' && value > 0) return std::chrono::milliseconds(value);
  }
  return std::chrono::seconds(30);
}

std::string extraction_provider_failure_reason(const core::ProviderError& error) {
  return "extraction provider failed: " + error.display();
}

std::string extraction_user_prompt(const FetchedDocument& document, const std::string& request) {
  const CharSlice head = slice_chars(document.text, 0, kExtractionDocumentChars);
  return fmt::format(
      "You are extracting information from a fetched web document.\nURL: {}\nFinal URL: {}\nContent type: {}\n"
      "Format: {}\n\nExtraction request:\n{}\n\nDocument content:\n{}{}\n\nAnswer only from the supplied document. If "
      "the requested information is not present, say so.",
      document.url, document.final_url, document.content_type.value_or("<unknown>"),
      document.format == WebFetchFormat::markdown ? "Markdown" : "Text", request, head.content,
      head.truncated ? kTruncationMarker : std::string_view());
}

rt::Task<std::expected<WebFetchExtractResponse, ToolError>> run_extraction(
    std::shared_ptr<const ExtractionServices> services, std::shared_ptr<const config::Config> config,
    FetchedDocument document, bool cached, std::string request) {
  const config::Config empty_config;
  const config::Config& cfg = config ? *config : empty_config;
  std::shared_ptr<const model_routing::ModelRoutingCatalog> catalog =
      services && services->catalog ? services->catalog() : nullptr;
  if (!catalog) catalog = std::make_shared<const model_routing::ModelRoutingCatalog>();
  auto selection = model_routing::resolve_consumer_tier_selection(*catalog, cfg, "mini");
  if (!selection) co_return std::unexpected(ToolError{ToolError::ModelQueryUnknownModel{}});
  std::optional<model_routing::RouteStateV1> route = std::move(selection->route);
  config::ModelConfig candidate = std::move(selection->model.model);

  const std::string prompt = extraction_user_prompt(document, request);
  const providers::EphemeralId one_shot = providers::EphemeralId::generate();
  const std::chrono::milliseconds idle = extraction_stream_idle_timeout();

  for (;;) {
    std::shared_ptr<providers::Provider> provider =
        services && services->provider ? services->provider(candidate.provider) : nullptr;
    if (!provider) co_return std::unexpected(ToolError{ToolError::ModelQueryUnknownModel{}});

    core::Message::User user;
    user.content = prompt;
    user.prompt_id = core::PromptId::new_v7();
    user.kind = core::MessageUserKind::human;
    user.emitted_at = rl::Timestamp::from_system(rt::current_clock().utc_now());
    std::vector<core::Message> messages;
    messages.push_back(core::Message{std::move(user)});
    auto turn = providers::TurnRequest::make(std::move(messages), candidate,
                                             model_options::provider_catalog_name_for_model(cfg, candidate));
    turn.set_resolved_selection(config::resolve_selection_for_model(candidate, std::nullopt, {}));
    turn.instructions = std::string(kSystemPrompt);
    if (services && services->session_id) {
      providers::ProviderTurnIdentity identity;
      identity.session_id = *services->session_id;
      identity.thread_id = one_shot.as_str();
      identity.conversation_id = *services->session_id;
      identity.prompt_cache_context = "web-fetch-extraction";
      identity.one_shot = one_shot;
      turn.set_turn_identity(std::move(identity));
      turn.send_session_header = cfg.send_session_header();
    }

    AttemptOutcome outcome = co_await attempt(provider, std::move(turn), idle, document.url);
    if (outcome.final_error) co_return std::unexpected(std::move(*outcome.final_error));
    if (outcome.answer) {
      WebFetchExtractResponse out;
      out.url = document.url;
      out.final_url = document.final_url;
      out.content_type = document.content_type;
      out.format = document.format;
      out.cached = cached;
      out.source_truncated = document.source_truncated;
      out.extracted = std::move(*outcome.answer);
      co_return out;
    }
    Failure& failed = *outcome.failure;
    if (!route) co_return std::unexpected(std::move(failed.kind));
    const core::SelectionRoutingSnapshotV1& snapshot = route->snapshot_ref();
    model_routing::TerminalAttemptProvenance provenance;
    provenance.selector = snapshot.current();
    provenance.reason = failed.reason;
    provenance.position = snapshot.route.current_position;
    provenance.recovery = model_routing::AttemptRecovery::RetriesExhausted;
    provenance.origin = core::RouteFailureOrigin::Provider;
    auto recorded = route->record_terminal_failure(std::move(provenance));
    if (!recorded) co_return std::unexpected(ToolError{ToolError::ModelQueryProviderError{}});
    if (recorded->kind != model_routing::RouteAdvanceOutcome::Kind::advanced)
      co_return std::unexpected(std::move(failed.kind));
    auto prepared = catalog->prepare_candidate(*route, cfg);
    if (!prepared) co_return std::unexpected(ToolError{ToolError::ModelQueryProviderError{}});
    candidate = std::move(prepared->model.model);
  }
}

}  // namespace ow::daemon::web
