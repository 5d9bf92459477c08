#include "providers/test/test_provider.hpp"

#include <stdexcept>

#include <re2/re2.h>

#include "base/record/api.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/message/renderings.hpp"
#include "providers/history_text.hpp"
#include "providers/test/scripted_stream.hpp"

namespace ow::providers {

namespace {

using config::TestMatcher;
namespace tr = config::test_response;

constexpr std::size_t kMaxFlexEntries = 16;
constexpr std::uint64_t kMaxFlexDelayMs = 300000;

std::optional<std::string> last_user_text(const std::vector<core::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (const auto* user = std::get_if<core::Message::User>(&it->value)) return user->content;
  return std::nullopt;
}

bool offers_tool(const core::ToolExposurePlan& plan, std::string_view name) {
  auto named = [&](const auto& list) { return std::ranges::any_of(list, [&](const auto& t) { return t.name == name; }); };
  return named(plan.full_schema) || named(plan.revealed) || named(plan.deferred_catalog);
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

std::expected<std::optional<std::vector<TestWarmResponse>>, ProviderError> load_warm_script(const config::Environment& env) {
  auto text = env.var(kWarmScriptVariable);
  if (!text || base::trim_unicode_whitespace(*text).empty()) return std::optional<std::vector<TestWarmResponse>>{};
  auto script = rl::try_from_json<TestWarmScript>(*text);
  if (!script)
    return std::unexpected(other_error("test_warm_script_invalid", "invalid " + std::string(kWarmScriptVariable) +
                                                                       " JSON: " + script.error().display()));
  return std::optional(std::move(script->responses));
}

}  // namespace

std::string history_text(const std::vector<core::Message>& messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) {
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, core::Message::User>) {
            texts.push_back(m.content);
          } else if constexpr (std::is_same_v<M, core::Message::Assistant>) {
            for (const auto& block : m.blocks) {
              if (const auto* t = std::get_if<core::ContentBlock::Text>(&block.value)) texts.push_back(t->text);
              if (const auto* t = std::get_if<core::ContentBlock::Thinking>(&block.value)) texts.push_back(t->text);
            }
          } else if constexpr (std::is_same_v<M, core::Message::ToolResult>) {
            for (const auto& result : m.results)
              if (const auto* text = std::get_if<core::ToolResultContent::kText>(&result.content.value)) texts.push_back(*text);
          } else if constexpr (std::is_same_v<M, core::Message::Notification>) {
            texts.push_back(render_notifications_for_provider(m.notifications));
          } else if constexpr (std::is_same_v<M, core::Message::CompactionFencepost>) {
            const bool continuation = m.continuation_prompt && !base::trim_unicode_whitespace(*m.continuation_prompt).empty();
            texts.push_back(continuation ? *m.continuation_prompt : m.summary);
          } else if constexpr (std::is_same_v<M, core::Message::ToolExposureReminder>) {
            texts.push_back(wrap_system_reminder_unescaped(m.text));
          } else if constexpr (std::is_same_v<M, core::Message::SystemReminder>) {
            texts.push_back(core::wrap_system_reminder(m.reminder));
          } else if constexpr (std::is_same_v<M, core::Message::ImageReference>) {
            texts.push_back("[image:" + m.media_type + ":" + m.path + "]");
          } else if constexpr (std::is_same_v<M, core::Message::LocalCommand>) {
            texts.push_back(core::render_local_command_for_provider(m.command, m.stdout, m.stderr, m.exit_code,
                                                                     m.shared_with_agent));
          }
        },
        message.value);
  }
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += '\n';
    out += texts[i];
  }
  return out;
}

TestProvider::~TestProvider() = default;

