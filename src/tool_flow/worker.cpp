// The tool-flow worker: one flow, driven by framed requests on standard input, answered by
// framed events on standard output. Single-threaded and blocking: while the script waits on
// its host, the host call itself reads the following requests (the nested loop of
// `await_reply`), answering the ones that do not resume it exactly as the idle loop would.
#include "tool_flow/worker.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tool_flow/convert.hpp"
#include "tool_flow/counting_allocator/counting_allocator.hpp"
#include "tool_flow/interp/exceptions.hpp"
#include "tool_flow/interp/interpreter.hpp"
#include "tool_flow/protocol/codec.hpp"
#include "tool_flow/protocol/framing.hpp"

namespace ow::tool_flow {
namespace {

namespace pr = protocol;
using interp::Result;
using interp::Value;

constexpr std::size_t kPrintCap = 1048576;
constexpr std::uint32_t kProtocolVersion = 1;

// Why the main loop stops: at the end of input (status 0), or with the display text of the
// run error that the FatalEvent carries (status 1).
struct Stop {
  bool clean = false;
  std::string error;
};

Stop protocol_error(std::string text) { return Stop{false, "tool flow worker protocol error: " + std::move(text)}; }

enum class Slot : std::uint8_t { idle, host_call, system_call, name_lookup };

pr::SystemOperation operation_of(const interp::SystemCall& call) {
  switch (call.op) {
    case interp::SystemCall::Op::open: return pr::OpenFileOperation{call.path, call.mode};
    case interp::SystemCall::Op::wall_clock: return pr::WallClockOperation{};
    case interp::SystemCall::Op::monotonic_clock: return pr::MonotonicClockOperation{};
    case interp::SystemCall::Op::sleep: return pr::SleepOperation{call.seconds};
  }
  return std::monostate{};
}

class Worker final : public interp::Host {
 public:
  int run() {
    for (;;) {
      auto request = read_request();
      if (!request) return finish(std::move(request.error()));
      if (!*request) return 0;
      if (auto stop = serve_idle(std::move(**request))) return finish(std::move(*stop));
    }
  }

  // ---- interp::Host: each suspends on the host until its reply comes

  Result<Value> call(interp::HostCall call) override {
    pr::HostCallEvent event;
    event.function_name = std::move(call.function_name);
    for (const auto& arg : call.args) event.args.push_back(to_script_value(arg));
    for (const auto& [name, value] : call.kwargs)
      event.kwargs.push_back({pr::ScriptValue::of_str(name), to_script_value(value)});
    event.call_id = next_call_id_++;
    event.method_call = call.method_call;
    std::uint32_t id = event.call_id;
    OW_TRY(suspend(pr::WorkerEvent{std::move(event)}, Slot::host_call, id));
    auto outcome = OW_TRY(await_reply());
    if (!outcome) return stop_with(protocol_error("NotHandled is valid only for OS calls"));
    return std::move(*outcome);
  }

  Result<std::optional<Value>> system(interp::SystemCall call) override {
    pr::SystemCallEvent event;
    event.call_id = next_call_id_++;
    event.operation = operation_of(call);
    std::uint32_t id = event.call_id;
    OW_TRY(suspend(pr::WorkerEvent{std::move(event)}, Slot::system_call, id));
    return await_reply();
  }

  Result<std::optional<Value>> lookup(std::string_view name) override {
    OW_TRY(suspend(pr::WorkerEvent{pr::NameQueryEvent{std::string(name)}}, Slot::name_lookup, 0));
    return await_reply();
  }

 private:
  // ---- frames

  std::expected<std::optional<pr::WorkerRequest>, Stop> read_request() {
    auto frame = pr::read_frame(STDIN_FILENO, pr::kWorkerFrameLimit);
    if (!frame) return std::unexpected(protocol_error(frame.error().display()));
    if (!*frame) return std::optional<pr::WorkerRequest>();
    auto request = pr::decode_request(**frame);
    if (!request) {
      pr::FrameError error{request.error().kind == pr::CodecError::Kind::over_budget ? pr::FrameError::Kind::over_budget
                                                                                     : pr::FrameError::Kind::decode};
      error.text = request.error().text;
      return std::unexpected(protocol_error(error.display()));
    }
    return std::optional<pr::WorkerRequest>(std::move(*request));
  }

  std::optional<Stop> write_event(const pr::WorkerEvent& event) {
    auto written = pr::write_frame(STDOUT_FILENO, pr::encode_event(event), pr::kWorkerFrameLimit);
    if (!written) return protocol_error(written.error().display());
    return std::nullopt;
  }

  std::optional<Stop> send_error_event(std::string message) {
    return write_event(pr::WorkerEvent{pr::ErrorEvent{pr::ScriptException{"RuntimeError", std::move(message)}}});
  }

