#include "rt/blocking.hpp"

#include "rt/thread.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace ow::rt {
namespace {

constexpr std::size_t kMaxThreads = 512;
constexpr auto kKeepAlive = std::chrono::seconds(10);

class Pool {
 public:
  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    ++in_flight_;
    // Grow when the idle threads cannot take every queued job.
    bool grow = queue_.size() > idle_ && threads_ < kMaxThreads;
    if (grow) ++threads_;
    lock.unlock();
    cv_.notify_one();
    if (!grow) return;
    try {
      Thread("ow-blocking", [this] { run(); }).detach();
    } catch (...) {
      // Queued jobs still run on the threads there are.
      std::lock_guard relock(mutex_);
      --threads_;
      if (threads_ == 0) throw;
    }
  }

  BlockingPoolMetrics metrics() {
    std::lock_guard lock(mutex_);
    return BlockingPoolMetrics{threads_, idle_, queue_.size(), in_flight_};
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!queue_.empty()) {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        --in_flight_;
      }
      ++idle_;
      bool has_work = cv_.wait_for(lock, kKeepAlive, [this] { return !queue_.empty(); });
      --idle_;
      if (!has_work) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t in_flight_ = 0;
};

// Never destroyed: its threads may still run jobs while the process exits.
Pool& pool() {
  static Pool* instance = new Pool;
  return *instance;
}

}  // namespace

BlockingPoolMetrics blocking_pool_metrics() { return pool().metrics(); }

namespace detail {
void submit_blocking(std::move_only_function<void()> job) { pool().submit(std::move(job)); }
}  // namespace detail

}  // namespace ow::rt
