#include "cli/tui/state/interrogative_takeover.hpp"

#include <utility>

namespace ow::cli::tui {

void InterrogativeTakeover::retarget(core::InterrogativeId id) {
  if (id == interrogative_id_) return;
  interrogative_id_ = id;
  answer_.clear();
}

void InterrogativeTakeover::configure_options(bool plan_review, bool context_clear_disabled) {
  plan_review_ = plan_review;
  context_clear_disabled_ = context_clear_disabled;
}

bool InterrogativeTakeover::apply_prepared_answer(std::string text) {
  if (text.empty() || text == answer_.text()) return false;
  answer_.replace_with(std::move(text));
  return true;
}

}  // namespace ow::cli::tui
