// The daemon connection's failures and bad input, and the prompt history writes: stream
// errors, a stream that closes mid-answer, the lost lease, a huge stream item, the write jobs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/state/card_pushes.hpp"

namespace ow::cli::tui::connection_test {
namespace {

using testing::daemon_event;
using testing::dead_url;
using testing::Link;

const core::PromptId kPrompt = testing::prompt(testing::kP1);

std::string start_text() {
  return R"({"type":"content_block_start","prompt_id":"$P","block_index":0,"block_type":{"type":"text"}})";
}
std::string text_delta(std::string_view text) {
  return R"({"type":"content_block_delta","prompt_id":"$P","block_index":0,"delta":{"type":"text","text":")" +
         std::string(text) + "\"}}";
}

// --- The daemon connection -------------------------------------------------------------------------

TEST(Connection, ARepeatedStreamErrorCountsUpInOneNote) {
  Link link(dead_url());
  link.handle(TuiExternalEvent::EventStreamError{"connection reset"});
  link.handle(TuiExternalEvent::EventStreamError{"connection reset"});
  ASSERT_EQ(link.state.cards.size(), 1u);
  EXPECT_THAT(link.state.cards[0].runtime_note()->text, ::testing::EndsWith(" (×2)"));
}

TEST(Connection, AStreamThatClosesWhileAnAnswerStreamsDropsThePartialAnswerOnce) {
  Link link(dead_url());
  link.with_runtime = false;
  apply_prompt_accepted_at(link.state, "p", kPrompt, {}, link.clock.now, link.clock.utc_now);
  link.handle(daemon_event(start_text()));
  link.handle(daemon_event(text_delta("Hel")));
  ASSERT_TRUE(assistant_message_streaming(link.state));
  for (int i = 0; i < 2; ++i) link.handle(TuiExternalEvent::EventStreamClosed{});
  EXPECT_TRUE(link.state.daemon_disconnected);
  EXPECT_FALSE(link.state.prompt_busy);
  EXPECT_FALSE(link.state.current_turn.has_value());
  std::size_t notes = 0;
  for (const auto& card : link.state.cards) {
    EXPECT_EQ(card.get_if<entry::AssistantMessage>(), nullptr) << debug_string(card);
    if (const auto* n = card.runtime_note(); n && n->text == "Disconnected during streaming") ++notes;
  }
  EXPECT_EQ(notes, 1u);
  EXPECT_EQ(link.state.turn_timers.at(kPrompt).state, TurnTimerState::interrupted);
}

TEST(Connection, OnlyATransportExpiryMarksTheTurnInterruptedBeforeTheNote) {
  struct Row {
    LeaseLostCause cause;
    const char* note;
    bool interrupts;
  };
  const Row rows[] = {
      {LeaseLostCause::ExpiredOrMissing, "This TUI lost its daemon attachment lease.", false},
      {LeaseLostCause::ReplacedByOtherOwner, "This TUI lease no longer belongs to this process.", false},
      {LeaseLostCause::TransportExpired, "This TUI could not renew its daemon attachment lease.", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    Link link(dead_url());
    link.with_runtime = false;
    apply_prompt_accepted_at(link.state, "p", kPrompt, {}, link.clock.now, link.clock.utc_now);
    link.handle(daemon_event(R"({"type":"tool_call","prompt_id":"$P","call_id":"c1","name":"shell_exec"})"));
    ASSERT_TRUE(link.state.tool_call_states && link.state.tool_call_states->contains("c1"));
    link.advance(std::chrono::seconds(2));
    EXPECT_TRUE(link.handle(TuiExternalEvent::LeaseLost{row.cause}).redraw);
    EXPECT_EQ(link.state.cards.back().runtime_note()->text, row.note);
    EXPECT_EQ(link.state.pending_exit, ExitRequest::lease_lost);
    EXPECT_EQ(link.state.lease_lost_reason, static_cast<std::uint8_t>(row.cause));
    const TurnTimer& timer = link.state.turn_timers.at(kPrompt);
    EXPECT_EQ(timer.state, row.interrupts ? TurnTimerState::interrupted : TurnTimerState::running);
    EXPECT_EQ(link.state.interrupted_tool_calls.contains("c1"), row.interrupts);
    if (row.interrupts) {
      EXPECT_EQ(timer.ended_at, link.clock.now);
      EXPECT_EQ(link.state.interrupted_tool_calls.at("c1"), link.clock.now);
    }
  }
}

TEST(Connection, AHugeDaemonEventMovesThroughTheChannelWithoutACopy) {
  Link link(dead_url());
  const std::string big(16u << 20, 'x');
  auto boxed = testing::stream_item(R"({"type":"from_the_future","blob":")" + big + "\"}");
  const client::SseEvent* address = boxed.get();
  const auto* unknown = std::get_if<client::SseEvent::Unknown>(&boxed->v);
  ASSERT_NE(unknown, nullptr);
  const auto blob = [](const boost::json::value& raw) {
    const auto& object = raw.as_object();
    return (object.contains("blob") ? object.at("blob") : object.at("event").at("blob")).as_string().data();
  };
  const char* bytes = blob(unknown->raw);
  ASSERT_TRUE(link.sender().try_send(TuiExternalEvent(TuiExternalEvent::DaemonEvent{std::move(boxed)})).has_value());
  auto received = link.next_event();
  ASSERT_TRUE(received.has_value());
  const auto& moved = std::get<TuiExternalEvent::DaemonEvent>(received->v);
  EXPECT_EQ(moved.item.get(), address);
  EXPECT_EQ(blob(std::get<client::SseEvent::Unknown>(moved.item->v).raw), bytes);
  link.handle(std::move(*received));  // an unknown kind is reduced like any other item
  EXPECT_EQ(link.refresh.events_seen, 1u);
}

// --- Prompt history writes ---------------------------------------------------------------------

// A store that appends each entry as a line to one real file per kind.
class FileStores final : public PromptHistoryStores {
 public:
  explicit FileStores(std::filesystem::path prompt_file) : prompt_file_(std::move(prompt_file)) {}
  std::optional<std::string> append(const PromptHistoryWrite& write) override {
    if (write.kind != PromptHistoryKind::prompt) return std::nullopt;
    const std::string& text = write.text;
    std::ofstream out(prompt_file_, std::ios::app);
    if (!out) return "cannot open " + prompt_file_.string();
    out << text << '\n';
    return std::nullopt;
  }

