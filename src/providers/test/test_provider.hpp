// The scripted test provider: answers every turn from rules written in the configuration
// (a matcher over the request and a scripted response, tried in order) and a default, and
// never contacts a model service. It drives the whole agent deterministically, including
// the failures a real service rarely shows: hangs, stalls, malformed calls, errors at chosen
// points of a stream. Prompt-cache warm calls answer from a script in the environment.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"
#include "config/loader/environment.hpp"
#include "config/test_provider.hpp"
#include "providers/provider.hpp"

namespace re2 {
class RE2;
}

namespace ow::providers {

inline constexpr std::string_view kWarmScriptVariable = "OSTRAWIND_TEST_CACHE_WARM_SCRIPT";

// One outcome of the cache-warm script: a bare name for the kinds without data, else a
// one-key map from the kind to its fields.
struct TestWarmResponse {
  struct Observation {
    std::optional<std::uint32_t> input_tokens;
    std::optional<std::uint32_t> cached_tokens;
    std::optional<std::uint32_t> cache_write_tokens;
    std::optional<std::uint32_t> output_tokens;
    friend bool operator==(const Observation&, const Observation&) = default;
  };
  struct Error {
    std::string code;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct ScriptedProviderError {
    ProviderError error;
    std::optional<config::TestErrorPhase> phase;   // accepted, not used
    friend bool operator==(const ScriptedProviderError&, const ScriptedProviderError&) = default;
  };
  struct Hang {
    friend bool operator==(const Hang&, const Hang&) = default;
  };
  struct Panic {
    friend bool operator==(const Panic&, const Panic&) = default;
  };
  std::variant<Observation, Error, ScriptedProviderError, Hang, Panic> v;
  friend bool operator==(const TestWarmResponse&, const TestWarmResponse&) = default;
};
OW_RL_DECLARE(TestWarmResponse);

struct TestWarmScript {
  std::vector<TestWarmResponse> responses;
  friend bool operator==(const TestWarmScript&, const TestWarmScript&) = default;
};
OW_RL_DECLARE(TestWarmScript);

class TestProvider final : public Provider {
 public:
  // Checks the flex queues (at most 16 entries, delays of at most 300000 ms), compiles the
  // regular expressions and loads the warm script from `environment`.
  static std::expected<std::shared_ptr<TestProvider>, ProviderError> make(
      const config::TestProviderConfig& config,
      const config::Environment& environment = config::ProductionEnvironment());
  ~TestProvider() override;

  Task<std::expected<TurnStreamPtr, ProviderError>> stream_turn(std::shared_ptr<const TurnRequest> request) override;
  Task<std::expected<NativeCompactionResult, ProviderError>> native_compact(NativeCompactionRequest request) override;
  ProviderRequestDiagnostics request_diagnostics(const TurnRequest& request) const override;
  std::optional<std::vector<core::TestRuleStat>> test_rule_stats() const override;
  Task<WarmOutcome> warm_prompt_cache(std::shared_ptr<const TurnRequest> request) override;

 private:
  struct Rule {
    config::TestMatcher matcher;
    std::unique_ptr<re2::RE2> regex;   // the two regular-expression kinds
    config::TestResponse response;
    std::optional<std::uint32_t> count;
    std::atomic<std::uint32_t> hits{0};
  };

  TestProvider() = default;
  // The selected rule's response (its hit already counted), or nothing.
  const config::TestResponse* select(const TurnRequest& request);
  bool matches(const Rule& rule, const TurnRequest& request, const std::optional<std::string>& last_user_text) const;

  std::vector<std::unique_ptr<Rule>> rules_;
  std::optional<std::string> default_text_;
  std::optional<std::vector<TestWarmResponse>> warm_script_;
  std::mutex warm_mutex_;
  std::uint64_t warm_calls_ = 0;
};

// The texts of a history joined by line feeds, as `history_contains` sees them.
std::string history_text(const std::vector<core::Message>& messages);

}  // namespace ow::providers
