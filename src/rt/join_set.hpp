// A set of tasks whose outcomes are collected in the order the tasks finish (completed,
// cancelled or panicked alike). Destroying the set aborts the tasks still running.
#pragma once

#include "rt/task.hpp"

#include <deque>
#include <map>
#include <mutex>

namespace ow::rt {

template <class T>
class JoinSet {
 public:
  JoinSet() : core_(std::make_shared<Core>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  AbortHandle spawn(Runtime& runtime, Task<T> task, std::string name = {}) {
    return add(rt::spawn(runtime, std::move(task), std::move(name)));
  }
  AbortHandle spawn(Task<T> task, std::string name = {}) {
    return add(rt::spawn(std::move(task), std::move(name)));
  }

  // The next outcome; nullopt when the set is empty.
  Task<std::optional<JoinResult<T>>> join_next() { return detail::wait_for(Branch{core_.get()}); }
  std::optional<JoinResult<T>> try_join_next() {
    std::lock_guard lock(core_->mutex);
    if (core_->done.empty()) return std::nullopt;
    auto result = std::move(core_->done.front());
    core_->done.pop_front();
    return result;
  }

  void abort_all() {
    std::map<TaskId, AbortHandle> running;
    {
      std::lock_guard lock(core_->mutex);
      running = core_->running;
    }
    for (auto& [id, handle] : running) handle.abort();
  }

  // Tasks running plus outcomes not yet collected.
  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->running.size() + core_->done.size();
  }
  bool empty() const { return size() == 0; }

 private:
  struct Core {
    mutable std::mutex mutex;
    std::map<TaskId, AbortHandle> running;
    std::deque<JoinResult<T>> done;
    detail::WakerList wakers;
  };

 public:
  struct Branch {
    using Output = std::optional<JoinResult<T>>;
    Core* core;
    std::optional<Output> poll() {
      std::lock_guard lock(core->mutex);
      if (!core->done.empty()) {
        Output out(std::move(core->done.front()));
        core->done.pop_front();
        return out;
      }
      if (core->running.empty()) return Output();
      return std::nullopt;
    }
    void arm(const std::shared_ptr<detail::Waker>& w) {
      std::lock_guard lock(core->mutex);
      core->wakers.add(w);
    }
    void disarm(const std::shared_ptr<detail::Waker>& w) {
      std::lock_guard lock(core->mutex);
      core->wakers.remove(w);
    }
  };
  Branch on_join_next() { return Branch{core_.get()}; }

 private:
  AbortHandle add(JoinHandle<T> handle) {
    auto state = handle.state();
    auto abort = handle.abort_handle();
    {
      std::lock_guard lock(core_->mutex);
      core_->running.emplace(state->id(), abort);
    }
    std::weak_ptr<Core> weak = core_;
    state->set_on_finish([weak, state] {
      auto result = state->take();
      auto core = weak.lock();
      if (!core || !result) return;
      std::lock_guard lock(core->mutex);
      core->running.erase(state->id());
      core->done.push_back(std::move(*result));
      core->wakers.wake_all();
    });
    return abort;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace ow::rt
