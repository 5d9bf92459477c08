#include "rt/clock.hpp"

#include "rt/thread.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace ow::rt {
namespace {

// Real time; one thread blocks on a timerfd until the earliest timer and wakes its waker. The
// thread that adds an earlier timer re-arms the timerfd itself, so the timer thread is woken only
// at a deadline, not also at every arming (a periodic tick would otherwise cost it two wake-ups).
class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  UtcTime utc_now() const override { return std::chrono::system_clock::now(); }

  std::uint64_t add_timer(Instant deadline, std::shared_ptr<detail::Waker> waker) override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) start();
    std::uint64_t id = next_id_++;
    bool earliest = timers_.empty() || deadline < timers_.begin()->first.first;
    timers_.emplace(std::make_pair(deadline, id), std::move(waker));
    deadlines_.emplace(id, deadline);
    if (earliest) arm(deadline);
    return id;
  }

  // A cancelled earliest timer leaves the timerfd armed: the thread wakes once, finds nothing
  // due and re-arms for the next one.
  void cancel_timer(std::uint64_t id) override {
    std::lock_guard lock(mutex_);
    auto it = deadlines_.find(id);
    if (it == deadlines_.end()) return;
    timers_.erase(std::make_pair(it->second, id));
    deadlines_.erase(it);
  }

 private:
  // Under mutex_. Throws std::system_error like a thread that cannot be created.
  void start() {
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    try {
      Thread("ow-timer", [this, fd] { run(fd); }, 256u << 10).detach();
    } catch (...) {
      ::close(fd);
      throw;
    }
    fd_ = fd;
  }

  // Under mutex_. steady_clock is CLOCK_MONOTONIC; a deadline at or before its epoch is due now
  // (an all-zero value would disarm the timerfd instead).
  void arm(Instant deadline) {
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    itimerspec spec{};
    if (ns <= 0) {
      spec.it_value.tv_nsec = 1;
    } else {
      spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  void run(int fd) {
    std::vector<std::shared_ptr<detail::Waker>> due;
    for (;;) {
      std::uint64_t expirations = 0;
      // Only a signal can fail a read of a blocking timerfd; looking at the timers then is harmless.
      if (::read(fd, &expirations, sizeof expirations) < 0) expirations = 0;
      {
        std::lock_guard lock(mutex_);
        auto now = std::chrono::steady_clock::now();
        while (!timers_.empty() && timers_.begin()->first.first <= now) {
          deadlines_.erase(timers_.begin()->first.second);
          due.push_back(std::move(timers_.begin()->second));
          timers_.erase(timers_.begin());
        }
        if (!timers_.empty()) arm(timers_.begin()->first.first);
      }
      for (auto& waker : due) waker->wake();
      due.clear();
    }
  }

  std::mutex mutex_;
  int fd_ = -1;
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