  int finish(Stop stop) {
    if (stop.clean) return 0;
    // A failure to write this last event is ignored: the exit status still tells.
    (void)write_event(pr::WorkerEvent{pr::FatalEvent{"tool-flow worker failed: " + stop.error}});
    return 1;
  }

  std::optional<Stop> flush_output() {
    if (!out_) return std::nullopt;
    const std::string& text = out_->text();
    if (text.size() > kPrintCap) return Stop{false, "tool flow worker failed: print output exceeded the 1 MiB cap"};
    if (flushed_ > text.size() || (flushed_ < text.size() && (static_cast<unsigned char>(text[flushed_]) & 0xC0) == 0x80))
      return protocol_error("print buffer moved backwards");
    if (flushed_ == text.size()) return std::nullopt;
    auto stop = write_event(pr::WorkerEvent{pr::OutputEvent{1, text.substr(flushed_)}});
    flushed_ = text.size();
    return stop;
  }

  // ---- the idle state

  // A stop ends the main loop; none keeps serving.
  std::optional<Stop> serve_idle(pr::WorkerRequest request) {
    switch (request.kind.index()) {
      case 0: return send_error_event("request has no kind");
      case 1: return setup(std::get<pr::SetupRequest>(request.kind));
      case 3: return run_script(std::move(std::get<pr::RunScriptRequest>(request.kind)));
      case 4: return send_error_event("ResumeCall without a suspended call");
      case 5: return send_error_event("ResumeNameLookup without a suspended lookup");
      default: return serve_any(request);
    }
  }

  // The answers that are the same in every state.
  std::optional<Stop> serve_any(const pr::WorkerRequest& request) {
    switch (request.kind.index()) {
      case 0: return send_error_event("request has no kind");
      case 1:
        if (configured_) return send_error_event("Configure may only be sent once");
        return std::nullopt;
      case 3: return send_error_event("Feed requires a configured idle worker");
      case 6: return send_error_event("future resolution is unavailable in one-shot flows");
      case 10: return write_event(pr::WorkerEvent{pr::AckEvent{}});
      default: return send_error_event("request is not supported by one-shot flows");
    }
  }

  std::optional<Stop> setup(const pr::SetupRequest& request) {
    if (configured_) return send_error_event("Configure may only be sent once");
    if (request.protocol_version != kProtocolVersion) {
      (void)write_event(pr::WorkerEvent{pr::FatalEvent{fmt::format("unsupported protocol version {}", request.protocol_version)}});
      return Stop{true, {}};
    }
    limits_ = interp::TrackerLimits{};
    if (request.limits) {
      const auto& l = *request.limits;
      if (l.max_duration_micros) {
        max_duration_micros_ = *l.max_duration_micros;
        // Seconds and nanoseconds, as the host counts them.
        auto seconds = std::chrono::seconds(*l.max_duration_micros / 1000000);
        auto nanos = std::chrono::nanoseconds((*l.max_duration_micros % 1000000) * 1000);
        limits_.max_duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::min<std::chrono::seconds>(seconds, std::chrono::seconds(std::int64_t{1} << 32))) + nanos;
      }
      if (l.max_memory_bytes) {
        counting_allocator::set_budget(*l.max_memory_bytes);
        limits_.max_memory_bytes = *l.max_memory_bytes;
      }
      limits_.gc_interval = l.gc_interval;
      if (l.max_recursion_depth) limits_.max_recursion_depth = *l.max_recursion_depth;
    }
    if (!limits_.max_memory_bytes && counting_allocator::is_worker_process())
      limits_.max_memory_bytes = counting_allocator::memory_limit();
    configured_ = true;
    return write_event(pr::WorkerEvent{pr::AckEvent{}});
  }

  std::optional<Stop> run_script(pr::RunScriptRequest request) {
    if (!configured_) return send_error_event("Feed requires a configured idle worker");
    std::vector<std::pair<std::string, Value>> globals;
    for (auto& input : request.inputs) {
      if (!input.value) return protocol_error(fmt::format("input \"{}\" has no value", input.name));
      auto value = from_script_value(*input.value);
      if (!value) return protocol_error(value.error());
      globals.emplace_back(std::move(input.name), std::move(*value));
    }
    interp::ResourceTracker tracker(limits_, counting_allocator::is_worker_process() ? &counting_allocator::used_bytes
                                                                                      : nullptr);
    interp::PrintCollector out(kPrintCap);
    out_ = &out;
    flushed_ = 0;
    auto outcome = [&] {
      interp::Interpreter interpreter("tool_flow.py", tracker, *this, out);
      return interpreter.run(request.code, std::move(globals));
    }();
    std::optional<Stop> stop;
    if (outcome) {
      stop = flush_output();
      if (!stop) {
        pr::WorkerEvent event{pr::FinishedEvent{to_script_value(*outcome)}};
        event.total_execution_micros =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(tracker.elapsed()).count());
        event.max_duration_micros = max_duration_micros_;
        stop = write_event(event);
      }
    } else {
      switch (outcome.error().kind) {
        case interp::UnwindKind::exception: {
          auto raised = interp::describe_exception(outcome.error().exception);
          stop = Stop{false, fmt::format("tool flow script raised {}: {}", raised.type_name, raised.display)};
          break;
        }
        case interp::UnwindKind::abandon: break;  // the host discarded the script: idle again
        case interp::UnwindKind::stop: stop = std::move(pending_stop_); break;
      }
    }
    out_ = nullptr;
    slot_ = Slot::idle;
    return stop;
  }

