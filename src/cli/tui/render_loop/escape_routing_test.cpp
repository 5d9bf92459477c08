#include "cli/tui/render_loop/escape_routing.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/log/log.hpp"
#include "cli/tui/link/testing/link_testing.hpp"
#include "cli/tui/render_loop/terminal_event_handler.hpp"
#include "config/tui.hpp"
#include "tui_kit/input_decoder.hpp"

namespace ow::cli::tui {
namespace {

boost::json::object fields(const std::string& line) {
  return boost::json::parse(line).as_object().at("fields").as_object();
}

// An Esc as the render loop handles it: route, apply, then trace with the state after.
void press_esc(testing::Link& link, std::string_view bytes, rt::Instant now) {
  ::ow::tui::InputDecoder decoder;
  decoder.feed(bytes, false);
  auto event = decoder.next();
  ASSERT_TRUE(event);
  config::TuiConfig config;
  StateRefreshRuntime refresh;
  TerminalAction action = handle_event(link.state, config, *event, now);
  const std::string_view destination = escape_destination(action);
  TerminalContext c{link.state, config, link.tasks(), refresh, now};
  handle_terminal_event(c, action);
  if (auto context = busy_escape_gate(link.state, *event)) emit_busy_escape_trace(link.state, *context, destination, now);
}

TEST(EscapeRouting, IdleEscWritesNothing) {
  base::log::Capture capture;
  testing::Link link(testing::dead_url());
  press_esc(link, "\x1b", rt::Instant(std::chrono::seconds(1000)));
  press_esc(link, "\x1b[27;1:3u", rt::Instant(std::chrono::seconds(1000)));  // a release
  EXPECT_TRUE(capture.lines_with_message("escape_routing_projection").empty());
}

TEST(EscapeRouting, CancelDuringATurnWritesTwoEventsWithOneId) {
  base::log::Capture capture;
  testing::Link link(testing::dead_url());
  link.state.current_prompt_id = core::PromptId::parse("0190a5a4-0000-7000-8000-000000000001").value();
  link.state.prompt_busy = true;
  press_esc(link, "\x1b[27;4u", rt::Instant(std::chrono::seconds(1000)));  // Shift and Alt held
  const auto projections = capture.lines_with_message("escape_routing_projection");
  const auto dispatched = capture.lines_with_message("escape_cancel_turn_dispatched");
  ASSERT_EQ(projections.size(), 1u);
  ASSERT_EQ(dispatched.size(), 1u);
  const auto p = fields(projections[0]);
  EXPECT_EQ(p.at("modifiers").as_string(), "shift,alt");
  EXPECT_EQ(p.at("destination").as_string(), "cancel_turn");
  EXPECT_EQ(p.at("kind").as_string(), "press");
  EXPECT_EQ(p.at("consuming_surface").as_string(), "cancel_pending") << "read after the cancel was dispatched";
  EXPECT_EQ(p.at("current_prompt_id").as_string(), "0190a5a4-0000-7000-8000-000000000001");
  EXPECT_EQ(fields(dispatched[0]).at("event_id"), p.at("event_id"));
  // Field order is part of the record.
  std::vector<std::string> keys;
  for (const auto& kv : p) keys.emplace_back(kv.key());
  const std::vector<std::string> expected{"message", "event_id", "kind", "modifiers", "destination",
                                          "consuming_surface", "focus", "input_disabled", "cancel_in_flight",
                                          "visually_busy", "current_prompt_id", "pending_interrogative_id",
                                          "compaction_cancel_armed"};
  EXPECT_EQ(keys, expected);
}

}  // namespace
}  // namespace ow::cli::tui
