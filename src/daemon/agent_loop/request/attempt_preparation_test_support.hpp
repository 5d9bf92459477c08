// The attempt preparation tests' fixture and helpers, shared by the preparation and the
// persist-before-send tests. Test code only.
#pragma once

#include <gtest/gtest.h>

#include "daemon/agent_loop/request/testing/request_testing.hpp"
#include "daemon/agent_loop/response_heuristics.hpp"

namespace ow::daemon::agent_loop::request {
namespace {

using namespace testing;

inline core::SystemReminder reminder_of(const Message& m) { return std::get<Message::SystemReminder>(m.value).reminder; }

inline std::vector<core::SystemReminder> system_reminders(const std::vector<Message>& messages) {
  std::vector<core::SystemReminder> out;
  for (const auto& m : messages)
    if (const auto* s = std::get_if<Message::SystemReminder>(&m.value)) out.push_back(s->reminder);
  return out;
}

// A goal that needs a carrier, which the request may already hold.
class FixtureGoals final : public GoalStateReminders {
 public:
  bool present = false;
  bool goal_state_carrier_needed(std::span<const Message>, const std::optional<core::CurrentGoal>&) const override {
    return true;
  }
  bool goal_state_carrier_present_in_provider_epoch(std::span<const Message>,
                                                    const std::optional<core::CurrentGoal>&) const override {
    return present;
  }
  std::optional<Message> build_goal_state_message(const std::optional<core::CurrentGoal>&) const override {
    core::SystemReminder r;
    r.slug = "goal";
    r.display_name = "Goal";
    r.body = "Keep going.";
    r.reason = core::KnownSystemReminderReason::GoalReminder{};
    return Message{Message::SystemReminder{std::move(r)}};
  }
};

inline core::ExposurePlanDiscontinuityTrace facet_changed() {
  return core::ExposurePlanDiscontinuityTrace{core::ExposurePlanDiscontinuityTrace::FacetChanged{"plan", "execute"}};
}

class AttemptPreparationTest : public RequestTest {
 protected:
  PhaseResult prepare(AttemptPreparationServices services = {}) {
    preparation_ = turn_runner::RequestPreparationContext::make(runner_->identity.prompt_id, 1);
    const PhaseResult assembled = assemble();
    if (!assembled || !std::holds_alternative<LoopControl::Continue>(assembled->value)) return assembled;
    return shape(std::move(services));
  }
  // A streak of two identical tool calls and their results after a user message.
  std::string seed_streak() {
    const Message first = assistant({tool_use("t1")});
    seed_history({user("hello"), first, results_for({"t1"}), assistant({tool_use("t2")}), results_for({"t2"})});
    return *assistant_message_signature(std::get<Message::Assistant>(first.value).blocks);
  }
  const providers::TurnRequest& installed() const { return runner_->attempt.installed_request->request; }
};

inline bool is_continue(const PhaseResult& r) { return r && std::holds_alternative<LoopControl::Continue>(r->value); }

}  // namespace
}  // namespace ow::daemon::agent_loop::request
