// Single-flight: concurrent calls for the same key share one run and its result. The run is a
// task of its own on the current runtime, so a caller that stops waiting (even the first) does
// not stop it; an exception from the run reaches every caller of that run. The next call after a
// run finished starts a new one.
#pragma once

#include "rt/task.hpp"

#include <exception>
#include <map>
#include <mutex>

namespace ow::rt {

template <class K, class V>
class SingleFlight {
 public:
  SingleFlight() : core_(std::make_shared<Core>()) {}

  // make() -> Task<V>, called only when no run for `key` is in flight.
  template <class F>
  Task<V> run(K key, F make) {
    return run_impl(core_, std::move(key), start(key, std::move(make)));
  }

  std::size_t in_flight() const {
    std::lock_guard lock(core_->mutex);
    return core_->flights.size();
  }

 private:
  struct Flight {
    std::mutex mutex;
    std::optional<V> value;
    std::exception_ptr error;
    bool done = false;
    detail::WakerList wakers;
  };
  struct Core {
    mutable std::mutex mutex;
    std::map<K, std::shared_ptr<Flight>> flights;
  };
  struct Branch {
    using Output = bool;
    Flight* flight;
    std::optional<bool> poll() {
      std::lock_guard lock(flight->mutex);
      if (!flight->done) return std::nullopt;
      return true;
    }
    void arm(const std::shared_ptr<detail::Waker>& w) {
      std::lock_guard lock(flight->mutex);
      flight->wakers.add(w);
    }
    void disarm(const std::shared_ptr<detail::Waker>& w) {
      std::lock_guard lock(flight->mutex);
      flight->wakers.remove(w);
    }
  };

  template <class F>
  std::shared_ptr<Flight> start(const K& key, F make) {
    std::lock_guard lock(core_->mutex);
    auto it = core_->flights.find(key);
    if (it != core_->flights.end()) return it->second;
    auto flight = std::make_shared<Flight>();
    core_->flights.emplace(key, flight);
    spawn(fly(core_, key, flight, make()), "single-flight");
    return flight;
  }

  static Task<void> fly(std::shared_ptr<Core> core, K key, std::shared_ptr<Flight> flight, Task<V> work) {
    std::optional<V> value;
    std::exception_ptr error;
    try {
      value.emplace(co_await std::move(work));
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(core->mutex);
      auto it = core->flights.find(key);
      if (it != core->flights.end() && it->second == flight) core->flights.erase(it);
    }
    std::lock_guard lock(flight->mutex);
    flight->value = std::move(value);
    flight->error = error;
    flight->done = true;
    flight->wakers.wake_all();
  }

  static Task<V> run_impl(std::shared_ptr<Core>, K, std::shared_ptr<Flight> flight) {
    co_await detail::wait_for(Branch{flight.get()});
    if (flight->error) std::rethrow_exception(flight->error);
    co_return *flight->value;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace ow::rt
