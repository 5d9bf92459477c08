#include "copilot/teardown.hpp"

namespace ow::copilot {

std::optional<std::string> TeardownReport::ensure_clean() const {
  std::string message;
  auto part = [&](std::string_view label, const std::optional<std::string>& failure) {
    if (!failure) return;
    if (!message.empty()) message += "; ";
    message += std::string(label) + ": " + *failure;
  };
  part("abort", abort);
  part("disconnect", disconnect);
  part("delete_session", delete_session);
  if (message.empty()) return std::nullopt;
  return message;
}

void TeardownFailures::add(std::string message) {
  if (messages.size() >= kKept) {
    ++not_recorded;
    return;
  }
  messages.push_back(std::move(message));
}

std::vector<std::string> TeardownFailures::take() {
  std::vector<std::string> out = std::move(messages);
  messages.clear();
  if (not_recorded != 0) {
    const bool one = not_recorded == 1;
    out.push_back(std::to_string(not_recorded) + " further dropped-session teardown " +
                  (one ? "failure was" : "failures were") + " not recorded");
  }
  not_recorded = 0;
  return out;
}

rt::Task<TeardownReport> await_teardown(TeardownWatch report) {
  if (auto current = report.borrow()) co_return *current;
  auto waiting = report.changed();
  co_await std::move(waiting);
  if (auto current = report.borrow()) co_return *current;
  const std::string closed = "teardown watch closed before completion";
  co_return TeardownReport{AttemptRecord{}, closed, closed, closed};
}

}  // namespace ow::copilot
