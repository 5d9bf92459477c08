#include "cli/tui/attachment/hydration.hpp"

#include <gtest/gtest.h>

#include "cli/tui/attachment/startup.hpp"

namespace ow::cli::tui {
namespace {

// One queued stream item: an envelope with this seq (none: null) around the event JSON.
TuiExternalEvent item(std::optional<std::uint64_t> seq, std::string_view event) {
  const std::string payload = std::string(R"({"seq":)") + (seq ? std::to_string(*seq) : "null") +
                              R"(,"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":)" +
                              std::string(event) + "}";
  auto parsed = client::parse_sse_event(payload);
  EXPECT_TRUE(parsed) << payload;
  return TuiExternalEvent::DaemonEvent{std::make_unique<client::SseEvent>(parsed ? std::move(*parsed) : client::SseEvent{})};
}

constexpr std::string_view kHeartbeat = R"({"type":"heartbeat","timestamp":"2026-01-01T00:00:00Z"})";
constexpr std::string_view kTodos = R"({"type":"session_state_changed","domains":["todos"]})";
constexpr std::string_view kLocalDomains = R"({"type":"session_state_changed","domains":["todos","conversation_updates"]})";
constexpr std::string_view kNoDomains = R"({"type":"session_state_changed","domains":[]})";
constexpr std::string_view kTodosAndFlags = R"({"type":"session_state_changed","domains":["todos","flags"]})";
constexpr std::string_view kJob = R"({"type":"job_updated","job_id":"j1"})";
constexpr std::string_view kSubagentJob = R"({"type":"job_updated","job_id":"j1","subagent_handle":"sub-1"})";
constexpr std::string_view kUnknown = R"({"type":"brand_new_kind","x":1})";

TEST(PrehydrationDrain, WhatQueuedEventsAskFor) {
  struct Row {
    const char* name;
    std::uint64_t since;
    std::vector<std::pair<std::optional<std::uint64_t>, std::string_view>> items;
    PrehydrationRefetch refetch;
    std::uint64_t highest;
  };
  const Row rows[] = {
      {"nothing queued", 0, {}, PrehydrationRefetch::None, 0},
      {"heartbeats only", 0, {{1, kHeartbeat}, {2, kHeartbeat}}, PrehydrationRefetch::None, 2},
      {"already seen", 5, {{4, kTodosAndFlags}, {5, kSubagentJob}}, PrehydrationRefetch::None, 5},
      {"todos only", 0, {{3, kTodos}}, PrehydrationRefetch::StateOnly, 3},
      {"local domains", 0, {{3, kLocalDomains}, {4, kNoDomains}}, PrehydrationRefetch::StateOnly, 4},
      {"todos and flags", 0, {{3, kTodosAndFlags}}, PrehydrationRefetch::Full, 3},
      {"a job of this session", 0, {{7, kJob}}, PrehydrationRefetch::None, 7},
      {"a sub-agent's job", 0, {{7, kSubagentJob}}, PrehydrationRefetch::Full, 7},
      // An unknown kind has no usable seq, whatever its envelope says.
      {"unknown kind", 5, {{2, kUnknown}}, PrehydrationRefetch::Full, 5},
      {"no seq", 9, {{std::nullopt, kHeartbeat}}, PrehydrationRefetch::Full, 9},
      {"strongest wins", 0, {{1, kTodos}, {2, kSubagentJob}, {3, kHeartbeat}}, PrehydrationRefetch::Full, 3},
  };
  for (const Row& row : rows) {
    auto [tx, rx] = external_channel();
    for (const auto& [seq, event] : row.items) ASSERT_TRUE(tx.try_send(item(seq, event)).has_value());
    std::vector<TuiExternalEvent> kept;
    const DrainPass pass = drain_prehydration_events_since(rx, row.since, kept);
    EXPECT_EQ(pass.refetch, row.refetch) << row.name;
    EXPECT_EQ(pass.highest, row.highest) << row.name;
    EXPECT_TRUE(kept.empty()) << row.name;
    EXPECT_FALSE(rx.try_recv().has_value()) << row.name << ": the pass takes everything queued";
  }
}

TEST(PrehydrationDrain, KeepsLeaseLostAndStreamEndInOrder) {
  auto [tx, rx] = external_channel();
  ASSERT_TRUE(tx.try_send(TuiExternalEvent(TuiExternalEvent::EventStreamError{"reset"})).has_value());
  ASSERT_TRUE(tx.try_send(TuiExternalEvent(TuiExternalEvent::LeaseLost{LeaseLostCause::ReplacedByOtherOwner})).has_value());
  ASSERT_TRUE(tx.try_send(item(1, kHeartbeat)).has_value());
  ASSERT_TRUE(tx.try_send(TuiExternalEvent(TuiExternalEvent::EventStreamClosed{})).has_value());
  ASSERT_TRUE(tx.try_send(TuiExternalEvent(TuiExternalEvent::BusyWatchdogTick{})).has_value());
  std::vector<TuiExternalEvent> kept;
  const DrainPass pass = drain_prehydration_events_since(rx, 0, kept);
  EXPECT_EQ(pass.refetch, PrehydrationRefetch::None);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name(), "LeaseLost");
  EXPECT_EQ(std::get<TuiExternalEvent::LeaseLost>(kept[0].v).cause, LeaseLostCause::ReplacedByOtherOwner);
  EXPECT_EQ(kept[1].name(), "EventStreamClosed");
}

// The start-up instruction files reach the first subscriber once and are in no snapshot: an
// attach whose hydration is still running when they come must not lose their card.
TEST(PrehydrationDrain, KeepsLoadedContextForTheLoop) {
  auto [tx, rx] = external_channel();
  ASSERT_TRUE(tx.try_send(item(1, kHeartbeat)).has_value());
  ASSERT_TRUE(tx.try_send(item(2, R"({"type":"context_loaded","path":"AGENTS.md","hash":"h1"})")).has_value());
  ASSERT_TRUE(tx.try_send(item(3, R"({"type":"context_loaded","path":"sub/AGENTS.md","hash":"h2"})")).has_value());
  std::vector<TuiExternalEvent> kept;
  const DrainPass pass = drain_prehydration_events_since(rx, 0, kept);
  EXPECT_EQ(pass.highest, 3u);
  ASSERT_EQ(kept.size(), 2u);
  std::vector<std::string> paths;
  for (const TuiExternalEvent& e : kept) {
    const auto& event = std::get<client::SseEvent::Event>(std::get<TuiExternalEvent::DaemonEvent>(e.v).item->v);
    paths.push_back(event.envelope.event.get_if<core::DaemonEvent::ContextLoaded>()->path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"AGENTS.md", "sub/AGENTS.md"}));
}

