#include "rt/runtime.hpp"

#include "rt/blocking.hpp"
#include "rt/runtime_impl.hpp"
#include "rt/runtime_workers.hpp"
#include "rt/signal.hpp"

#include <boost/system/system_error.hpp>

#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace ow::rt {
namespace {

thread_local Runtime* t_current_runtime = nullptr;

class CurrentRuntimeScope {
 public:
  explicit CurrentRuntimeScope(Runtime* runtime) : saved_(t_current_runtime) {
    t_current_runtime = runtime;
  }
  ~CurrentRuntimeScope() { t_current_runtime = saved_; }
  CurrentRuntimeScope(const CurrentRuntimeScope&) = delete;
  CurrentRuntimeScope& operator=(const CurrentRuntimeScope&) = delete;

 private:
  Runtime* saved_;
};

// The multi-thread runtimes alive, for worker_threads(), which reaches a runtime from outside
// its own threads; a runtime leaves before its Impl goes.
// Never destroyed: a runtime on a thread of its own (the sync actor's) can still end after
// main has returned and the static destructors have run.
struct RuntimeRegistry {
  std::mutex mutex;
  std::unordered_map<const Runtime*, std::shared_ptr<detail::WorkerIds>> runtimes;
};
RuntimeRegistry& registry_of_runtimes() {
  static RuntimeRegistry* registry = new RuntimeRegistry;
  return *registry;
}

int concurrency_hint(const RuntimeOptions& options) {
  if (options.flavor == RuntimeFlavor::current_thread) return 1;
  return static_cast<int>(options.worker_threads);
}

}  // namespace

Runtime::Impl::Impl(RuntimeOptions opts)
    : options(std::move(opts)),
      clock(options.clock ? options.clock : system_clock()),
      context(concurrency_hint(options)) {
  work.emplace(context.get_executor());
}

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  ignore_sigpipe();
  if (impl_->options.flavor == RuntimeFlavor::current_thread) return;
  std::size_t count = impl_->options.worker_threads == 0 ? 1 : impl_->options.worker_threads;
  impl_->worker_ids->ids.resize(count);
  {
    std::lock_guard lock(registry_of_runtimes().mutex);
    registry_of_runtimes().runtimes[this] = impl_->worker_ids;
  }
  try {
    for (std::size_t i = 0; i < count; ++i) {
      impl_->workers.emplace_back(
          impl_->options.thread_name,
          [this, i] {
            {
              std::lock_guard lock(impl_->worker_ids->mutex);
              impl_->worker_ids->ids[i] = std::this_thread::get_id();
            }
            CurrentRuntimeScope scope(this);
            impl_->context.run();
          },
          impl_->options.thread_stack_size);
    }
  } catch (...) {
    // A worker that could not be started (a process limit): the destructor does not run for a
    // constructor that throws, and the workers already running would keep the context alive,
    // so joining them on the way out would wait forever.
    {
      std::lock_guard lock(registry_of_runtimes().mutex);
      registry_of_runtimes().runtimes.erase(this);
    }
    shutdown();
    throw;
  }
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(registry_of_runtimes().mutex);
    registry_of_runtimes().runtimes.erase(this);
  }
  shutdown();
  detail::destroy_parked(*impl_->parked);
}

void Runtime::shutdown() {
  impl_->work.reset();
  impl_->context.stop();
  for (auto& worker : impl_->workers) worker.join();
  impl_->workers.clear();
}

RuntimeFlavor Runtime::flavor() const { return impl_->options.flavor; }
Clock& Runtime::clock() const { return *impl_->clock; }
const std::shared_ptr<Clock>& Runtime::clock_ptr() const { return impl_->clock; }
boost::asio::io_context& Runtime::io_context() { return impl_->context; }

RuntimeMetrics Runtime::metrics() const {
  auto blocking = blocking_pool_metrics();
  return RuntimeMetrics{impl_->workers.size(),
                        impl_->alive_tasks.load(std::memory_order_relaxed),
                        impl_->spawned_tasks.load(std::memory_order_relaxed),
                        blocking.threads,
                        blocking.idle_threads,
                        blocking.queue_depth};
}

Runtime* Runtime::current() { return t_current_runtime; }

std::optional<RuntimeMetrics> live_metrics(const Runtime* runtime) {
  // The registry lock keeps the runtime from being destroyed meanwhile.
  std::lock_guard registry(registry_of_runtimes().mutex);
  if (!registry_of_runtimes().runtimes.contains(runtime)) return std::nullopt;
  return runtime->metrics();
}

std::vector<WorkerThread> worker_threads(const Runtime* runtime) {
  std::vector<WorkerThread> out;
  std::shared_ptr<detail::WorkerIds> known;
  {
    std::lock_guard registry(registry_of_runtimes().mutex);
    auto found = registry_of_runtimes().runtimes.find(runtime);
    if (found == registry_of_runtimes().runtimes.end()) return out;
    known = found->second;
  }
  std::lock_guard lock(known->mutex);
  const auto& ids = known->ids;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    WorkerThread w{i, std::nullopt};
    if (ids[i]) {
      std::ostringstream text;
      text << *ids[i];
      w.thread_id = text.str();
    }
    out.push_back(std::move(w));
  }
  return out;
}

void Runtime::drive_until(const detail::JoinStateBase& state) {
  if (impl_->options.flavor == RuntimeFlavor::multi_thread) {
    if (t_current_runtime == this) throw std::logic_error("block_on called from inside its runtime");
    state.wait_blocking();
    return;
  }
  CurrentRuntimeScope scope(this);
  auto& context = impl_->context;
  auto* manual = impl_->options.auto_advance ? dynamic_cast<ManualClock*>(impl_->clock.get()) : nullptr;
  while (!state.is_finished()) {
    if (!manual) {
      context.run_one();
      continue;
    }
    if (context.poll_one() > 0) continue;
    // Time may only jump when nothing here can make progress without it.
    if (blocking_pool_metrics().in_flight > 0) {
      context.run_one_for(std::chrono::milliseconds(1));
      continue;
    }
    // A job that ended since the poll above queued its wake-up before it left the pool's count:
    // run that first, or the clock jumps past timers the woken task was about to beat.
    if (context.poll_one() > 0) continue;
    if (manual->advance_to_next_timer()) continue;
    context.run_one_for(std::chrono::milliseconds(10));
  }
}

void Runtime::rethrow(const JoinError& error) {
  if (error.payload) std::rethrow_exception(error.payload);
  throw_cancelled();
}

std::shared_ptr<detail::ParkedSet> detail::current_parked_set() {
  if (!t_current_runtime) return nullptr;
  return t_current_runtime->impl_->parked;
}

bool check_multi_thread_runtime() {
  Runtime* runtime = Runtime::current();
  return runtime == nullptr || runtime->flavor() == RuntimeFlavor::multi_thread;
}

Clock& current_clock() {
  if (Runtime* runtime = Runtime::current()) return runtime->clock();
  static std::shared_ptr<Clock> fallback = system_clock();
  return *fallback;
}

TestRuntime::TestRuntime()
    : clock_(std::make_shared<ManualClock>()),
      runtime_(RuntimeOptions{RuntimeFlavor::current_thread, 1, "ow-test", kDefaultStackSize, clock_,
                              true}) {}

}  // namespace ow::rt
