// Preparing a summarising request's history at each escalation level, the search for the
// lowest level that fits, and the names the client-error warning gives a provider error.
#include "daemon/compaction/orchestrator/history_prep.hpp"

#include <gtest/gtest.h>

#include "compaction_core/test_messages.hpp"
#include "compaction_core/token_estimate.hpp"

namespace ow::daemon::compaction {
namespace {

using namespace compaction_core::test;
constexpr auto kVariant = config::ModelVariant::openai;
constexpr std::uint32_t kWindow = 16000;

// About ten thousand tokens of tool output that does not compress into a few long tokens.
std::string big_output(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += "row " + std::to_string(i * 7919 % 100003) + " status ok\n";
  return out;
}

M call(const std::string& id) { return answer(std::vector<core::ContentBlock>{call_block(id, "shell_exec")}); }

std::vector<std::string> kinds(const std::vector<core::Message>& messages) {
  std::vector<std::string> out;
  for (const core::Message& m : messages) {
    if (const auto* u = std::get_if<M::User>(&m.value)) {
      out.push_back("user:" + u->content);
    } else {
      out.emplace_back(culprit_role(m));
    }
  }
  return out;
}

TEST(HistoryPrep, EachLevelEndsOnANonAssistantTurnAndOnlyTruncationMarks) {
  const std::string marker(kTruncationMarkerText);
  const std::string out = big_output(40000);
  const std::vector<core::Message> long_history{user("a"), call("c1"), result("c1", out), answer("seen"), user("b"),
                                                call("c2"), result("c2", out), answer("done"), answer("again")};
  struct Row {
    const char* name;
    std::vector<core::Message> history;
    std::uint32_t level;
    std::vector<std::string> expected;
  };
  for (const Row& row : {
           Row{"empty at level 0", {}, 0, {}},
           Row{"empty at level 3", {}, 3, {}},
           Row{"assistant turns only", {answer("x"), answer("y")}, 2, {}},
           Row{"level 0 keeps everything but the trailing answers", long_history, 0,
               {"user:a", "assistant", "tool_result", "assistant", "user:b", "assistant", "tool_result"}},
           Row{"level 1 neither truncates nor marks", long_history, 1,
               {"user:a", "assistant", "tool_result", "assistant", "user:b", "assistant", "tool_result"}},
           Row{"level 2 with a budget below the history opens on the marker", long_history, 2,
               {"user:" + marker, "assistant", "tool_result"}},
           Row{"level 2 that keeps a prompt first has no marker", {user("a"), answer("b"), user("c")}, 2,
               {"user:a", "assistant", "user:c"}},
       }) {
    const std::uint64_t base = row.level == 2 && row.history.size() > 3 ? 14970 : 0;
    EXPECT_EQ(kinds(provider_history_for_compaction(row.history, row.level, kWindow, 0, kVariant, base)), row.expected)
        << row.name;
  }
  // Level 1 stubs the text output.
  const std::vector<core::Message> stubbed = provider_history_for_compaction(long_history, 1, kWindow, 0, kVariant, 0);
  EXPECT_EQ(std::get<std::string>(std::get<M::ToolResult>(stubbed[2].value).results[0].content.value), "[tool result omitted]");
}

TEST(HistoryPrep, TheSearchStopsAtTheFirstLevelThatFits) {
  const std::string out = big_output(40000);
  const std::vector<core::Message> history{user("a"), call("c1"), result("c1", out), user("b"), call("c2"), result("c2", out)};
  struct Row {
    const char* name;
    std::optional<std::uint32_t> window;
    std::uint32_t start;
    std::uint32_t fitted;
  };
  for (const Row& row : {Row{"no window: the start level", std::nullopt, 0, 0}, Row{"stubbed output fits", kWindow, 0, 1},
                         Row{"a raised start is kept", kWindow, 2, 2}, Row{"above the cap: tried once", kWindow, 7, 7},
                         Row{"a large window fits at once", 200000, 0, 0}}) {
    const PreflightEscalation found = resolve_preflight_escalation_owned(history, {}, row.start, 100, row.window, 0, kVariant);
    const auto* fitted = std::get_if<PreflightEscalation::Fitted>(&found.v);
    ASSERT_NE(fitted, nullptr) << row.name;
    EXPECT_EQ(fitted->level, row.fitted) << row.name;
  }
}

TEST(HistoryPrep, APrefixPastTheLimitIsUnfittableAndNamesTheLaterOfTwoEqualMessages) {
  const std::string out = big_output(40000);
  const std::vector<core::Message> prefix{user(out), user(out)};
  const PreflightEscalation found =
      resolve_preflight_escalation_owned({user("now"), call("c"), result("c", "x")}, prefix, 0, 50, kWindow, 0, kVariant);
  const auto* unfittable = std::get_if<PreflightEscalation::Unfittable>(&found.v);
  ASSERT_NE(unfittable, nullptr);
  EXPECT_EQ(unfittable->limit, 14976u);
  EXPECT_GT(unfittable->estimate, unfittable->limit);
  EXPECT_EQ(unfittable->culprit.role, "user");
  EXPECT_EQ(unfittable->culprit.index, 1u) << "the later of two equal messages";
  EXPECT_EQ(unfittable->culprit.tokens, compaction_core::estimate_message_tokens(prefix[1], kVariant));

  EXPECT_EQ(find_culprit({}, kVariant), PreflightCulprit{});
  EXPECT_EQ(find_culprit({}, kVariant).role, "none");
  // A prefix of two tiny messages over a window too small for anything.
  const PreflightEscalation tiny = resolve_preflight_escalation_owned({}, {}, 0, 1000000, kWindow, 0, kVariant);
  const auto* empty = std::get_if<PreflightEscalation::Unfittable>(&tiny.v);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->culprit, PreflightCulprit{}) << "an empty list names none at index 0 with 0 tokens";
}

TEST(HistoryPrep, TheWarningNamesTheUpstreamCodeAndMessage) {
  core::ProviderUpstreamErrorMetadata local;
  local.phase = core::ProviderErrorPhase::local_pre_send_guard;
  local.code = "ignored";
  core::ProviderUpstreamErrorMetadata upstream;
  upstream.code = "context_length_exceeded";
  struct Row {
    core::ProviderError error;
    std::string code;
  };
  for (const Row& row : {Row{core::ProviderError{core::ProviderError::ContextTooLarge{}}, "context_too_large"},
                         Row{core::ProviderError{core::ProviderError::ContextTooLarge{local}}, "context_too_large"},
                         Row{core::ProviderError{core::ProviderError::ContextTooLarge{upstream}}, "context_length_exceeded"},
                         Row{core::ProviderError{core::ProviderError::Other{"http_413", "payload too big"}}, "http_413"},
                         Row{core::ProviderError{core::ProviderError::AuthFailed{}}, "unknown"}}) {
    EXPECT_EQ(upstream_code_for_warning(row.error), row.code) << row.error.display();
  }
  EXPECT_EQ(upstream_message_for_warning(core::ProviderError{core::ProviderError::Other{"http_413", "payload too big"}}),
            "payload too big");
  const core::ProviderError too_large{core::ProviderError::ContextTooLarge{}};
  EXPECT_EQ(upstream_message_for_warning(too_large), too_large.display());
}

}  // namespace
}  // namespace ow::daemon::compaction
