// The tool-flow worker from its host's side: starting one (spawn to AckEvent), and one host
// call's round trip through the frames with an immediate answer; and the counting allocator's
// cost per malloc/free pair against the system allocator's.
//
// Whether a process counts is fixed at its first allocation, so the counting-on figure needs
// this binary started as a worker:
//   build/bench/ow_tool_flow_worker_bench
//   OSTRAWIND_TOOL_FLOW_WORKER=1 build/bench/ow_tool_flow_worker_bench --benchmark_filter=Allocator
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool_flow/counting_allocator/counting_allocator.hpp"
#include "tool_flow/protocol/codec.hpp"
#include "tool_flow/protocol/framing.hpp"

extern char** environ;

namespace {

namespace pr = ow::tool_flow::protocol;
namespace ca = ow::tool_flow::counting_allocator;

class WorkerProcess {
 public:
  WorkerProcess() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env{"OSTRAWIND_TOOL_FLOW_WORKER=1"};
    for (char** e = environ; *e; ++e)
      if (!std::string(*e).starts_with("OSTRAWIND_TOOL_FLOW_WORKER=")) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = OW_BINARY;
    char* argv[] = {binary.data(), nullptr};
    if (::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~WorkerProcess() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  void send(const pr::WorkerRequest& request) {
    if (!pr::write_frame(to_, pr::encode_request(request), pr::kWorkerFrameLimit)) throw std::runtime_error("write");
  }
  pr::WorkerEvent receive() {
    auto frame = pr::read_frame(from_, pr::kWorkerFrameLimit);
    if (!frame || !*frame) throw std::runtime_error("worker ended");
    auto event = pr::decode_event(**frame);
    if (!event) throw std::runtime_error("decode");
    return std::move(*event);
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
};

pr::WorkerRequest setup_request() {
  pr::SetupRequest setup;
  setup.script_name = "tool_flow.py";
  setup.interpreter_version = "0.0.21";
  setup.protocol_version = 1;
  setup.limits = pr::WorkerLimits{1200000000, 67108864, std::nullopt, 100};
  return pr::WorkerRequest{std::move(setup)};
}

void BM_WorkerSpawnToAck(benchmark::State& state) {
  for (auto _ : state) {
    WorkerProcess worker;
    worker.send(setup_request());
    auto ack = worker.receive();
    if (!std::holds_alternative<pr::AckEvent>(ack.kind)) state.SkipWithError("no AckEvent");
  }
}
BENCHMARK(BM_WorkerSpawnToAck)->Unit(benchmark::kMillisecond);

void BM_WorkerHostCallRoundTrip(benchmark::State& state) {
  WorkerProcess worker;
  worker.send(setup_request());
  (void)worker.receive();
  pr::RunScriptRequest run;
  run.code = "while True:\n    f(1)\n";
  run.inputs.push_back(pr::NamedInput{"f", pr::ScriptValue::function_ref("tool.f")});
  run.skip_type_check = true;
  worker.send(pr::WorkerRequest{std::move(run)});
  auto event = worker.receive();
  for (auto _ : state) {
    const auto* call = std::get_if<pr::HostCallEvent>(&event.kind);
    if (!call) {
      state.SkipWithError("no HostCallEvent");
      break;
    }
    worker.send(pr::WorkerRequest{pr::CallReply{call->call_id, pr::CallOutcome{pr::ScriptValue::of_int(1)}}});
    event = worker.receive();
  }
}
BENCHMARK(BM_WorkerHostCallRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_AllocatorPlainMalloc(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(64);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_AllocatorPlainMalloc);

// The shape of an operator new without the allocator's test: two out-of-line calls around
// malloc and free, the same null check. The difference to the next figure is the test itself.
[[gnu::noinline]] void* wrapped_new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
[[gnu::noinline]] void wrapped_delete(void* p) noexcept { std::free(p); }

void BM_AllocatorWrappedMalloc(benchmark::State& state) {
  for (auto _ : state) {
    void* p = wrapped_new(64);
    benchmark::DoNotOptimize(p);
    wrapped_delete(p);
  }
}
BENCHMARK(BM_AllocatorWrappedMalloc);

// Through the replaced global operators: counting off outside a worker, on inside one.
void BM_AllocatorOperatorNew(benchmark::State& state) {
  if (ca::is_worker_process()) ca::switch_on();
  state.SetLabel(ca::is_worker_process() ? "counting on" : "counting off");
  for (auto _ : state) {
    void* p = ::operator new(64);
    benchmark::DoNotOptimize(p);
    ::operator delete(p, 64);
  }
}
BENCHMARK(BM_AllocatorOperatorNew);

}  // namespace
