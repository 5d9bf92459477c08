// The view that takes over the prompt area while an interrogative is shown. It holds the
// prompt editor the user was typing in (lent to it until the last interrogative is cleared)
// and the choices the keyboard answers with. Key handling and drawing grow here with the
// keyboard answering of interrogatives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/tui/state/prompt_input.hpp"
#include "core/ids/uuid_ids.hpp"

namespace ow::cli::tui {

class InterrogativeTakeover {
 public:
  InterrogativeTakeover(core::InterrogativeId id, PromptInput lent_editor)
      : interrogative_id_(id), lent_editor_(std::move(lent_editor)) {}

  const core::InterrogativeId& interrogative_id() const noexcept { return interrogative_id_; }
  void retarget(core::InterrogativeId id);
  // Sets the plan-review and context-clear-disabled flags the choices are built from.
  void configure_options(bool plan_review, bool context_clear_disabled);
  // Puts a prepared answer text into the answer editor; true when it was taken.
  bool apply_prepared_answer(std::string text);
  // 0 standard, 1 bypass, 2 bypass+, 3 autonomous.
  void set_monitor_selection(std::uint8_t selection) noexcept { monitor_selection_ = selection; }
  std::uint8_t monitor_selection() const noexcept { return monitor_selection_; }
  bool plan_review() const noexcept { return plan_review_; }
  bool context_clear_disabled() const noexcept { return context_clear_disabled_; }
  const PromptInput& answer() const noexcept { return answer_; }
  const PromptInput& lent_editor() const noexcept { return lent_editor_; }
  // Dissolves the takeover, giving back the editor it was lent.
  PromptInput into_lent_editor() && { return std::move(lent_editor_); }

  friend bool operator==(const InterrogativeTakeover&, const InterrogativeTakeover&) = default;

 private:
  core::InterrogativeId interrogative_id_;
  PromptInput lent_editor_;
  PromptInput answer_;
  std::uint8_t monitor_selection_ = 0;
  bool plan_review_ = false;
  bool context_clear_disabled_ = false;
};

}  // namespace ow::cli::tui
