#include "daemon/tool_flow/run_loop.hpp"

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/try.hpp"
#include "proc/child.hpp"
#include "proc/process_group.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "tool_flow/protocol/codec.hpp"

extern char** environ;

namespace ow::daemon::tool_flow {

namespace pr = ow::tool_flow::protocol;

namespace {

using Error = RuntimeError;
using K = RuntimeError::Kind;

std::unexpected<Error> fail(K kind, std::string message = {}) { return std::unexpected(Error::of(kind, std::move(message))); }

// The two pipe ends of one worker, the bytes read past the last frame, and the read buffer
// (held here, not in each read's coroutine frame).
struct Pipes {
  proc::PipeWriter in;
  proc::PipeReader out;
  std::string pending;
  std::vector<char> buffer = std::vector<char>(65536);
};

std::string_view event_kind_name(const pr::WorkerEvent& event) {
  static constexpr std::string_view kNames[] = {"no kind",     "output event", "host call event", "system call event",
                                                "name query event", "pending calls event", "finished event",
                                                "error event", "type check event", "state dump event", "ack event",
                                                "fatal event", "shutdown event"};
  const std::size_t index = event.kind.index();
  return index < std::size(kNames) ? kNames[index] : "unknown event";
}

// By value: the request lives in the frame, never in the caller's awaited expression.
rt::Task<std::expected<void, Error>> write_request(Pipes& pipes, pr::WorkerRequest request) {
  const std::string payload = pr::encode_request(request);
  if (payload.size() > kRunFrameLimit) co_return fail(K::protocol, "request frame exceeds maximum");
  std::string frame(4, '\0');
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  frame += payload;
  rt::Task<std::expected<void, std::error_code>> writing = pipes.in.write_all(frame);
  auto written = co_await std::move(writing);
  if (!written) co_return fail(K::worker_failed, written.error().message());
  co_return std::expected<void, Error>();
}

rt::Task<std::expected<void, Error>> fill(Pipes& pipes, std::size_t bytes) {
  while (pipes.pending.size() < bytes) {
    rt::Task<std::expected<std::size_t, std::error_code>> reading = pipes.out.read_some(std::span<char>(pipes.buffer));
    auto read = co_await std::move(reading);
    if (!read) co_return fail(K::worker_exited, read.error().message());
    if (*read == 0) co_return fail(K::worker_exited, "the worker closed its output");
    pipes.pending.append(pipes.buffer.data(), *read);
  }
  co_return std::expected<void, Error>();
}

rt::Task<std::expected<pr::WorkerEvent, Error>> read_event(Pipes& pipes) {
  rt::Task<std::expected<void, Error>> header_read = fill(pipes, 4);
  OW_CO_TRY(std::ignore, co_await std::move(header_read));
  std::uint64_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(pipes.pending[i]);
  if (length > kRunFrameLimit) co_return fail(K::protocol, "worker frame exceeds maximum");
  rt::Task<std::expected<void, Error>> body_read = fill(pipes, 4 + length);
  OW_CO_TRY(std::ignore, co_await std::move(body_read));
  auto event = pr::decode_event(std::string_view(pipes.pending).substr(4, length));
  pipes.pending.erase(0, 4 + length);
  if (!event) co_return fail(K::protocol, event.error().text.empty() ? "frame exceeds decode budget" : event.error().text);
  co_return std::move(*event);
}

rt::Task<std::expected<RunOutput, Error>> drive_worker(std::shared_ptr<Pipes> pipes, RunRequest request, Host host) {
  rt::Task<std::expected<void, Error>> setup = write_request(*pipes, pr::WorkerRequest{configure_request(request.limits)});
  OW_CO_TRY(std::ignore, co_await std::move(setup));
  rt::Task<std::expected<pr::WorkerEvent, Error>> ack_read = read_event(*pipes);
  OW_CO_TRY(auto ack, co_await std::move(ack_read));
  if (auto* fatal = std::get_if<pr::FatalEvent>(&ack.kind)) co_return fail(K::worker_failed, fatal->message);
  if (!std::holds_alternative<pr::AckEvent>(ack.kind))
    co_return fail(K::protocol, fmt::format("expected worker acknowledgement, got {}", event_kind_name(ack)));

  pr::RunScriptRequest run;
  run.code = request.code;
  run.skip_type_check = true;
  for (const Binding& binding : request.bindings)
    run.inputs.push_back(pr::NamedInput{binding.name, pr::ScriptValue::function_ref(binding.id)});
  rt::Task<std::expected<void, Error>> sending = write_request(*pipes, pr::WorkerRequest{std::move(run)});
  OW_CO_TRY(std::ignore, co_await std::move(sending));

  std::string printed;
  std::uint64_t calls = 0;
  for (;;) {
    rt::Task<std::expected<pr::WorkerEvent, Error>> event_read = read_event(*pipes);
    OW_CO_TRY(auto event, co_await std::move(event_read));
    auto& kind = event.kind;
    if (std::holds_alternative<std::monostate>(kind)) co_return fail(K::protocol, "worker event has no kind");
    if (auto* output = std::get_if<pr::OutputEvent>(&kind)) {
      if (printed.size() + output->text.size() > kPrintCapBytes)
        co_return fail(K::worker_failed, "print output exceeded the 1 MiB cap");
      printed += output->text;
      continue;
    }
    if (auto* call = std::get_if<pr::HostCallEvent>(&kind)) {
      if (calls < std::numeric_limits<std::uint64_t>::max()) ++calls;
      if (calls > request.limits.max_calls) {
        Error error = Error::of(K::call_budget_exceeded);
        error.count = calls;
        error.limit = request.limits.max_calls;
        co_return std::unexpected(std::move(error));
      }
      OW_CO_TRY(auto decoded, decode_host_call(*call));
      rt::Task<HostResponse> answering = host(std::move(decoded));
      HostResponse response = co_await std::move(answering);
      OW_CO_TRY(auto reply, encode_host_response(response, call->call_id));
      rt::Task<std::expected<void, Error>> sending = write_request(*pipes, pr::WorkerRequest{std::move(reply)});
      OW_CO_TRY(std::ignore, co_await std::move(sending));
      continue;
    }
    if (auto* system = std::get_if<pr::SystemCallEvent>(&kind)) {
      pr::CallReply reply{system->call_id, pr::CallOutcome{pr::NotHandled{}}};
      rt::Task<std::expected<void, Error>> sending = write_request(*pipes, pr::WorkerRequest{std::move(reply)});
      OW_CO_TRY(std::ignore, co_await std::move(sending));
      continue;
    }
    if (auto* query = std::get_if<pr::NameQueryEvent>(&kind)) {
      pr::NameReply reply;
      for (const Binding& binding : request.bindings)
        if (binding.name == query->name) {
          reply.value = pr::ScriptValue::function_ref(binding.id);
          break;
        }
      rt::Task<std::expected<void, Error>> sending = write_request(*pipes, pr::WorkerRequest{std::move(reply)});
      OW_CO_TRY(std::ignore, co_await std::move(sending));
      continue;
    }
    if (auto* pending = std::get_if<pr::PendingCallsEvent>(&kind)) {
      pr::FuturesReply reply;
      for (std::uint32_t id : pending->call_ids)
        reply.results.push_back(pr::PendingCallOutcome{id, pr::CallOutcome{std::string("future resolution is unavailable")}});
      rt::Task<std::expected<void, Error>> sending = write_request(*pipes, pr::WorkerRequest{std::move(reply)});
      OW_CO_TRY(std::ignore, co_await std::move(sending));
      continue;
    }
    if (auto* finished = std::get_if<pr::FinishedEvent>(&kind)) {
      if (!finished->value) co_return fail(K::protocol, "complete event has no value");
      auto value = value_to_json(*finished->value);
      if (!value) co_return fail(K::strict_json, value.error());
      RunOutput out;
      out.value = std::move(*value);
      out.stats = FlowStats{calls, printed.size(), event.total_execution_micros};
      out.printed = std::move(printed);
      out.max_duration_micros = event.max_duration_micros;
      co_return out;
    }
    if (auto* raised = std::get_if<pr::ErrorEvent>(&kind)) {
      if (!raised->exception) co_return fail(K::protocol, "error event has no exception");
      Error error = Error::of(K::script_raised, raised->exception->exc_type);
      error.detail = raised->exception->message.value_or("");
      co_return std::unexpected(std::move(error));
    }
    if (auto* fatal = std::get_if<pr::FatalEvent>(&kind)) co_return fail(K::worker_failed, fatal->message);
    co_return fail(K::protocol, fmt::format("unexpected worker event: {}", event_kind_name(event)));
  }
}

std::vector<std::string> worker_environment() {
  std::vector<std::string> env;
  const std::string marker = std::string(kWorkerEnvironment) + "=";
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with(marker)) continue;
    env.emplace_back(text);
  }
  env.push_back(marker + "1");
  return env;
}