  // ---- suspended

  std::unexpected<interp::Unwinding> stop_with(Stop stop) {
    pending_stop_ = std::move(stop);
    return interp::unwind(interp::UnwindKind::stop);
  }

  interp::Status suspend(const pr::WorkerEvent& event, Slot slot, std::uint32_t id) {
    if (auto stop = flush_output()) return stop_with(std::move(*stop));
    if (auto stop = write_event(event)) return stop_with(std::move(*stop));
    slot_ = slot;
    suspended_id_ = id;
    return {};
  }

  // The reply to the suspension in the slot: a value, none (a host without a handler for a
  // system call, an undefined name), or an exception raised at the call site.
  Result<std::optional<Value>> await_reply() {
    for (;;) {
      auto request = read_request();
      if (!request) return stop_with(std::move(request.error()));
      if (!*request) return stop_with(Stop{true, {}});
      pr::WorkerRequest& r = **request;
      std::optional<Stop> stop;
      switch (r.kind.index()) {
        case 4: {
          auto& reply = std::get<pr::CallReply>(r.kind);
          if (slot_ == Slot::name_lookup) {
            stop = send_error_event("ResumeCall does not match suspended state");
          } else if (reply.call_id != suspended_id_) {
            stop = send_error_event("ResumeCall call_id does not match suspended state");
          } else {
            Slot was = slot_;
            slot_ = Slot::idle;
            return resume_call(was, std::move(reply));
          }
          break;
        }
        case 5: {
          auto& reply = std::get<pr::NameReply>(r.kind);
          if (slot_ == Slot::name_lookup) {
            slot_ = Slot::idle;
            if (!reply.value) return std::optional<Value>();
            auto value = from_script_value(*reply.value);
            if (!value) return std::optional<Value>();  // a value that fails to decode is undefined
            return std::optional<Value>(std::move(*value));
          }
          // A name reply while a call waits: the call is lost and the script with it.
          slot_ = Slot::idle;
          if (auto s = send_error_event("ResumeNameLookup without a suspended lookup")) return stop_with(std::move(*s));
          return interp::unwind(interp::UnwindKind::abandon);
        }
        default: stop = serve_any(r);
      }
      if (stop) return stop_with(std::move(*stop));
    }
  }

  Result<std::optional<Value>> resume_call(Slot was, pr::CallReply reply) {
    if (!reply.result) return stop_with(protocol_error("resume result is missing"));
    auto& v = reply.result->v;
    switch (v.index()) {
      case 0: {
        auto value = from_script_value(std::get<pr::ScriptValue>(v));
        if (!value) return stop_with(protocol_error(value.error()));
        return std::optional<Value>(std::move(*value));
      }
      case 1: {
        const auto& exception = std::get<pr::ScriptException>(v);
        const interp::TypeObject* type = interp::exception_type_by_name(exception.exc_type);
        std::string message = exception.message.value_or("");
        if (!type) {
          // A class this interpreter does not have: raised as RuntimeError, naming the class.
          type = &interp::exception_type(interp::Exc::RuntimeError);
          message = exception.exc_type + ": " + message;
        }
        return interp::raise_value(interp::make_exception(*type, {interp::make_str(std::move(message))}));
      }
      case 4:
        if (was == Slot::host_call) return stop_with(protocol_error("NotHandled is valid only for OS calls"));
        return std::optional<Value>();
      default: return stop_with(protocol_error("call outcome is not a value, an exception or not handled"));
    }
  }

  bool configured_ = false;
  interp::TrackerLimits limits_;
  std::optional<std::uint64_t> max_duration_micros_;
  Slot slot_ = Slot::idle;
  std::uint32_t suspended_id_ = 0;
  std::uint32_t next_call_id_ = 0;
  interp::PrintCollector* out_ = nullptr;
  std::size_t flushed_ = 0;
  Stop pending_stop_;
};

}  // namespace

int run_worker_main() {
  // From here every allocation counts against the worker's budget (64 MiB until the setup
  // names one).
  counting_allocator::switch_on();
  Worker worker;
  return worker.run();
}

}  // namespace ow::tool_flow