TEST(HealthCheck, MismatchesNameBothSides) {
  const core::SessionId expected = core::SessionId::parse("0h2m3k-quiet").value();
  const core::SessionId other = core::SessionId::parse("0k19pp-crepe").value();
  struct Row {
    core::SessionId reported;
    std::filesystem::path reported_path, attachment_path;
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {expected, "/work/p", "/work/p", std::nullopt},
      {expected, "/work/p/", "/work/p", std::nullopt},
      {expected, "/work/p", "/work/p/", std::nullopt},
      {other, "/work/p", "/work/p",
       "daemon health session mismatch: attachment expected 0h2m3k-quiet, daemon reported 0k19pp-crepe"},
      {expected, "/work/q", "/work/p",
       "daemon health project path mismatch: attachment expected /work/p, daemon reported /work/q"},
      {expected, "/work/p/sub", "/work/p",
       "daemon health project path mismatch: attachment expected /work/p, daemon reported /work/p/sub"},
  };
  for (const Row& row : rows) {
    core::HealthResponse health;
    health.session_id = row.reported;
    health.project_path = row.reported_path;
    auto checked = check_health_reply(health, expected, row.attachment_path);
    if (row.error) {
      ASSERT_FALSE(checked.has_value()) << *row.error;
      EXPECT_EQ(checked.error(), *row.error);
    } else {
      EXPECT_TRUE(checked.has_value()) << row.reported_path;
    }
  }
}

TEST(ConfirmQuit, TheConfigurationWinsBothWays) {
  config::TuiConfig config;
  EXPECT_TRUE(effective_confirm_quit(config, true));
  EXPECT_FALSE(effective_confirm_quit(config, false));
  config.confirm_quit = true;
  EXPECT_TRUE(effective_confirm_quit(config, false));
  config.confirm_quit = false;
  EXPECT_FALSE(effective_confirm_quit(config, true));
}

}  // namespace
}  // namespace ow::cli::tui
