// What a resume reads of a loaded log (its decoded messages only) against the same readers over
// the fully decoded list, for many mixtures of every message kind.
#include <random>

#include <gtest/gtest.h>

#include "daemon/history/load.hpp"
#include "daemon/session_resume/replay.hpp"
#include "daemon/session_resume/restore.hpp"
#include "daemon/session_resume/resume_services.hpp"
#include "daemon/session_resume/resume_testing.hpp"
#include "daemon/session_resume/session_resume.hpp"
#include "daemon/unused_session_cleanup/unused_session_cleanup.hpp"
#include "session_history/store.hpp"

namespace ow::daemon::session_resume {
namespace {

using namespace testing;
using core::Message;

std::expected<std::string, std::string> line_of(std::uint64_t index, const Message& m) {
  core::CredentialInventory inventory;
  core::LegacyAttachmentMinter minter;
  auto line = session_history::to_line(session_history::capture(index, test_capture().lineage, {1700000000, 0},
                                                                test_capture().attribution(), inventory, minter, m));
  if (!line) return std::unexpected(std::string("not writable"));
  return *line;
}

template <std::size_t... I>
std::vector<Message> one_of_each_kind(std::index_sequence<I...>) {
  return {Message{Message::Kind(std::in_place_index<I>)}...};
}

// Every kind once (those a log line carries as it is), plus the messages the readers look into.
std::vector<Message> pool(const fs::path& plan) {
  std::vector<Message> out;
  for (Message& m : one_of_each_kind(std::make_index_sequence<std::variant_size_v<Message::Kind>>())) {
    auto line = line_of(0, m);
    if (!line) continue;
    auto back = session_history::from_line(*line);
    if (back && back->message == m && history::native_value_is_valid(m)) out.push_back(std::move(m));
  }
  const std::shared_ptr<ReminderBuilders> reminders = production_reminders();
  out.push_back(user_message("hello"));
  out.push_back(tool_use_message("t1"));
  out.push_back(spawn_message("h1"));
  out.push_back(spawn_message("h2"));
  out.push_back(complete_message("h1"));
  out.push_back(*reminders->build_active_plan_updated_message(plan, "1. do it", {1700000000, 0}));
  out.push_back(*reminders->build_session_resumed_message({1700000000, 0}));
  out.push_back(Message{Message::ContextCleared{"plan", std::nullopt, {1700000000, 0}}});
  out.push_back(portable_transition_message());
  out.push_back(Message{Message::FacetSwitch{}});
  std::get<Message::FacetSwitch>(out.back().value).to_facet = "plan";
  out.push_back(Message{Message::McpServerSwitchV1{"server", false, {1700000000, 0}, 1}});
  Message::ImageReference image;
  image.path = "pasted-image-7.png";
  out.push_back(Message{image});
  return out;
}

TEST(LoadedHistoryTest, ResumeReadersSeeWhatTheFullListShows) {
  TempDir tmp;
  const fs::path dir = make_v1_session(tmp.path() / "sessions");
  const fs::path plan = tmp.path() / "plan.md";
  const std::vector<Message> kinds = pool(plan);
  ASSERT_GT(kinds.size(), 30u) << "most kinds should be writable as they are";
  const std::shared_ptr<ReminderBuilders> reminders = production_reminders();
  std::mt19937 random(66);
  for (int round = 0; round < 150; ++round) {
    std::vector<Message> history;
    const std::size_t length = 1 + random() % 40;
    for (std::size_t i = 0; i < length; ++i) history.push_back(kinds[random() % kinds.size()]);
    std::string text;
    for (std::size_t i = 0; i < history.size(); ++i) text += *line_of(i, history[i]) + "\n";
    spit(history::log_path(dir), text);

    auto loaded = history::load_history_log(dir);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    const std::vector<Message>& part = loaded->decoded_messages();
    const std::string what = "round " + std::to_string(round);
    EXPECT_EQ(replay_state(part, tmp.path()), replay_state(history, tmp.path())) << what;
    EXPECT_EQ(replay_permission_mode(part), replay_permission_mode(history)) << what;
    EXPECT_EQ(latest_history_facet(part), latest_history_facet(history)) << what;
    const core::ResolvedSelectionV1 default_selection{};
    EXPECT_EQ(replay_inference_behavior(part, std::nullopt, default_selection),
              replay_inference_behavior(history, std::nullopt, default_selection))
        << what;
    EXPECT_EQ(history_changes_model(part), history_changes_model(history)) << what;
    EXPECT_EQ(replay_active_model_switch_effort(part), replay_active_model_switch_effort(history)) << what;
    EXPECT_EQ(mcp_intent_seq_floor(part), mcp_intent_seq_floor(history)) << what;
    EXPECT_EQ(replay_plan_epoch(part), replay_plan_epoch(history)) << what;
    EXPECT_EQ(replay_mcp_server_switches(part), replay_mcp_server_switches(history)) << what;
    EXPECT_EQ(parse_pasted_image_label(part), parse_pasted_image_label(history)) << what;
    EXPECT_EQ(synthesize_cancelled_completions_for_orphaned_spawns(part, {1700000001, 0}),
              synthesize_cancelled_completions_for_orphaned_spawns(history, {1700000001, 0}))
        << what;
    EXPECT_EQ(reminders->active_plan_carrier_present_in_provider_epoch(part, plan),
              reminders->active_plan_carrier_present_in_provider_epoch(history, plan))
        << what;
    EXPECT_EQ(unused_session_cleanup::history_shows_turn_activity(*loaded),
              unused_session_cleanup::history_shows_turn_activity(std::span<const Message>(history)))
        << what;
    ASSERT_FALSE(part.empty()) << what;
    EXPECT_EQ(part.back(), history.back()) << what;
    EXPECT_EQ(loaded->size(), history.size()) << what;
    for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(loaded->kind_at(i), history[i].value.index()) << what;
    EXPECT_TRUE(loaded->lazy() || history.size() == part.size()) << what;
    EXPECT_EQ(loaded->messages(), history) << what;
  }
}

// The resume seed's count and estimate from memory against the capped read of the log and its
// parse, for cuts before, inside and after each line and around a compaction boundary.
TEST(LoadedHistoryTest, TheSeedFromMemoryMatchesTheCappedRead) {
  TempDir tmp;
  const fs::path dir = make_v1_session(tmp.path() / "sessions");
  std::vector<Message> history;
  for (int i = 0; i < 12; ++i) {
    history.push_back(i == 5 ? Message{Message::CompactionFencepost{}} : user_message(std::string(i * 7, 'a')));
    if (i == 8) history.push_back(tool_use_message("t"));
  }
  std::string text;
  for (std::size_t i = 0; i < history.size(); ++i) text += *line_of(i, history[i]) + "\n";
  spit(history::log_path(dir), text);
  auto loaded = history::load_history_log(dir);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  ASSERT_TRUE(loaded->lazy());
  const std::uint64_t size = text.size();
  for (std::uint64_t cap = 1; cap <= size + 1; ++cap) {
    std::string bytes = cap < size ? text.substr(size - cap) : text;
    if (cap < size) bytes = trim_partial_first_line_from_capped_log(std::move(bytes));
    const SeedLines lines = parse_seed_lines(bytes, true);
    ASSERT_EQ(lines.skipped, 0u) << cap;
    const auto seed = resume_seed_from_memory(*loaded, size, cap);
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ((seed->json_bytes + 3) / 4, estimate_tail_tokens(lines.messages)) << "cap " << cap;
    if (cap >= size) {
      EXPECT_EQ(seed->count, lines.messages.size());
    }
  }
  (void)loaded->messages();
  EXPECT_FALSE(resume_seed_from_memory(*loaded, size).has_value()) << "decoded in full: the log is read again";
}

}  // namespace
}  // namespace ow::daemon::session_resume
