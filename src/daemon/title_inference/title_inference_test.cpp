#include "daemon/title_inference/title_inference.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "providers/testing/harness.hpp"

namespace ow::daemon::title_inference {
namespace {

namespace pt = providers::testing;
using Decision = TitleRetryDecision;
using RejectionKind = CandidateRejection::Kind;
using ErrorKind = TitleInferenceError::Kind;

const rt::UtcTime kNow{std::chrono::seconds(1'800'000'000)};

core::Message user(std::string text, core::MessageUserKind kind = core::MessageUserKind::human) {
  return core::Message{core::Message::User{std::move(text), core::PromptId::new_v7(), kind, {1'700'000'000, 0}}};
}

core::Message assistant(std::vector<core::ContentBlock> blocks) {
  return core::Message{core::Message::Assistant{std::move(blocks), core::PromptId::new_v7(), {1'700'000'000, 0}, std::nullopt, false}};
}

core::ContentBlock text(std::string t) { return core::ContentBlock{core::ContentBlock::Text{std::move(t), std::nullopt}}; }
core::ContentBlock tool_use(std::string name) {
  return core::ContentBlock{core::ContentBlock::ToolUse{"call_1", std::move(name), boost::json::object{}, std::nullopt}};
}

// The texts of a context, "U:" or "A:" first.
std::vector<std::string> shown(const std::vector<core::Message>& messages) {
  std::vector<std::string> out;
  for (const core::Message& m : messages) {
    if (const auto* u = std::get_if<core::Message::User>(&m.value)) {
      out.push_back("U:" + u->content);
    } else if (const auto* a = std::get_if<core::Message::Assistant>(&m.value)) {
      std::string joined = "A:";
      for (const auto& b : a->blocks) joined += std::get<core::ContentBlock::Text>(b.value).text + "|";
      out.push_back(joined);
    } else {
      out.push_back("other");
    }
  }
  return out;
}

TEST(TitleRetryDecision, BackOffWindowsAfterOneToFiveFailures) {
  struct Row {
    std::uint32_t failures;
    std::uint64_t elapsed;
    std::optional<Decision> expected;
  };
  const std::vector<Row> rows = {
      {0, 0, Decision{Decision::Kind::proceed, 0}},
      {1, 20, Decision{Decision::Kind::skip_backoff, 10}},
      {1, 30, Decision{Decision::Kind::proceed, 0}},
      {2, 59, Decision{Decision::Kind::skip_backoff, 1}},
      {2, 60, Decision{Decision::Kind::proceed, 0}},
      {3, 0, Decision{Decision::Kind::skip_backoff, 120}},
      {4, 100, Decision{Decision::Kind::skip_backoff, 140}},
      {4, 240, Decision{Decision::Kind::proceed, 0}},
      {5, 100000, Decision{Decision::Kind::skip_circuit_open, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.failures << " failures, " << row.elapsed << " s later");
    state::SessionTitleState t;
    t.failure_count = row.failures;
    if (row.failures > 0) t.last_failure_at = 1000;
    EXPECT_EQ(retry_decision(t, 1000 + row.elapsed), row.expected);
    EXPECT_EQ(t.inference_in_flight, row.expected->kind == Decision::Kind::proceed) << "only proceed marks the flight";
  }
  EXPECT_EQ(backoff_window_secs(5), 480u);
  EXPECT_EQ(backoff_window_secs(6), 600u);
  EXPECT_EQ(backoff_window_secs(4'000'000'000u), 600u) << "an overflowing shift counts as the cap";
}

TEST(TitleRetryDecision, NothingWhileATitleExistsOrAnEpisodeRunsAndABackwardClockCountsNothing) {
  state::SessionTitleState titled;
  titled.inferred_title = "Named";
  EXPECT_EQ(retry_decision(titled, 5), std::nullopt);
  state::SessionTitleState running;
  EXPECT_EQ(retry_decision(running, 5)->kind, Decision::Kind::proceed);
  EXPECT_EQ(retry_decision(running, 5), std::nullopt) << "the in-flight flag keeps a second episode out";

  state::SessionTitleState failed;
  EXPECT_EQ(record_title_failure(failed, 1000), 1u);
  EXPECT_FALSE(failed.inference_in_flight);
  EXPECT_EQ(retry_decision(failed, 900), (Decision{Decision::Kind::skip_backoff, 30}));

  record_title_success(failed, "Named");
  EXPECT_EQ(failed.failure_count, 0u);
  EXPECT_EQ(failed.last_failure_at, std::nullopt);
  EXPECT_EQ(retry_decision(failed, 5000), std::nullopt);
}

TEST(TitleContext, KeepsTextNewestFirstWithinTheBudget) {
  const std::string k5(5000, 'a'), k5b(5000, 'b'), k5c(5000, 'c');
  struct Row {
    std::string name;
    std::vector<core::Message> history;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"three 5,000-character messages keep the newest two", {user(k5), user(k5b), user(k5c)}, {"U:" + k5b, "U:" + k5c}},
      {"one 20,000-character newest message is the whole context",
       {user("first"), user(std::string(20000, 'z'))},
       {"U:" + std::string(20000, 'z')}},
      {"a final assistant text gets Continue.", {user("fix it"), assistant({text("done")})}, {"U:fix it", "A:done|", "U:Continue."}},
      {"a final user message does not", {assistant({text("hi")}), user("next")}, {"A:hi|", "U:next"}},
      {"tool traffic and other kinds are dropped",
       {user("go"), assistant({tool_use("glob")}), assistant({text("a"), tool_use("glob"), text("b")}),
        user("note", core::MessageUserKind::reiterated)},
       {"U:go", "A:a|b|", "U:note"}},
      {"multi-byte characters count once", {user(std::string(7000, 'x')), user([] {
                                                std::string s;
                                                for (int i = 0; i < 5000; ++i) s += "\u00e9";
                                                return s;
                                              }())},
       {"U:" + std::string(7000, 'x'), "U:" + [] {
          std::string s;
          for (int i = 0; i < 5000; ++i) s += "\u00e9";
          return s;
        }()}},
      {"an empty history stays empty", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<core::Message> context = extract_title_context(row.history, kNow);
    EXPECT_EQ(shown(context), row.expected);
    for (const core::Message& m : context) {
      if (const auto* u = std::get_if<core::Message::User>(&m.value)) {
        EXPECT_EQ(u->kind, core::MessageUserKind::human);
      }
    }
  }
}

TEST(TitleValidation, AcceptsShortTitlesTrimmedAndNamesEachRefusal) {
  struct Row {
    std::string title;
    std::expected<std::string, CandidateRejection> expected;
    std::string reason;
  };
  const auto refused = [](RejectionKind kind, std::size_t n = 0) {
    return std::expected<std::string, CandidateRejection>(std::unexpect, CandidateRejection{kind, n});
  };
  const std::vector<Row> rows = {
      {"  Fix login  ", "Fix login", ""},
      {"\u3000Title\u00a0", "Title", ""},
      {"   ", refused(RejectionKind::empty), "title was empty after trimming"},
      {"Fix\tlogin", refused(RejectionKind::control_character), "title contained a control character"},
      {"Fix\u0085login", refused(RejectionKind::control_character), "title contained a control character"},
      {"Fix \xef\xbf\xbd", refused(RejectionKind::control_character), "title contained a control character"},
      {"one two three four five six seven", refused(RejectionKind::too_many_words, 7),
       "title had 7 words (must be at most 5)"},
      {std::string(30, 'a'), refused(RejectionKind::too_long, 30), "title had 30 characters (must be fewer than 30)"},
      {std::string(29, 'a'), std::string(29, 'a'), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    const auto got = validate_inferred_title(row.title);
    EXPECT_EQ(got, row.expected);
    if (!got) {
      EXPECT_EQ(got.error().reason(), row.reason);
    }
  }
}

TEST(TitleFallback, TakesLeadingWordsOfTheFirstHumanPrompt) {
  struct Row {
    std::string name;
    std::vector<core::Message> history;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      // The first five words take 26 characters.
      {"nine words give the first five",
       {user("fix the flaky parser tests in the ci pipeline")},
       "fix the flaky parser tests"},
      {"the running length stays under 30",
       {user("internationalization of reports today")},
       "internationalization of"},
      {"a first word of 30 characters gives nothing", {user(std::string(30, 'w') + " tail")}, std::nullopt},
      {"only reiterated prompts give nothing", {user("injected text", core::MessageUserKind::reiterated)}, std::nullopt},
      {"the first human prompt, not the newest", {user("Fix login"), user("something else entirely")}, "Fix login"},
      {"a control character fails validation", {user("tab\x01 separated")}, std::nullopt},
      {"a blank prompt gives nothing", {user("   ")}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(generate_fallback_title(row.history), row.expected);
  }
}

TEST(TitleRequest, CarriesThePromptTheOneToolAndTheOneShotIdentity) {
  TitleRequestInput input;
  input.context = {user("hello")};
  input.candidate.name = "mini";
  input.candidate.provider = "fake";
  input.candidate.provider_name = "m-1";
  input.candidate.tool_name_prefix = "ow_";
  input.working_directory = "/work/ow-72_x";
  input.session_id = core::SessionId::random();
  input.one_shot = providers::EphemeralId::generate();
  input.feedback = rejection_feedback("one \"two\" three four five six", CandidateRejection{RejectionKind::too_many_words, 6});

  providers::TurnRequest relaxed = build_turn_request_with_session(input);
  const std::string& system = *relaxed.instructions;
  EXPECT_TRUE(system.starts_with("You summarize the conversation so far into a short session title."));
  EXPECT_NE(system.find("The agent's current working directory is: /work/ow-72_x\n\nTicket prefixing: if a ticket or "
                        "issue key is evident \u2014 from"),
            std::string::npos);
  EXPECT_TRUE(system.ends_with(
      "prefixed.\n\nIMPORTANT: You MUST respond ONLY by calling the `ow__infer_title` tool. Do not produce any other "
      "text output.\n\nYour previous title \"one \\\"two\\\" three four five six\" was rejected: title had 6 words (must "
      "be at most 5). Please try again with a title that is at most 5 words and fewer than 30 characters."))
      << system;
  EXPECT_EQ(relaxed.tool_choice, std::nullopt);
  ASSERT_TRUE(relaxed.tools);
  ASSERT_EQ(relaxed.tools->full_schema.size(), 1u);
  EXPECT_EQ(relaxed.tools->full_schema[0].name, "_infer_title");
  EXPECT_EQ(boost::json::serialize(relaxed.tools->full_schema[0].input_schema),
            R"({"type":"object","properties":{"title":{"type":"string","description":"A short title: at most 5 words and fewer than 30 characters, plain text, no quotes or trailing punctuation."}},"required":["title"],"additionalProperties":false})");
  ASSERT_TRUE(relaxed.turn_identity);
  EXPECT_EQ(relaxed.turn_identity->thread_id, input.one_shot.as_str());
  EXPECT_EQ(relaxed.turn_identity->one_shot, input.one_shot);
  EXPECT_EQ(relaxed.turn_identity->prompt_cache_context, "title-inference");
  EXPECT_EQ(relaxed.turn_identity->conversation_id, agent_loop::provider_history::initial_provider_thread_id(input.session_id))
      << "without a root conversation";

  input.forced = true;
  input.feedback.reset();
  input.root_conversation_id = "root-1";
  providers::TurnRequest forced = build_turn_request_with_session(input);
  EXPECT_TRUE(forced.instructions->ends_with("even when prefixed.")) << "no IMPORTANT paragraph when forced";
  EXPECT_EQ(forced.tool_choice, (core::ToolChoice{core::ToolChoice::Tool{"_infer_title"}}));
  EXPECT_EQ(forced.turn_identity->conversation_id, "root-1");
}

TEST(TitleStream, ReadsTheTitleCallAndRefusesEverythingElse) {
  const auto title_call = [](std::string json) {
    return std::vector<providers::TurnStreamItem>{pt::start_tool(1, "c1", "_infer_title"), pt::input_delta(1, json.substr(0, 3)),
                                                  pt::input_delta(1, json.substr(3)), pt::block_stop(1)};
  };
  const auto with_text_first = [&](std::string json) {
    auto items = title_call(std::move(json));
    items.insert(items.begin(), {pt::start_text(0), pt::text_delta(0, "Sure")});
    return items;
  };
  using Expected = std::expected<std::string, ErrorKind>;
  struct Row {
    std::string name;
    bool forced;
    std::vector<providers::TurnStreamItem> items;
    Expected expected;
  };
  const std::vector<Row> rows = {
      {"a forced title call", true, title_call(R"({"title":"Fix login"})"), "Fix login"},
      {"text before the call is ignored when not forced", false, with_text_first(R"({"title":"Fix login"})"), "Fix login"},
      {"text before the call fails when forced", true, with_text_first(R"({"title":"Fix login"})"),
       std::unexpected(ErrorKind::no_tool_call)},
      {"no call at all", false, {pt::start_text(0), pt::text_delta(0, "Fix login")}, std::unexpected(ErrorKind::no_tool_call)},
      {"another tool", false, {pt::start_tool(0, "c", "glob")}, std::unexpected(ErrorKind::unexpected_tool)},
      {"deltas that join to nothing", true, {pt::start_tool(0, "c", "_infer_title"), pt::block_stop(0)},
       std::unexpected(ErrorKind::input_not_json)},
      {"an array", true, title_call(R"(["Fix login"])"), std::unexpected(ErrorKind::missing_title)},
      {"a numeric title", true, title_call(R"({"title": 7})"), std::unexpected(ErrorKind::missing_title)},
      {"usage is ignored when forced", true,
       [&] {
         auto items = title_call(R"({"title":"Fix login"})");
         items.push_back(pt::usage(5, 5));
         return items;
       }(),
       "Fix login"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TitleStreamReader reader(row.forced);
    std::optional<TitleInferenceError> failed;
    for (const auto& item : row.items) {
      failed = reader.read(*item);
      if (failed) break;
    }
    Expected got = failed ? Expected(std::unexpected(failed->kind)) : Expected(std::unexpected(ErrorKind::rejected));
    if (!failed) {
      auto finished = reader.finish();
      got = finished ? Expected(*finished) : Expected(std::unexpected(finished.error().kind));
    }
    EXPECT_EQ(got, row.expected);
  }
  TitleStreamReader reader(false);
  EXPECT_EQ(reader.read(*pt::start_tool(0, "c", "glob"))->display(),
            "title inference emitted an unexpected tool use `glob`; expected `_infer_title`");
}

}  // namespace
}  // namespace ow::daemon::title_inference