std::expected<std::shared_ptr<TestProvider>, ProviderError> TestProvider::make(const config::TestProviderConfig& config,
                                                                               const config::Environment& environment) {
  for (const auto& rule : config.rules) {
    const auto* queue = std::get_if<tr::FlexQueue>(&rule.response.v);
    if (!queue) continue;
    if (queue->entries.size() > kMaxFlexEntries)
      return std::unexpected(other_error("test_flex_queue_invalid", "FlexQueue has more than 16 entries"));
    for (const auto& entry : queue->entries)
      if (entry.first_chunk_delay_ms > kMaxFlexDelayMs)
        return std::unexpected(other_error("test_flex_queue_invalid", "FlexQueue delay exceeds 300000ms"));
  }
  std::shared_ptr<TestProvider> provider(new TestProvider());
  for (const auto& rule : config.rules) {
    auto compiled = std::make_unique<Rule>();
    compiled->matcher = rule.matcher;
    compiled->response = rule.response;
    compiled->count = rule.count;
    const auto kind = rule.matcher.kind();
    if (kind == TestMatcher::Kind::regex || kind == TestMatcher::Kind::system_prompt_regex) {
      RE2::Options options;
      options.set_log_errors(false);   // the error is returned; nothing goes to stderr
      compiled->regex = std::make_unique<RE2>(rule.matcher.pattern(), options);
      if (!compiled->regex->ok()) return std::unexpected(other_error("test_rule_malformed", compiled->regex->error()));
    }
    provider->rules_.push_back(std::move(compiled));
  }
  auto warm = OW_TRY(load_warm_script(environment));
  provider->warm_script_ = std::move(warm);
  if (const auto* ignore = std::get_if<config::DefaultBehavior::Ignore>(&config.default_.v)) provider->default_text_ = ignore->text;
  return provider;
}

bool TestProvider::matches(const Rule& rule, const TurnRequest& request, const std::optional<std::string>& user) const {
  const std::string& pattern = rule.matcher.pattern();
  switch (rule.matcher.kind()) {
    case TestMatcher::Kind::exact: return user && *user == pattern;
    case TestMatcher::Kind::substring: return user && contains(*user, pattern);
    case TestMatcher::Kind::regex: return user && RE2::PartialMatch(*user, *rule.regex);
    case TestMatcher::Kind::history_contains: return contains(history_text(request.messages), pattern);
    case TestMatcher::Kind::system_prompt_contains: return request.instructions && contains(*request.instructions, pattern);
    case TestMatcher::Kind::system_prompt_regex:
      return request.instructions && RE2::PartialMatch(*request.instructions, *rule.regex);
    case TestMatcher::Kind::tool_exposed: return request.tools && offers_tool(*request.tools, pattern);
    case TestMatcher::Kind::model: return request.model.name == pattern;
  }
  return false;
}

const config::TestResponse* TestProvider::select(const TurnRequest& request) {
  const auto user = last_user_text(request.messages);
  for (auto& rule : rules_) {
    if (rule->count && rule->hits.load(std::memory_order_acquire) >= *rule->count) continue;
    if (const auto* queue = std::get_if<tr::FlexQueue>(&rule->response.v); queue && queue->entries.empty()) continue;
    if (!matches(*rule, request, user)) continue;
    if (!rule->count) {
      rule->hits.fetch_add(1, std::memory_order_acq_rel);
      return &rule->response;
    }
    // Checking the limit and counting the hit is one step, so a rule with count N is selected
    // at most N times however many turns race for it.
    std::uint32_t seen = rule->hits.load(std::memory_order_acquire);
    bool taken = false;
    while (seen < *rule->count)
      if ((taken = rule->hits.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel))) break;
    if (taken) return &rule->response;
  }
  return nullptr;
}

Task<std::expected<TurnStreamPtr, ProviderError>> TestProvider::stream_turn(std::shared_ptr<const TurnRequest> shared) {
  const TurnRequest& request = *shared;
  using K = config::TestResponse::Kind;
  const config::TestResponse* response = select(request);
  if (!response) {
    std::vector<scripted::Step> steps;
    if (default_text_) {
      steps = scripted::render(config::TestResponse{*default_text_}, request);
    } else {
      steps.push_back({scripted::Step::Kind::item,
                       TurnStreamItem(std::unexpect, scripted::failure("test_default_error",
                                                                       "no rule matched; default behavior is Error"))});
    }
    co_return std::make_unique<scripted::ScriptedStream>(std::move(steps));
  }
  if (response->kind() == K::stream_start_hang) co_await scripted::pend_forever();
  if (const auto* panic = std::get_if<tr::Panic>(&response->v)) throw std::runtime_error(panic->message);
  if (const auto* e = std::get_if<tr::ProviderErrorAt>(&response->v); e && e->phase == config::TestErrorPhase::stream_start)
    co_return std::unexpected(e->error);
  co_return std::make_unique<scripted::ScriptedStream>(scripted::render(*response, request));
}

