// Private to rt: the state behind Runtime.
#pragma once

#include "rt/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <optional>
#include <vector>

namespace ow::rt {

struct Runtime::Impl {
  explicit Impl(RuntimeOptions opts);

  RuntimeOptions options;
  std::shared_ptr<Clock> clock;  // outlives the context: destroyed task frames cancel timers
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<Thread> workers;
  std::atomic<std::size_t> alive_tasks{0};
  std::atomic<std::uint64_t> spawned_tasks{0};
};

}  // namespace ow::rt
