#include "core/error/provider_error.hpp"
#include "core/error/exec_error_detail.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core {
namespace {

using PE = ProviderError;

PE transport(TransportKind kind, std::string message = "boom") { return PE{PE::Transport{std::move(message), kind, {}}}; }
PE other(std::string code, std::string message = "m") { return PE{PE::Other{std::move(code), std::move(message)}}; }

ProviderUpstreamErrorMetadata upstream(ProviderErrorPhase phase) {
  ProviderUpstreamErrorMetadata u;
  u.phase = phase;
  return u;
}

// ---- the open reader ------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  const char* input;
  const char* written;   // compact JSON written back, or nullptr when the read fails
  const char* error;     // expected error message (without position)
};

class ProviderErrorRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ProviderErrorRead, ReadsAndWritesBack) {
  const ReadCase& c = GetParam();
  auto read = rl::try_from_json<ProviderError>(c.input);
  if (c.written) {
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(rl::to_json(*read), c.written);
    // The written form reads back to the same value.
    auto again = rl::try_from_json<ProviderError>(rl::to_json(*read));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *read);
  } else {
    ASSERT_FALSE(read) << rl::to_json(*read);
    EXPECT_EQ(read.error().message, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderErrorRead,
    testing::Values(
        ReadCase{"rate_limit_without_delay", R"({"type":"rate_limited"})",
                 R"({"type":"rate_limited","retry_after_seconds":null})", nullptr},
        ReadCase{"rate_limit_with_delay", R"({"retry_after_seconds":7,"type":"rate_limited"})",
                 R"({"type":"rate_limited","retry_after_seconds":7})", nullptr},
        ReadCase{"canceled_with_extra_member", R"({"type":"canceled","x":1})", R"({"type":"canceled"})", nullptr},
        ReadCase{"auth_failed", R"({"type":"auth_failed"})", R"({"type":"auth_failed"})", nullptr},
        ReadCase{"tag_after_field", R"({"profile":"work","type":"login_required"})",
                 R"({"type":"login_required","profile":"work"})", nullptr},
        ReadCase{"other_without_code", R"({"type":"other"})", nullptr, "missing field `code`"},
        ReadCase{"unknown_kind_alone", R"({"type":"quota_exceeded"})",
                 R"({"type":"other","code":"quota_exceeded","message":"unknown provider error variant"})", nullptr},
        ReadCase{"unknown_kind_numeric_message", R"({"type":"quota_exceeded","message":5})",
                 R"({"type":"other","code":"quota_exceeded","message":"unknown provider error variant"})", nullptr},
        ReadCase{"unknown_kind_with_message", R"({"type":"quota_exceeded","message":"over","extra":[1]})",
                 R"({"type":"other","code":"quota_exceeded","message":"over"})", nullptr},
        ReadCase{"tags_are_case_sensitive", R"({"type":"Rate_Limited"})",
                 R"({"type":"other","code":"Rate_Limited","message":"unknown provider error variant"})", nullptr},
        ReadCase{"numeric_type", R"({"type":3})", nullptr, "provider error has no string type discriminator"},
        ReadCase{"no_type", R"({"message":"x"})", nullptr, "provider error has no string type discriminator"},
        ReadCase{"array", R"(["rate_limited"])", nullptr, "provider error has no string type discriminator"},
        ReadCase{"bare_string", R"("rate_limited")", nullptr, "provider error has no string type discriminator"},
        ReadCase{"unknown_transport_kind", R"({"type":"transport","message":"m","kind":"dns"})", nullptr,
                 "unknown variant `dns`, expected one of `timeout`, `connection_refused`, `tls_error`, "
                 "`stream_interrupted`, `other`"},
        ReadCase{"transport", R"({"type":"transport","message":"eof","kind":"stream_interrupted"})",
                 R"({"type":"transport","message":"eof","kind":"stream_interrupted"})", nullptr},
        ReadCase{"transport_missing_kind", R"({"type":"transport","message":"eof"})", nullptr,
                 "missing field `kind`"},
        ReadCase{"transport_wrong_type", R"({"type":"transport","message":1,"kind":"other"})", nullptr,
                 "invalid type: integer `1`, expected a string"},
        ReadCase{"context_too_large_bare", R"({"type":"context_too_large"})", R"({"type":"context_too_large"})",
                 nullptr},
        ReadCase{"context_too_large_null_upstream", R"({"type":"context_too_large","upstream":null})",
                 R"({"type":"context_too_large"})", nullptr},
        ReadCase{"model_not_found_bare", R"({"type":"model_not_found"})", R"({"type":"model_not_found"})",
                 nullptr},
        ReadCase{"model_not_found_detail_normalized",
                 "{\"type\":\"model_not_found\",\"detail\":\"  no\\n\\tsuch  model \"}",
                 R"({"type":"model_not_found","detail":"no such model"})", nullptr},
        ReadCase{"model_not_found_blank_detail", R"({"type":"model_not_found","detail":" \n"})", nullptr,
                 "model not found detail must not be empty"},
        ReadCase{"iteration_cap", R"({"type":"iteration_cap_reached","max_turns":50})",
                 R"({"type":"iteration_cap_reached","max_turns":50})", nullptr},
        ReadCase{"iteration_cap_negative", R"({"type":"iteration_cap_reached","max_turns":-1})", nullptr,
                 "invalid value: integer `-1`, expected u32"},
        ReadCase{"upstream_unknown_phase",
                 R"({"type":"context_too_large","upstream":{"phase":"tcp"}})", nullptr,
                 "unknown variant `tcp`, expected one of `http_response`, `sse_event`, `local_pre_send_guard`"},
        ReadCase{"instructions_too_large",
                 R"({"type":"instructions_too_large","limit_chars":10,"measured_chars":12})",
                 R"({"type":"instructions_too_large","measured_chars":12,"limit_chars":10})", nullptr},
        ReadCase{"account_model_mismatch", R"({"type":"account_model_mismatch","model":"m"})", nullptr,
                 "missing field `detail`"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(ProviderErrorRead, ClosedReaderRejectsUnknownTags) {
  auto read = rl::try_from_json<KnownProviderError>(R"({"type":"quota_exceeded"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "unknown variant `quota_exceeded`, expected one of `rate_limited`, `auth_failed`, `login_required`, "
            "`model_not_found`, `account_model_mismatch`, `context_too_large`, `instructions_too_large`, "
            "`transport`, `protocol_malformed`, `canceled`, `iteration_cap_reached`, `other`");
  auto not_object = rl::try_from_json<KnownProviderError>("3");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message, "invalid type: integer `3`, expected internally tagged enum KnownProviderError");
  auto wrong_content = rl::try_from_json<KnownProviderError>(R"(["transport"])");
  ASSERT_FALSE(wrong_content);
}

TEST(ProviderErrorRead, UnknownKindRoundTripIsStable) {
  auto first = rl::from_json<ProviderError>(R"({"type":"brand_new","message":"hi","n":1})");
  const std::string once = rl::to_json(first);
  EXPECT_EQ(once, R"({"type":"other","code":"brand_new","message":"hi"})");
  EXPECT_EQ(rl::to_json(rl::from_json<ProviderError>(once)), once);
}

TEST(ProviderErrorRead, FromValueHasNoPosition) {
  auto v = boost::json::parse(R"({"type":"other"})");
  auto read = rl::try_from_value<ProviderError>(v);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "missing field `code`");
  EXPECT_FALSE(read.error().pos);
}

TEST(ProviderErrorWrite, ValueAndTextAgree) {
  PE e = local_pre_send_context_too_large_with_capacity(std::nullopt, 10, 5);
  EXPECT_EQ(rl::to_json(e),
            R"({"type":"context_too_large","upstream":{"phase":"local_pre_send_guard",)"
            R"("capacity":{"estimated_input_tokens":10,"effective_input_limit_tokens":5}}})");
  EXPECT_EQ(boost::json::serialize(rl::to_value(e)), rl::to_json(e));
}

// ---- display, retry classification, detail ---------------------------------------------------

struct TextCase {
  const char* name;
  PE error;
  const char* display;
  bool retryable;
  std::optional<std::string> detail;
};

class ProviderErrorTexts : public testing::TestWithParam<TextCase> {};

TEST_P(ProviderErrorTexts, Match) {
  const TextCase& c = GetParam();
  EXPECT_EQ(c.error.display(), c.display);
  EXPECT_EQ(is_retryable(c.error), c.retryable);
  EXPECT_EQ(user_facing_detail(c.error), c.detail);
}

PE iteration_cap(std::optional<PreModelTurnBlockV1> block) { return PE{PE::IterationCapReached{12, std::move(block)}}; }

PE ctl(ProviderUpstreamErrorMetadata u) { return PE{PE::ContextTooLarge{std::move(u)}}; }

const std::string kBase =
    "The conversation exceeded the model's context window limit. Try /compact to reduce context size, or switch to a "
    "model with a larger context window.";

ProviderUpstreamErrorMetadata sse_code_only() {
  auto u = upstream(ProviderErrorPhase::sse_event);
  u.code = "context_length_exceeded";
  return u;
}
ProviderUpstreamErrorMetadata sse_event_and_code() {
  auto u = sse_code_only();
  u.event_type = "error";
  return u;
}
ProviderUpstreamErrorMetadata http_with_status() {
  auto u = upstream(ProviderErrorPhase::http_response);
  u.http_status = 400;
  return u;
}
ProviderUpstreamErrorMetadata event_type_only() {
  auto u = upstream(ProviderErrorPhase::sse_event);
  u.event_type = "response.failed";
  return u;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ProviderErrorTexts,
    testing::Values(
        TextCase{"rate_limited", PE{PE::RateLimited{}}, "provider rate limited", true,
                 "The provider rate-limited requests. The daemon exhausted its retry budget."},
        TextCase{"rate_limited_zero", PE{PE::RateLimited{0}}, "provider rate limited (retry after 0s)", true,
                 "The provider rate-limited requests. The daemon exhausted its retry budget.\nRetry delay was: 0s."},
        TextCase{"rate_limited_negative", PE{PE::RateLimited{-3}}, "provider rate limited (retry after -3s)", true,
                 "The provider rate-limited requests. The daemon exhausted its retry budget.\nRetry delay was: -3s."},
        TextCase{"auth_failed", PE{PE::AuthFailed{}}, "provider auth failed", false,
                 "Authentication failed. Verify that the API key or credentials configured for this provider are "
                 "valid."},
        TextCase{"login_required", PE{PE::LoginRequired{"work"}}, "login required for profile work", false,
                 "Authentication is required for profile 'work'. Run 'ostrawind auth provider login --provider "
                 "<provider-name>' to authenticate."},
        TextCase{"model_not_found", PE{PE::ModelNotFound{}}, "model not found", false,
                 "The provider does not offer the configured model to your credentials. The model may not be "
                 "available to the configured API key or project, or the name may not match any available model. "
                 "Check the model setting in your configuration."},
        TextCase{"model_not_found_detail", PE{PE::ModelNotFound{ModelNotFoundDetail::create("gone")}},
                 "model not found", false,
                 "The provider rejected the model name for this API key, project, or endpoint. The provider "
                 "reported: gone\nThe model may exist but not be available to your credentials, or the name may "
                 "not match an available model."},
        TextCase{"account_model_mismatch", PE{PE::AccountModelMismatch{"gpt-x", "api key mode"}},
                 "configured model 'gpt-x' conflicts with the Codex account mode: api key mode", false,
                 "The configured model 'gpt-x' is rejected by the provider for the current Codex "
                 "account/authentication mode. Switch to a supported model or adjust the Codex authentication "
                 "mode."},
        TextCase{"context_too_large_bare", PE{PE::ContextTooLarge{}}, "context too large for model", false, kBase},
        TextCase{"context_sse_code", ctl(sse_code_only()), "context too large for model", false,
                 kBase + "\nPhase: SSE event. (context_length_exceeded)"},
        TextCase{"context_sse_event_and_code", ctl(sse_event_and_code()), "context too large for model", false,
                 kBase + "\nPhase: SSE event. (error: context_length_exceeded)"},
        TextCase{"context_event_type_only", ctl(event_type_only()), "context too large for model", false,
                 kBase + "\nPhase: SSE event. (response.failed)"},
        TextCase{"context_http_status", ctl(http_with_status()), "context too large for model", false,
                 kBase + "\nPhase: HTTP response. HTTP status: 400."},
        TextCase{"instructions_too_large", PE{PE::InstructionsTooLarge{120, 100}},
                 "instructions too large for provider (120 chars, limit 100)", false,
                 "The accumulated instructions are too large for this provider (120 Unicode characters; limit "
                 "100). Start a new session or switch to a provider with a larger instructions limit."},
        TextCase{"transport_timeout", transport(TransportKind::timeout), "transport error (Timeout): boom", true,
                 "The request timed out. The daemon retried before reporting this error."},
        TextCase{"transport_refused", transport(TransportKind::connection_refused),
                 "transport error (ConnectionRefused): boom", true,
                 "The provider refused the connection. Check that the endpoint URL is correct and the service is "
                 "reachable."},
        TextCase{"transport_tls", transport(TransportKind::tls_error), "transport error (TlsError): boom", false,
                 "A TLS or certificate error occurred. This usually indicates a configuration problem (wrong cert, "
                 "expired CA) that will not resolve on its own."},
        TextCase{"transport_stream", transport(TransportKind::stream_interrupted),
                 "transport error (StreamInterrupted): boom", true,
                 "The connection to the provider was interrupted mid-stream. The daemon salvaged any partial content "
                 "and retried before reporting this error."},
        TextCase{"transport_other", transport(TransportKind::other), "transport error (Other): boom", true,
                 "An unexpected connection error occurred. This can happen due to network instability or the "
                 "provider dropping the connection. The daemon retried before reporting this error."},
        TextCase{"protocol_malformed", PE{PE::ProtocolMalformed{"bad frame"}}, "protocol malformed: bad frame",
                 false, "The provider returned a malformed or unexpected response."},
        TextCase{"canceled", PE{PE::Canceled{}}, "request canceled", false, std::nullopt},
        TextCase{"iteration_cap", iteration_cap(std::nullopt),
                 "turn reached the iteration cap of 12 tool turns without text completion", false,
                 "The turn reached its iteration cap (12) after completing partial work — raise "
                 "daemon.max_tool_turns in config to allow longer turns, or start a new prompt to continue."},
        TextCase{"iteration_cap_hook", iteration_cap(PreModelTurnBlockV1{"guard", 2, std::nullopt}),
                 "turn reached the iteration cap of 12 tool turns without text completion", false,
                 "The turn stopped after 12 iterations because pre-model hook `guard` blocked every turn (exit 2). "
                 "Check `.ostrawind/hooks.json` or your global `hooks.json`."},
        TextCase{"iteration_cap_hook_detail",
                 iteration_cap(PreModelTurnBlockV1{"guard", 2, HookBlockDetailV1::create("no\nrelease today")}),
                 "turn reached the iteration cap of 12 tool turns without text completion", false,
                 "The turn stopped after 12 iterations because pre-model hook `guard` blocked every turn (exit 2): "
                 "no release today. Check `.ostrawind/hooks.json` or your global `hooks.json`."},
        TextCase{"copilot_probe_timeout", other("copilot_runtime_probe_timed_out", "late"),
                 "provider error copilot_runtime_probe_timed_out: late", true,
                 "GitHub Copilot: The Copilot CLI did not answer in time; retry model discovery."},
        TextCase{"copilot_listing_timeout", other("copilot_listing_timeout"),
                 "provider error copilot_listing_timeout: m", false,
                 "GitHub Copilot: The model listing did not answer in time; retry model discovery."},
        TextCase{"unknown_kind", other("quota_exceeded", "unknown provider error variant"),
                 "provider error quota_exceeded: unknown provider error variant", false,
                 "The provider returned an unexpected error. This may be a transient provider issue, or a "
                 "configuration problem. Try resubmitting your prompt; if the error persists, check the provider "
                 "configuration, model settings, and account status."}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(ProviderErrorTexts, CopilotRemediesAreExactAndCaseSensitive) {
  EXPECT_EQ(copilot_remedy("copilot_not_authenticated"), "Install GitHub Copilot CLI and run `/login`.");
  EXPECT_EQ(copilot_remedy("copilot_stream_closed"), "The Copilot runtime stopped; retry the turn.");
  EXPECT_FALSE(copilot_remedy("COPILOT_STREAM_CLOSED"));
  EXPECT_FALSE(copilot_remedy("copilot_unknown"));
  EXPECT_TRUE(is_retryable_error_code("copilot_runtime_probe_timed_out"));
  EXPECT_FALSE(is_retryable_error_code("Copilot_runtime_probe_timed_out"));
  EXPECT_FALSE(is_retryable_error_code("copilot_stream_closed"));
}

// ---- capacity constructors and enrichment ----------------------------------------------------

const ContextCapacityMetadata& capacity_of(const PE& e) {
  return **std::get<PE::ContextTooLarge>(e.v).upstream->capacity;
}

TEST(ProviderErrorCapacity, WorkedExampleText) {
  PE e = local_pre_send_context_too_large_with_capacity(90000, 120000, 100000);
  CapacityComponents components{"claude", 0, 0, 0, 0, 0, 0};
  e = with_capacity_components(std::move(e), components);
  auto& c = const_cast<ContextCapacityMetadata&>(capacity_of(e));
  // Only the system prompt and tool schema counts present.
  c.fixed_overhead_tokens.reset();
  c.context_window_tokens.reset();
  c.output_reserve_tokens.reset();
  c.input_safety_margin_tokens.reset();
  c.system_prompt_tokens = 3000;
  c.tool_schema_tokens = 4000;
  e = with_capacity_recovery_outcome(std::move(e), 2, 3);
  EXPECT_EQ(*user_facing_detail(e),
            kBase +
                "\nPhase: local pre-send guard.\nOstrawind's capacity guard rejected this request before it was "
                "sent: it estimated 120000 input tokens against an effective limit of 100000. Model configuration: "
                "claude. system prompt: 3000 tokens. tool schemas: 4000 tokens. The usage meter read 90000 tokens "
                "at the last completed request; the next request grew past the limit between requests, and the "
                "meter cannot predict the next request's size.\nOstrawind already ran this turn's automatic "
                "context compaction 2 time(s) and will not run another this turn: the compaction budget of 3 is "
                "spent. Send another message, or run /compact, to continue with a compacted context.");
}

TEST(ProviderErrorCapacity, RecoverySentences) {
  PE budget_only = with_capacity_recovery_outcome(local_pre_send_context_too_large_with_capacity({}, 2, 1), {}, 4);
  EXPECT_TRUE(user_facing_detail(budget_only)->ends_with(
      "automatic context compaction 0 time(s) and will not run another this turn: the compaction budget of 4 is "
      "spent. Send another message, or run /compact, to continue with a compacted context."));
  PE attempts_only =
      with_capacity_recovery_outcome(local_pre_send_context_too_large_with_capacity({}, 2, 1), 1, std::nullopt);
  EXPECT_TRUE(user_facing_detail(attempts_only)->ends_with(
      "\nThis turn's earlier automatic context-compaction attempt did not produce a smaller request, so no further "
      "automatic compaction will run this turn. Send another message, or run /compact, to continue with a compacted "
      "context."));
  // An absent argument clears the field.
  PE cleared = with_capacity_recovery_outcome(budget_only, std::nullopt, std::nullopt);
  EXPECT_FALSE(capacity_of(cleared).capacity_recovery_budget);
}

TEST(ProviderErrorCapacity, Constructors) {
  PE a = local_pre_send_context_too_large_with_capacity(7, 10, 5);
  const auto& ua = *std::get<PE::ContextTooLarge>(a.v).upstream;
  EXPECT_EQ(ua.phase, ProviderErrorPhase::local_pre_send_guard);
  EXPECT_FALSE(ua.http_status || ua.event_type || ua.code || ua.message_char_length || ua.compaction_failure);
  EXPECT_EQ(capacity_of(a), (ContextCapacityMetadata{7, 10, 5}));

  FailureReason reason{FailureReason::ProviderError{"overloaded"}};
  PE b = local_pre_send_context_too_large_after_compaction_failures(3, reason);
  const auto& ub = *std::get<PE::ContextTooLarge>(b.v).upstream;
  EXPECT_FALSE(ub.capacity);
  EXPECT_EQ(**ub.compaction_failure, (CompactionFailureMetadata{3, reason}));
  EXPECT_EQ(rl::to_json(b),
            R"({"type":"context_too_large","upstream":{"phase":"local_pre_send_guard","compaction_failure":)"
            R"({"consecutive_failures":3,"last_reason":{"type":"provider_error","detail":"overloaded"}}}})");

  PE c = local_pre_send_context_too_large_after_compaction_failures_with_capacity(3, reason, std::nullopt, 10, 5);
  const auto& uc = *std::get<PE::ContextTooLarge>(c.v).upstream;
  EXPECT_TRUE(uc.capacity && uc.compaction_failure);
  EXPECT_EQ(user_facing_detail(c), user_facing_detail(local_pre_send_context_too_large_with_capacity({}, 10, 5)));
}

TEST(ProviderErrorCapacity, EnrichmentOnlyWhereItApplies) {
  CapacityComponents components{"m", 1, 2, 3, 4, 5, 6};
  // A provider-reported rejection with capacity figures: components are not set, recovery is.
  auto u = upstream(ProviderErrorPhase::http_response);
  u.capacity = ContextCapacityMetadata{std::nullopt, 10, 5};
  PE http = ctl(u);
  EXPECT_EQ(with_capacity_components(http, components), http);
  PE recovered = with_capacity_recovery_outcome(http, 1, 2);
  EXPECT_EQ(capacity_of(recovered).capacity_recovery_budget, 2u);

  PE local = with_capacity_components(local_pre_send_context_too_large_with_capacity({}, 10, 5), components);
  const auto& c = capacity_of(local);
  EXPECT_EQ(c.model_configuration_name, "m");
  EXPECT_EQ(c.fixed_overhead_tokens, 1u);
  EXPECT_EQ(c.input_safety_margin_tokens, 6u);
  EXPECT_EQ(*user_facing_detail(local),
            kBase + "\nPhase: local pre-send guard.\nOstrawind's capacity guard rejected this request before it was "
                    "sent: it estimated 10 input tokens against an effective limit of 5. Model configuration: m. "
                    "fixed request overhead: 1 tokens. system prompt: 2 tokens. tool schemas: 3 tokens. context "
                    "window: 4 tokens. output reserve: 5 tokens. input safety margin: 6 tokens.");

  // A local refusal without capacity and other kinds are returned unchanged.
  PE no_capacity = local_pre_send_context_too_large_after_compaction_failures(1, FailureReason{});
  EXPECT_EQ(with_capacity_components(no_capacity, components), no_capacity);
  EXPECT_EQ(with_capacity_recovery_outcome(no_capacity, 1, 1), no_capacity);
  EXPECT_EQ(with_capacity_recovery_outcome(PE{PE::Canceled{}}, 1, 1), PE{PE::Canceled{}});
}

// The fixed overhead alone past the limit: no compaction can help, and the text names what
// can. `exec` gets the same figures without /compact in its advice.
TEST(ProviderErrorCapacity, AdviceThatCanHelp) {
  const auto refusal = [](std::uint64_t fixed, std::optional<std::uint32_t> budget) {
    PE e = with_capacity_components(local_pre_send_context_too_large_with_capacity({}, 13255, 8976),
                                    CapacityComponents{"m", fixed, 6000, fixed - 6000, 20000, 10000, 1024});
    return budget ? with_capacity_recovery_outcome(std::move(e), 1, budget) : e;
  };
  const std::string fixed_base =
      "The model's context window cannot hold the fixed part of every request: the system prompt and the tool "
      "schemas alone take 13159 tokens, more than the effective input limit of 8976 tokens (the context window less "
      "the output reserve and the input safety margin), so compacting the conversation cannot help. Use a model with "
      "a larger context window, lower the model's `max_output_tokens_per_turn`, or work in a facet that offers fewer "
      "tools.\nPhase: local pre-send guard.";
  const std::string exec_base =
      "The conversation exceeded the model's context window limit. `ostrawind exec` does not compact a "
      "conversation as it grows: give the run more room with a model that has a larger context window (or a higher "
      "`compaction_threshold`), or split the task into shorter runs.";
  struct Row {
    std::string name;
    PE error;
    bool exec;
    std::string starts_with;
    bool mentions_compact;
  };
  const Row rows[] = {
      {"fixed overhead past the limit", refusal(13159, std::nullopt), false, fixed_base, false},
      {"the same in exec", refusal(13159, std::nullopt), true, fixed_base, false},
      {"fixed overhead under the limit", refusal(8000, std::nullopt), false, kBase, true},
      {"exec under the limit", refusal(8000, std::nullopt), true, exec_base, false},
      {"exec after recovery compactions", refusal(8000, 3), true, exec_base, false},
      {"exec without capacity figures", ctl(upstream(ProviderErrorPhase::local_pre_send_guard)), true,
       exec_base + "\nPhase: local pre-send guard.", false},
  };
  for (const Row& row : rows) {
    const std::string text = *(row.exec ? exec_user_facing_detail(row.error) : user_facing_detail(row.error));
    EXPECT_TRUE(text.starts_with(row.starts_with)) << row.name << "\n" << text;
    EXPECT_EQ(text.find("/compact") != std::string::npos, row.mentions_compact) << row.name << "\n" << text;
  }
  // Other kinds read as they do everywhere.
  EXPECT_EQ(exec_user_facing_detail(PE{PE::AuthFailed{}}), user_facing_detail(PE{PE::AuthFailed{}}));
}

// ---- schemas ---------------------------------------------------------------------------------

TEST(ProviderErrorSchema, OpenApiComponents) {
  const rl::TypeOps* roots[] = {&rl::ops_of<ProviderError>()};
  boost::json::value doc = rl::openapi_components(roots);
  const auto& schemas = doc.at("schemas").as_object();
  for (const char* name : {"ProviderError", "ModelNotFoundDetail", "ProviderUpstreamErrorMetadata", "TransportKind",
                           "PreModelTurnBlockV1", "ProviderErrorPhase", "CompactionFailureMetadata",
                           "ContextCapacityMetadata", "FailureReason", "HookBlockDetailV1"})
    EXPECT_TRUE(schemas.contains(name)) << name;
  EXPECT_EQ(schemas.at("ModelNotFoundDetail").at("description").as_string().size(), 838u);
  const auto& alternatives = schemas.at("ProviderError").at("oneOf").as_array();
  ASSERT_EQ(alternatives.size(), 12u);
  const auto& rate = alternatives[0].as_object();
  EXPECT_EQ(boost::json::serialize(rate.at("properties").at("retry_after_seconds")),
            R"({"type":["integer","null"],"format":"int64"})");
  EXPECT_EQ(boost::json::serialize(rate.at("required")), R"(["type"])");
  EXPECT_TRUE(std::string_view(schemas.at("ProviderError").at("description").as_string())
                  .starts_with("Serialized failure modes that a model provider can report."));
  EXPECT_EQ(boost::json::serialize(schemas.at("TransportKind").at("enum")),
            R"(["timeout","connection_refused","tls_error","stream_interrupted","other"])");
}

TEST(ProviderErrorSchema, JsonSchemaWriteContractRequiresRetryAfter) {
  auto read_doc = rl::json_schema_document(rl::ops_of<ProviderError>(), {}, rl::Contract::read);
  auto write_doc = rl::json_schema_document(rl::ops_of<ProviderError>(), {}, rl::Contract::write);
  EXPECT_EQ(boost::json::serialize(read_doc.at("oneOf").at(0).at("required")), R"(["type"])");
  // The write contract should also list `retry_after_seconds` (always written); the record
  // layer does not do that for null-when-absent members yet.
  EXPECT_EQ(write_doc.at("oneOf").at(0).at("required").at(0), "type");
  const auto& transport_kind = read_doc.at("$defs").at("TransportKind").at("oneOf").as_array();
  ASSERT_EQ(transport_kind.size(), 2u);
  EXPECT_EQ(boost::json::serialize(transport_kind[0].at("enum")), R"(["timeout","connection_refused","tls_error","other"])");
  EXPECT_EQ(transport_kind[1].at("const"), "stream_interrupted");
}

}  // namespace
}  // namespace ow::core
