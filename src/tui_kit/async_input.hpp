// The terminal event source on the asynchronous runtime: a select branch (rt/select.hpp) and a
// task that wait for the source's descriptors to become readable with Asio's async_wait. The
// descriptors are only borrowed for the wait, so their flags are never touched. Only this
// header of the kit pulls in Asio.
#pragma once

#include <memory>
#include <optional>

#include "rt/detail/wait.hpp"
#include "tui_kit/event_source.hpp"

namespace ow::tui {

namespace detail {
struct ReadinessWait;
}

// Ready with the source's next item. While the source is disarmed it waits on nothing and is
// never ready. Must be armed on a thread of an rt runtime.
class TerminalItemBranch {
 public:
  using Output = InputItem;

  explicit TerminalItemBranch(TerminalEventSource& source) : source_(&source) {}

  std::optional<InputItem> poll();
  void arm(const std::shared_ptr<rt::detail::Waker>& waker);
  void disarm(const std::shared_ptr<rt::detail::Waker>& waker);

 private:
  TerminalEventSource* source_;
  std::shared_ptr<rt::detail::Waker> waker_;
  std::shared_ptr<detail::ReadinessWait> wait_;
};

inline TerminalItemBranch on_terminal_item(TerminalEventSource& source) { return TerminalItemBranch(source); }

// The source's next item, waiting as long as it takes; the source must outlive the wait.
rt::Task<InputItem> next_terminal_item(TerminalEventSource& source);

}  // namespace ow::tui
