// A sub-agent's own conversation as its events reach the interface: the stream, its tool cards,
// errors and compaction markers land in its view and never in the main conversation; a history
// page and the stream are reconciled by asking for one more page; ended views are evicted.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/tui/reducer/testing/reducer_testing.hpp"

namespace ow::cli::tui::subagent_view_test {
namespace {

using testing::Session;

// The event with the sub-agent's handle added.
std::string of(std::string_view handle, std::string event) {
  event.insert(event.size() - 1, fmt::format(R"(,"subagent_handle":"{}")", handle));
  return event;
}
std::string start(std::uint32_t index, std::string_view type = "text") {
  return fmt::format(R"({{"type":"content_block_start","prompt_id":"$P","block_index":{},"block_type":{{"type":"{}"}}}})",
                     index, type);
}
std::string text(std::uint32_t index, std::string_view t) {
  return fmt::format(
      R"({{"type":"content_block_delta","prompt_id":"$P","block_index":{},"delta":{{"type":"text","text":"{}"}}}})", index, t);
}
std::string stop(std::uint32_t index) {
  return fmt::format(R"({{"type":"content_block_stop","prompt_id":"$P","block_index":{}}})", index);
}
std::string call(std::string_view id) {
  return fmt::format(R"({{"type":"tool_call","prompt_id":"$P","call_id":"{}","name":"file_read","input":{{"path":"a.txt"}}}})",
                     id);
}
std::string result(std::string_view id, std::string_view out) {
  return fmt::format(R"({{"type":"tool_result","prompt_id":"$P","call_id":"{}","content":"{}","is_error":false}})", id, out);
}
const std::string kMessageStart = R"({"type":"message_start","prompt_id":"$P"})";
const std::string kComplete = R"({"type":"message_complete","prompt_id":"$P"})";

// Each entry's kind and the text that tells it apart.
std::vector<std::string> describe(const SubagentViewState& view) {
  std::vector<std::string> out;
  for (const ConversationEntry& e : view.cards) {
    if (const auto* a = e.get_if<entry::AssistantMessage>()) {
      std::string d = "answer";
      for (const core::ContentBlock& b : a->blocks) {
        if (const auto* t = std::get_if<core::ContentBlock::Text>(&b.value)) d += " [" + t->text + "]";
      }
      out.push_back(d);
    } else if (const auto* c = e.get_if<entry::ToolCall>()) {
      out.push_back("call " + c->call_id);
    } else if (const auto* r = e.get_if<entry::ToolResult>()) {
      out.push_back("result " + r->call_id + " " + r->output);
    } else if (const auto* n = e.get_if<entry::SystemEvent>()) {
      out.push_back("note " + n->text);
    } else if (const auto* m = e.get_if<entry::CompactionMarker>()) {
      out.push_back("marker " + m->state + " " + m->text + (m->detail.empty() ? "" : " / " + m->detail));
    } else {
      out.push_back(std::string(entry_kind_name(e.kind())));
    }
  }
  return out;
}

// The streamed text of the view's in-progress response, open blocks included.
std::string streaming_text(const SubagentViewState& view) {
  if (!view.current_turn) return "(none)";
  std::string out;
  for (const auto& [index, block] : view.current_turn->finished_blocks) {
    if (const auto* t = std::get_if<core::ContentBlock::Text>(&block.value)) out += t->text;
  }
  for (const auto& [index, block] : view.current_turn->open_blocks) out += block.text;
  return out;
}

TEST(SubagentView, TheStreamBuildsTheViewAndLeavesTheMainConversationAlone) {
  Session s;
  s.accept(testing::kP1, "delegate");
  const std::size_t main_cards = s.state.cards.size();
  const auto main_turn = s.state.current_turn;
  s.event(R"({"type":"subagent_started","handle":"h","subagent_type":"explore","model":"small"})");
  s.event(of("h", kMessageStart));
  s.event(of("h", start(0)));
  s.event(of("h", text(0, "Looking ")));
  s.event(of("h", text(0, "around.")));
  const SubagentViewState& view = s.state.subagent_views.at("h");
  EXPECT_EQ(streaming_text(view), "Looking around.");
  const std::uint64_t revision = view.view_revision;
  // A thinking delta does not fit a text block: nothing changes.
  s.event(of("h", R"({"type":"content_block_delta","prompt_id":"$P","block_index":0,"delta":{"type":"thinking","text":"x"}})"));
  EXPECT_EQ(streaming_text(view), "Looking around.");
  EXPECT_EQ(view.view_revision, revision);

  s.event(of("h", stop(0)));
  s.event(of("h", call("r1")));  // the streamed text settles before the call's card
  EXPECT_EQ(streaming_text(view), "(none)");
  s.event(of("h", result("r1", "first note")));
  s.event(of("h", kMessageStart));
  s.event(of("h", start(0)));
  s.event(of("h", text(0, "Both read.")));
  s.event(of("h", stop(0)));
  s.event(of("h", kComplete));
  EXPECT_EQ(describe(view), (std::vector<std::string>{"note subagent 'explore' started (model: small)",
                                                      "answer [Looking around.]", "call r1", "result r1 first note",
                                                      "answer [Both read.]"}));
  EXPECT_EQ(view.tool_results_by_call_id.at("r1").summary.output, "first note");
  EXPECT_EQ(streaming_text(view), "(none)");

  // Nothing of it reached the main conversation or its turn.
  EXPECT_EQ(s.state.current_turn, main_turn);
  ASSERT_EQ(s.state.cards.size(), main_cards + 1) << "only the sub-agent's card";
  EXPECT_EQ(s.state.cards.back().kind(), EntryKind::SubagentSpawn);
  EXPECT_EQ(s.state.current_prompt_id, testing::prompt(testing::kP1));
}

TEST(SubagentView, EndsOfTheResponse) {
  struct Row {
    const char* name;
    std::string end;
    std::vector<std::string> entries;  // each the start of an entry's description
  };
  const Row rows[] = {
      {"a provider error settles the text, then its note",
       R"({"type":"model_error","prompt_id":"$P","error":{"type":"other","code":"c","message":"boom"}})",
       {"answer [half]", "note "}},
      {"a harness error", R"({"type":"harness_error","prompt_id":"$P","reason":"tool loop broke"})",
       {"answer [half]", "note harness error: tool loop broke"}},
      {"the sub-agent ends", R"({"type":"subagent_completed","handle":"h","outcome":{"kind":"success"},"result_summary":"ok"})",
       {"answer [half]"}},
      {"a new attempt drops what streamed", kMessageStart, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Session s;
    s.event(of("h", start(0)));
    s.event(of("h", text(0, "half")));
    s.event(row.end.find("subagent_completed") != std::string::npos ? row.end : of("h", row.end));
    const std::vector<std::string> got = describe(s.state.subagent_views.at("h"));
    ASSERT_EQ(got.size(), row.entries.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(row.entries[i])) << got[i];
    EXPECT_EQ(s.state.subagent_views.at("h").current_turn.has_value(), row.end == kMessageStart);
    EXPECT_TRUE(s.state.cards.empty() || s.state.cards.back().kind() != EntryKind::AssistantMessage);
  }
}

TEST(SubagentView, CompactionMarkers) {
  const std::string started = R"({"type":"compaction_started","compaction_id":"$Q","reason":"threshold"})";
  const auto complete = [](bool fallback) {
    return std::string(R"({"type":"compaction_complete","compaction_id":"$Q","summary_length":0,"preserved_files_count":0,"todos_count":0)") +
           (fallback ? R"(,"fallback":true})" : "}");
  };
  struct Row {
    const char* name;
    std::vector<std::string> events;
    std::string marker;
  };
  const Row rows[] = {
      {"running", {started}, "marker running "},
      {"no summary and no fallback", {started, complete(false)},
       "marker completed provider-native compaction (encrypted context; no readable summary)"},
      {"the fallback prefix once", {started, complete(true), complete(true)}, "marker completed [native fallback] "},
      {"cancelled", {started, R"({"type":"compaction_cancelled","compaction_id":"$Q","reason":"user_cancelled"})"},
       "marker cancelled  / user_cancelled"},
      {"failed without a start",
       {R"({"type":"compaction_failed","compaction_id":"$Q","reason":{"type":"provider_error","detail":"down"}})"},
       "marker failed  / "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Session s;
    for (const std::string& e : row.events) s.event(of("h", e));
    const std::vector<std::string> got = describe(s.state.subagent_views.at("h"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with(row.marker)) << got[0];
    EXPECT_TRUE(s.state.cards.empty());
    EXPECT_EQ(s.state.running_compactions, 0u);
  }
}

// The page and the stream come over two channels without a common order.
TEST(SubagentView, APageAndTheStreamAreReconciledByOneMorePage) {
  Session s;
  SubagentViewState& view = s.state.subagent_views["h"];
  // Asked for while the sub-agent streams: what commits meanwhile may be missing from the page.
  s.state.jobs_viewer.begin_history_request("h");
  s.event(of("h", start(0)));
  s.event(of("h", text(0, "Reading.")));
  EXPECT_FALSE(view.history_refetch_due) << "nothing committed yet";
  s.event(of("h", stop(0)));
  s.event(of("h", call("r1")));
  EXPECT_TRUE(view.history_refetch_due);

  // A page that already holds the call, its result and the start of the next response.
  view.history_refetch_due = false;
  s.state.jobs_viewer.complete_history_page(false);
  s.event(of("h", kMessageStart));
  s.event(of("h", start(0)));
  s.event(of("h", text(0, "Now")));
  view.store_page({entry::UserPrompt{"Read a.txt."}, entry::AssistantMessage{{core::ContentBlock{core::ContentBlock::Text{"Reading.", std::nullopt}}}},
                   entry::ToolCall{"r1", "file_read", std::nullopt},
                   entry::ToolResult{"r1", "alpha", std::nullopt, std::nullopt, false, std::nullopt, true}});
  EXPECT_EQ(streaming_text(view), "Now") << "the page holds no streaming response";
  // Events the page already holds are not added twice.
  s.event(of("h", result("r1", "alpha")));
  EXPECT_EQ(describe(view).size(), 4u);
  EXPECT_FALSE(view.history_refetch_due);
  // The response began before the page: the page may hold it too, so its end asks again.
  s.event(of("h", stop(0)));
  s.event(of("h", kComplete));
  EXPECT_EQ(describe(view).back(), "answer [Now]");
  EXPECT_TRUE(view.history_refetch_due);

  // A call the page holds drops the response that led to it instead of settling it twice.
  view.history_refetch_due = false;
  view.store_page({entry::ToolCall{"r2", "file_read", std::nullopt}});
  s.event(of("h", start(0)));
  s.event(of("h", text(0, "Again")));
  s.event(of("h", call("r2")));
  EXPECT_EQ(describe(view), (std::vector<std::string>{"call r2"}));
  EXPECT_FALSE(view.current_turn);

  // A gap in the stream: every view needs its page again.
  s.state.subagent_views["other"];
  s.data(R"({"seq":null,"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":{"type":"stream_discontinuity","missed":3}})");
  EXPECT_TRUE(s.state.subagent_views.at("h").history_refetch_due);
  EXPECT_TRUE(s.state.subagent_views.at("other").history_refetch_due);
}

// The daemon mirrors a sub-agent's blocks only when it streams them: a response that ended
// without any reaching the view is in the sub-agent's history alone, so its page is due.
TEST(SubagentView, AResponseThatDidNotStreamMakesThePageDue) {
  struct Row {
    const char* name;
    std::vector<std::string> events;
    bool due;
  };
  const Row rows[] = {
      {"a call after a response of which nothing streamed", {kMessageStart, call("r1")}, true},
      {"the turn's end after nothing streamed", {kMessageStart, kComplete}, true},
      {"a call after streamed text", {start(0), text(0, "Reading."), stop(0), call("r1")}, false},
      {"the end of a streamed answer", {start(0), text(0, "Done."), stop(0), kComplete}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Session s;
    for (const std::string& e : row.events) s.event(of("h", e));
    EXPECT_EQ(s.state.subagent_views.at("h").history_refetch_due, row.due);
  }
}

TEST(SubagentView, EndedViewsAreEvictedPastSixteenButTheShownOneStays) {
  Session s;
  for (int i = 0; i < 17; ++i) {
    const std::string h = fmt::format("s{:02}", i);
    s.event(fmt::format(R"({{"type":"subagent_started","handle":"{}","subagent_type":"t","model":"m"}})", h));
    if (i < 3) {
      s.event(fmt::format(R"({{"type":"subagent_completed","handle":"{}","outcome":{{"kind":"success"}},"result_summary":""}})", h));
    }
  }
  ASSERT_EQ(s.state.subagent_views.size(), 17u);
  s.state.jobs_viewer.selected_handle = "s00";
  s.event(R"({"type":"subagent_started","handle":"s17","subagent_type":"t","model":"m"})");
  s.event(R"({"type":"subagent_completed","handle":"s17","outcome":{"kind":"success"},"result_summary":""})");
  EXPECT_EQ(s.state.subagent_views.size(), 16u);
  EXPECT_TRUE(s.state.subagent_views.contains("s00")) << "the viewer shows it";
  for (int i = 3; i < 17; ++i) EXPECT_TRUE(s.state.subagent_views.contains(fmt::format("s{:02}", i))) << i;
}

}  // namespace
}  // namespace ow::cli::tui::subagent_view_test
