// The preamble of every provider request: the pre_model_turn hooks and their verdict, the
// pending-input safe point (queued input may take over the turn here), then the built-in
// reminders due at this iteration. Runs on the turn's task; no lock is held across an await.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/compaction_records.hpp"
#include "core/message/message.hpp"
#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"

namespace ow::config {
struct Config;
}

namespace ow::daemon::agent_loop::iteration_preamble {

inline constexpr std::size_t kHookContextLimit = 16384;

// The built-in reminders, in the order they are tried.
enum class BuiltinReminder : std::uint8_t {
  task_tracking_nudge,
  conversation_update_nudge,
  plan_mode_reinforcement,
  plan_verification,
  todo_status_nudge,
  working_directory_deleted,
  plan_reentry_todo_cleanup,
};
std::string_view reminder_id(BuiltinReminder reminder);

// What a builder needs beyond the reminder's own definition.
struct ReminderInputs {
  std::string tool_name_prefix;
  std::uint64_t stack_depth = 0;            // working-directory stack depth below the current directory
  std::vector<core::TodoSnapshot> todos;    // filled for the todo-status nudge only
};

// The enable switches of the session and the builders of the catalogue; tests answer for them.
class BuiltinReminderBuilders {
 public:
  virtual ~BuiltinReminderBuilders() = default;
  virtual bool enabled(BuiltinReminder reminder) const = 0;
  // None: the builder declines.
  virtual std::optional<core::Message> build(BuiltinReminder reminder, const ReminderInputs& inputs) const = 0;
};
// The catalogue's builders, each kind switched by the configuration's list of disabled
// reminders (none without a configuration).
class CatalogReminderBuilders final : public BuiltinReminderBuilders {
 public:
  explicit CatalogReminderBuilders(const config::Config* config) : config_(config) {}
  bool enabled(BuiltinReminder reminder) const override;
  std::optional<core::Message> build(BuiltinReminder reminder, const ReminderInputs& inputs) const override;

 private:
  const config::Config* config_;
};

// The first 16384 bytes (back to a character boundary), a line break and the truncation note.
std::string cut_hook_context(std::string_view text);

// The rewind checkpoint to the conversation's current length, its usage to the runner's last.
void reset_reasoning_loop_checkpoint(turn_runner::TurnRunner& runner, TurnLoopFrame& frame);

// Continue (with frame->builtin_reminder_appended), Restart (a prompt took over, or a blocking
// hook), Return (a model error), or the TurnError of a failed emission or persistence.
rt::Task<PhaseResult> run_pre_model_turn_hooks_and_queue_safe_point(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                    TurnLoopFrame* frame);

// The preamble's third step alone, with the builders given; on a non-zero multiple of 40 the
// todo nudge reads the whole todo list.
rt::Task<std::expected<bool, TurnError>> append_builtin_reminders(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                  TurnLoopFrame* frame,
                                                                  const BuiltinReminderBuilders* builders);

}  // namespace ow::daemon::agent_loop::iteration_preamble