// The worker's exit when it has ended, none while it runs (or when its state cannot be read).
std::optional<proc::ExitStatus> exited(proc::Child& child) {
  auto polled = child.try_wait();
  if (!polled) return std::nullopt;
  return *polled;
}

bool memory_limit(const std::optional<proc::ExitStatus>& status) {
  return status && worker_exit_code_is_memory_limit(status->code);
}

}  // namespace

rt::Task<std::expected<RunOutput, RuntimeError>> run_flow(RunRequest request, Host host,
                                                          std::optional<WorkerCommand> command) {
  if (auto invalid = request.validate()) co_return std::unexpected(std::move(*invalid));

  proc::SpawnOptions options;
  if (command) {
    options.program = command->program;
    options.args = command->args;
  } else {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) co_return fail(K::worker_failed, ec.message());
    options.program = exe.string();
  }
  options.environment = worker_environment();
  options.stdin_mode = proc::Stdio::pipe;
  options.stdout_mode = proc::Stdio::pipe;
  options.stderr_mode = proc::Stdio::inherit;
  options.own_process_group = true;
  auto spawned = proc::spawn(options);
  if (!spawned) co_return fail(K::worker_failed, spawned.error().error.display());
  proc::Child child = std::move(*spawned);
  // On every way out that did not reap the worker (an error below, a cancelled or dropped call),
  // its whole group is killed; the child itself is reaped by the process layer later.
  proc::ProcessGroupGuard guard(child.id());

  auto in = child.take_stdin();
  if (!in) co_return fail(K::worker_failed, "worker stdin unavailable");
  auto out = child.take_stdout();
  if (!out) co_return fail(K::worker_failed, "worker stdout unavailable");
  auto pipes = std::make_shared<Pipes>(Pipes{std::move(*in), std::move(*out), {}, std::vector<char>(65536)});

  const auto deadline = request.limits.deadline;
  auto driving = rt::spawn(drive_worker(pipes, std::move(request), std::move(host)), "tool_flow worker run");
  rt::AbortOnDrop abort_driving(driving.abort_handle());

  std::expected<RunOutput, Error> result = fail(K::deadline_expired);
  std::optional<rt::JoinResult<std::expected<RunOutput, Error>>> joined;
  if (deadline) {
    auto first = co_await rt::select_biased(driving.on_join(), rt::on_deadline(*deadline));
    if (first.index() == 0) {
      joined = std::move(std::get<0>(first));
    } else {
      driving.abort();
      (void)co_await driving.join();
    }
  } else {
    joined = co_await driving.join();
  }
  if (joined) {
    if (*joined) {
      result = std::move(**joined);
    } else {
      result = fail(K::worker_failed, joined->error().kind == rt::JoinError::Kind::panicked
                                          ? "the run task failed: " + joined->error().message
                                          : std::string("the run task was cancelled"));
    }
  }

  if (result) {
    pipes->in.close();
    (void)co_await child.wait();
    guard.disarm();
    co_return result;
  }
  std::optional<proc::ExitStatus> status = exited(child);
  if (result.error().kind == K::worker_exited) {
    for (int i = 0; i < 200 && !status; ++i) {
      co_await rt::sleep(std::chrono::milliseconds(10));
      status = exited(child);
    }
  }
  if (memory_limit(status)) result = fail(K::worker_failed, std::string(memory_limit_error()));
  if (!status) (void)child.signal_group(SIGKILL);
  (void)co_await child.wait();
  guard.disarm();
  co_return result;
}

}  // namespace ow::daemon::tool_flow