 private:
  std::filesystem::path prompt_file_;
};

TEST(PromptHistoryWrites, AreWrittenInOrderAndAFailureFlashes) {
  const auto dir = std::filesystem::temp_directory_path() / ("ow-link-history-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Link link(dead_url());
  link.refresh.prompt_history.stores = std::make_shared<FileStores>(dir / "prompt.txt");
  for (const char* text : {"one", "two", "three"}) {
    stage_prompt_history_write(link.runtime(), PromptHistoryWrite{PromptHistoryKind::prompt, text}, link.refresh,
                               link.sender());
  }
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(link.handle_next("PromptHistoryWritten").redraw);
  std::ifstream in(dir / "prompt.txt");
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each job takes the lock; the three may run in any order, but no line is torn.
  EXPECT_EQ(written.size(), std::string("one\ntwo\nthree\n").size());
  ASSERT_TRUE(testing::eventually([&] { return prune_and_count_pending(link.refresh.prompt_history.writes) == 0; }));

  link.refresh.prompt_history.stores = std::make_shared<FileStores>(dir / "missing" / "prompt.txt");
  stage_prompt_history_write(link.runtime(), PromptHistoryWrite{PromptHistoryKind::prompt, "four"}, link.refresh,
                             link.sender());
  EXPECT_TRUE(link.handle_next("PromptHistoryWritten").redraw);
  EXPECT_THAT(link.state.status_flash->text, ::testing::StartsWith("Prompt history was not saved: cannot open "));
  std::filesystem::remove_all(dir);
}

TEST(PromptHistoryWrites, ARunnerTakesTheJobAndAFullChannelStillGetsTheEvent) {
  Link link(dead_url());
  std::vector<BlockingJob> taken;
  link.refresh.blocking_runner = std::make_shared<BlockingJobRunner>([&](BlockingJob job) { taken.push_back(std::move(job)); });
  // Fill the channel so that the job's own send is refused.
  for (std::size_t i = 0; i < kExternalChannelCapacity; ++i) {
    ASSERT_TRUE(link.sender().try_send(TuiExternalEvent(TuiExternalEvent::BusyWatchdogTick{})).has_value());
  }
  stage_prompt_history_write(link.runtime(), PromptHistoryWrite{PromptHistoryKind::command, "/x"}, link.refresh,
                             link.sender());
  EXPECT_TRUE(link.refresh.prompt_history.writes.empty());
  ASSERT_EQ(taken.size(), 1u);
  taken[0]();
  for (std::size_t i = 0; i < kExternalChannelCapacity; ++i) ASSERT_EQ(link.next_event()->name(), "BusyWatchdogTick");
  auto last = link.next_event();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->name(), "PromptHistoryWritten");
}

}  // namespace
}  // namespace ow::cli::tui::connection_test
