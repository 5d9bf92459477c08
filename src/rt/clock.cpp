#include "rt/clock.hpp"

#include "rt/thread.hpp"

#include <condition_variable>
#include <vector>

namespace ow::rt {
namespace {

// Real time; one thread sleeps until the earliest timer and wakes its waker.
class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  UtcTime utc_now() const override { return std::chrono::system_clock::now(); }

  std::uint64_t add_timer(Instant deadline, std::shared_ptr<detail::Waker> waker) override {
    std::unique_lock lock(mutex_);
    if (!started_) {
      started_ = true;
      Thread("ow-timer", [this] { run(); }, 256u << 10).detach();
    }
    std::uint64_t id = next_id_++;
    bool earliest = timers_.empty() || deadline < timers_.begin()->first.first;
    timers_.emplace(std::make_pair(deadline, id), std::move(waker));
    deadlines_.emplace(id, deadline);
    lock.unlock();
    if (earliest) cv_.notify_one();
    return id;
  }

  void cancel_timer(std::uint64_t id) override {
    std::lock_guard lock(mutex_);
    auto it = deadlines_.find(id);
    if (it == deadlines_.end()) return;
    timers_.erase(std::make_pair(it->second, id));
    deadlines_.erase(it);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto deadline = timers_.begin()->first.first;
      if (std::chrono::steady_clock::now() < deadline) {
        cv_.wait_until(lock, deadline);
        continue;
      }
      std::vector<std::shared_ptr<detail::Waker>> due;
      auto now = std::chrono::steady_clock::now();
      while (!timers_.empty() && timers_.begin()->first.first <= now) {
        deadlines_.erase(timers_.begin()->first.second);
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      lock.unlock();
      for (auto& waker : due) waker->wake();
      due.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::pair<Instant, std::uint64_t>, std::shared_ptr<detail::Waker>> timers_;
  std::map<std::uint64_t, Instant> deadlines_;
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // Never destroyed: its timer thread lives as long as the process.
  static auto* instance = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *instance;
}

ManualClock::ManualClock(UtcTime utc_start)
    : now_(Instant(std::chrono::hours(1))), utc_start_(utc_start), start_(now_) {}

Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

UtcTime ManualClock::utc_now() const {
  std::lock_guard lock(mutex_);
  return utc_start_ + std::chrono::duration_cast<UtcTime::duration>(now_ - start_);
}

std::uint64_t ManualClock::add_timer(Instant deadline, std::shared_ptr<detail::Waker> waker) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  if (deadline <= now_) {
    waker->wake();
    return id;
  }
  timers_.emplace(std::make_pair(deadline, id), std::move(waker));
  deadlines_.emplace(id, deadline);
  return id;
}

void ManualClock::cancel_timer(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  deadlines_.erase(it);
}

void ManualClock::advance(Duration by) {
  {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  wake_due();
}

bool ManualClock::advance_to_next_timer() {
  {
    std::lock_guard lock(mutex_);
    if (timers_.empty()) return false;
    auto next = timers_.begin()->first.first;
    if (next > now_) now_ = next;
  }
  wake_due();
  return true;
}

std::optional<Instant> ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

void ManualClock::wake_due() {
  std::vector<std::shared_ptr<detail::Waker>> due;
  {
    std::lock_guard lock(mutex_);
    while (!timers_.empty() && timers_.begin()->first.first <= now_) {
      deadlines_.erase(timers_.begin()->first.second);
      due.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
  }
  for (auto& waker : due) waker->wake();
}

}  // namespace ow::rt