Task<std::expected<NativeCompactionResult, ProviderError>> TestProvider::native_compact(NativeCompactionRequest request) {
  const config::TestResponse* response = select(request.request);
  const auto unsupported = [] {
    return other_error("native_compaction_unsupported", "test provider has no scripted native compaction response");
  };
  if (!response) co_return std::unexpected(unsupported());
  if (const auto* r = std::get_if<tr::NativeCompaction>(&response->v)) {
    auto opaque = core::NativeOpaqueItemV1::make(r->opaque_item);
    if (!opaque)
      co_return std::unexpected(other_error("native_compaction_invalid_result", std::string(core::display(opaque.error()))));
    auto continuation = core::NativeContinuationV1::make(r->retained_items, std::move(*opaque));
    if (!continuation)
      co_return std::unexpected(
          other_error("native_compaction_invalid_result", std::string(core::display(continuation.error()))));
    co_return NativeCompactionResult{std::move(*continuation),
                                     core::NativeCompactionUsageV1{r->input_tokens, r->output_tokens, r->cache_read_input_tokens},
                                     r->response_id};
  }
  if (const auto* e = std::get_if<tr::NativeCompactionError>(&response->v)) co_return std::unexpected(e->error);
  if (std::holds_alternative<tr::NativeCompactionHang>(response->v)) co_await scripted::pend_forever();
  if (std::holds_alternative<tr::NativeCompactionIncomplete>(response->v))
    co_return std::unexpected(
        other_error("native_compaction_incomplete", "test native compaction ended without a terminal completion"));
  co_return std::unexpected(unsupported());
}

ProviderRequestDiagnostics TestProvider::request_diagnostics(const TurnRequest&) const {
  return ProviderRequestDiagnostics::unsupported("test");
}

std::optional<std::vector<core::TestRuleStat>> TestProvider::test_rule_stats() const {
  std::vector<core::TestRuleStat> stats;
  stats.reserve(rules_.size());
  for (std::size_t i = 0; i < rules_.size(); ++i)
    stats.push_back({i, rules_[i]->matcher.label(), rules_[i]->hits.load(std::memory_order_relaxed)});
  return stats;
}

Task<WarmOutcome> TestProvider::warm_prompt_cache(std::shared_ptr<const TurnRequest>) {
  if (!warm_script_)
    co_return std::unexpected(other_error(
        "cache_warming_unsupported",
        "test provider has no warm script; set OSTRAWIND_TEST_CACHE_WARM_SCRIPT or use with_warm_responses"));
  std::uint64_t call = 0;
  {
    std::lock_guard lock(warm_mutex_);
    call = warm_calls_++;
  }
  if (warm_script_->empty()) co_return std::unexpected(other_error("test_warm_script_empty", "warm script has no responses"));
  const TestWarmResponse& entry = call < warm_script_->size() ? (*warm_script_)[call] : warm_script_->back();
  using W = TestWarmResponse;
  if (const auto* o = std::get_if<W::Observation>(&entry.v))
    co_return WarmUsage{o->input_tokens, o->cached_tokens, o->cache_write_tokens, o->output_tokens};
  if (const auto* e = std::get_if<W::Error>(&entry.v)) co_return std::unexpected(other_error(e->code, e->message));
  if (const auto* p = std::get_if<W::ScriptedProviderError>(&entry.v)) co_return std::unexpected(p->error);
  if (std::holds_alternative<W::Panic>(entry.v)) {
    // An internal fault of the task that made the call, not a provider error.
    throw std::runtime_error("scripted warm panic");
  }
  co_await scripted::pend_forever();
  co_return std::unexpected(other_error("cache_warming_unsupported", "unreachable"));
}

}  // namespace ow::providers
