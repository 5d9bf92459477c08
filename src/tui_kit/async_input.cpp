#include "tui_kit/async_input.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "rt/runtime.hpp"

namespace asio = boost::asio;

namespace ow::tui {
namespace detail {

// One round of waits, one borrowed descriptor each. A fresh registration reports readiness
// that is already there, which a re-used edge-triggered one would not.
struct ReadinessWait {
  std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> descriptors;

  void start(const std::vector<int>& fds, const std::shared_ptr<rt::detail::Waker>& waker) {
    rt::Runtime* runtime = rt::Runtime::current();
    if (runtime == nullptr) throw std::logic_error("terminal input awaited outside an rt runtime");
    fired->store(false);
    for (const int fd : fds) {
      auto descriptor = std::make_unique<asio::posix::stream_descriptor>(runtime->io_context(), fd);
      descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                             [fired = fired, waker](const boost::system::error_code& error) {
                               if (error == asio::error::operation_aborted) return;
                               fired->store(true);
                               waker->wake();
                             });
      descriptors.push_back(std::move(descriptor));
    }
  }

  // Hands the descriptors back (cancelling the waits) instead of closing them.
  void stop() {
    for (auto& descriptor : descriptors) descriptor->release();
    descriptors.clear();
  }

  ~ReadinessWait() { stop(); }
};

}  // namespace detail

std::optional<InputItem> TerminalItemBranch::poll() {
  std::optional<InputItem> item = source_->poll_next();
  // A wait that fired but found nothing to decode yet (half a sequence) waits again.
  if (!item && wait_ && wait_->fired->load()) {
    wait_->stop();
    wait_->start(source_->wait_descriptors(), waker_);
  }
  return item;
}

void TerminalItemBranch::arm(const std::shared_ptr<rt::detail::Waker>& waker) {
  waker_ = waker;
  wait_ = std::make_shared<detail::ReadinessWait>();
  wait_->start(source_->wait_descriptors(), waker);
}

void TerminalItemBranch::disarm(const std::shared_ptr<rt::detail::Waker>&) {
  if (wait_) wait_->stop();
  wait_.reset();
  waker_.reset();
}

rt::Task<InputItem> next_terminal_item(TerminalEventSource& source) {
  co_return co_await rt::detail::wait_for(TerminalItemBranch(source));
}

}  // namespace ow::tui
