// Private to rt: the state behind Runtime.
#pragma once

#include "rt/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <optional>
#include <thread>
#include <vector>

namespace ow::rt {

namespace detail {
// The tasks of one runtime parked on a Waker. Their frames are owned by the waker, not by the
// io_context, so the runtime destroys them itself when it goes.
struct ParkedSet {
  std::mutex mutex;
  std::condition_variable drained;
  std::unordered_set<std::shared_ptr<Waker>> wakers;
  // Wake-ups being posted from other threads (the timer thread, the blocking pool). The
  // context must outlive each of them; once `closed`, a late wake-up is dropped instead.
  std::size_t posting = 0;
  bool closed = false;
};
// Refuses further wake-ups, waits out those being posted, then destroys every parked task frame
// (their joiners see "cancelled").
void destroy_parked(ParkedSet& set);

// Each worker's thread id, in worker order, set by the worker itself once it runs.
struct WorkerIds {
  std::mutex mutex;
  std::vector<std::optional<std::thread::id>> ids;
};
}  // namespace detail

struct Runtime::Impl {
  explicit Impl(RuntimeOptions opts);

  RuntimeOptions options;
  std::shared_ptr<Clock> clock;  // outlives the context: destroyed task frames cancel timers
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::shared_ptr<detail::ParkedSet> parked = std::make_shared<detail::ParkedSet>();
  std::vector<Thread> workers;
  std::shared_ptr<detail::WorkerIds> worker_ids = std::make_shared<detail::WorkerIds>();
  std::atomic<std::size_t> alive_tasks{0};
  std::atomic<std::uint64_t> spawned_tasks{0};
};

}  // namespace ow::rt
