#include "daemon/hooks/hook_dispatcher.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "base/log/log.hpp"
#include "core/tool/char_glob.hpp"
#include "daemon/hooks/bash_runner.hpp"
#include "daemon/hooks/hook_output.hpp"
#include "rt/time.hpp"

namespace ow::daemon::hooks {
namespace {

namespace json = boost::json;
constexpr std::string_view kDispatchTarget = "ostrawind_hooks::dispatch";

class EmptyDispatcher final : public HookDispatcher {
 public:
  std::vector<HookEntry> entries() const override { return {}; }
  void dispatch_fire_and_forget(std::string_view, boost::json::value, DispatchEnv) override {}
  rt::Task<std::vector<TypedHookRun>> dispatch(std::string, boost::json::value, DispatchEnv) override {
    co_return std::vector<TypedHookRun>{};
  }
};

struct CompiledEntry {
  std::shared_ptr<const HookEntry> entry;
  std::optional<core::CharGlobMatcher> matcher;
};
using EntryList = std::vector<CompiledEntry>;

bool accepts(const CompiledEntry& e, std::string_view event, std::string_view subject) {
  if (e.entry->event != event) return false;
  return !e.matcher || e.matcher->is_match(subject);
}

// Fire-and-forget dispatches not finished yet, in the whole process. A token is taken when the
// dispatch is started and goes away with the task's frame, however the task ends.
std::atomic<int> in_flight_dispatches{0};

class InFlightDispatch {
 public:
  InFlightDispatch() { in_flight_dispatches.fetch_add(1); }
  InFlightDispatch(InFlightDispatch&& other) noexcept : live_(std::exchange(other.live_, false)) {}
  InFlightDispatch(const InFlightDispatch&) = delete;
  InFlightDispatch& operator=(const InFlightDispatch&) = delete;
  InFlightDispatch& operator=(InFlightDispatch&&) = delete;
  ~InFlightDispatch() {
    if (live_) in_flight_dispatches.fetch_sub(1);
  }

 private:
  bool live_ = true;
};

rt::Task<void> counted_dispatch(rt::Task<void> dispatch, [[maybe_unused]] InFlightDispatch token) {
  co_await std::move(dispatch);
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// A `wasm` handler's answer: the executor's bytes as the event's output object, or an error
// output naming why there is none.
rt::Task<json::object> run_wasm_hook(std::shared_ptr<WasmHookExecutor> executor, const HookEntry& entry,
                                     const std::string& event, const json::value& input) {
  if (!executor) co_return from_error_message(event, "wasm executor not configured");
  rt::Task<std::expected<std::string, HookError>> running =
      executor->execute(entry.handler, event, json::serialize(input));
  std::expected<std::string, HookError> bytes = co_await std::move(running);
  if (!bytes) co_return from_error_message(event, bytes.error().display());
  boost::system::error_code ec;
  json::value parsed = json::parse(*bytes, ec);
  if (ec || !parsed.is_object())
    co_return from_error_message(event, "wasm hook output is not a JSON object");
  co_return std::move(parsed.as_object());
}

rt::Task<void> dispatch_typed_entries(EntryList entries, std::shared_ptr<WasmHookExecutor> executor, std::string event,
                                      json::value input, DispatchEnv env, std::vector<TypedHookRun>* results,
                                      bool blocking) {
  const auto started = std::chrono::steady_clock::now();
  const std::string subject = matcher_subject_of(event, input);
  std::size_t matching = 0;
  if (base::log::enabled(base::log::Level::debug, kDispatchTarget))
    matching = static_cast<std::size_t>(std::ranges::count_if(entries, [&](const CompiledEntry& e) { return accepts(e, event, subject); }));
  OW_LOG_DEBUG(kDispatchTarget, "hook dispatch started", {"event", "hook.dispatch.started"}, {"hook_event", event},
               {"blocking", blocking}, {"matching_entries", matching});
  json::object stdin_doc;
  stdin_doc["event"] = event;
  stdin_doc["matcher_subject"] = subject;
  for (auto& member : shell_extra_of(event, input)) stdin_doc[member.key()] = member.value();
  const std::string stdin_json = json::serialize(stdin_doc);

  std::size_t executed = 0;
  bool stopped_early = false;
  for (const CompiledEntry& compiled : entries) {
    if (!accepts(compiled, event, subject)) continue;
    const HookEntry& entry = *compiled.entry;
    const auto entry_started = std::chrono::steady_clock::now();
    OW_LOG_TRACE(kDispatchTarget, "hook execution started", {"event", "hook.execution.started"}, {"hook_event", event},
                 {"hook_name", entry.name}, {"blocking", blocking});
    TypedHookRun result;
    result.handler = entry.name;
    result.event = event;
    json::object output;
    switch (entry.handler_kind) {
      case HandlerKind::powershell: output = from_error_message(event, "powershell not supported on this platform"); break;
      case HandlerKind::wasm: {
        rt::Task<json::object> running = run_wasm_hook(executor, entry, event, input);
        output = co_await std::move(running);
        break;
      }
      case HandlerKind::bash: {
        BashHookRequest request{event, entry.name, subject, entry.handler, stdin_json, env};
        BashHookRun run = co_await run_bash_hook(std::move(request));
        output = std::move(run.output);
        result.stderr_text = std::move(run.stderr_text);
        result.exit_code = run.exit_code;
        break;
      }
    }
    ++executed;
    const core::HookOutcome outcome = hook_outcome(event, output);
    const bool stops = outcome == core::HookOutcome::blocked;
    OW_LOG_DEBUG(kDispatchTarget, "hook execution completed", {"event", "hook.execution.completed"},
                 {"hook_event", event}, {"hook_name", entry.name}, {"blocking", blocking},
                 {"outcome", std::string(outcome_name(outcome))}, {"stopped_dispatch", stops},
                 {"elapsed_ms", elapsed_ms(entry_started)});
    if (results) {
      result.failed = outcome == core::HookOutcome::error;
      result.output = json::value(std::move(output));
      results->push_back(std::move(result));
    }
    if (stops) {
      stopped_early = true;
      break;
    }
  }
  OW_LOG_DEBUG(kDispatchTarget, "hook dispatch completed", {"event", "hook.dispatch.completed"}, {"hook_event", event},
               {"blocking", blocking}, {"matching_entries", matching}, {"executed_entries", executed},
               {"stopped_early", stopped_early}, {"elapsed_ms", elapsed_ms(started)});
}

class LoadedDispatcher final : public HookDispatcher {
 public:
  LoadedDispatcher(EntryList entries, std::shared_ptr<WasmHookExecutor> executor)
      : entries_(std::move(entries)), executor_(std::move(executor)) {}
  std::shared_ptr<WasmHookExecutor> executor() const override { return executor_; }

  std::vector<HookEntry> entries() const override {
    std::vector<HookEntry> out;
    for (const CompiledEntry& e : entries_) out.push_back(*e.entry);
    return out;
  }

  void dispatch_fire_and_forget(std::string_view event, boost::json::value input, DispatchEnv env) override {
    if (!any_for(event)) return;
    try {
      InFlightDispatch token;
      rt::Task<void> dispatch =
          dispatch_typed_entries(entries_, executor_, std::string(event), std::move(input), std::move(env), nullptr, false);
      rt::spawn(counted_dispatch(std::move(dispatch), std::move(token)), "hook_fire_and_forget");
    } catch (const std::exception& e) {
      OW_LOG_WARN(kDispatchTarget, "fire-and-forget hook dispatch could not start", {"hook_event", std::string(event)},
                  {"err", std::string(e.what())});
    }
  }

  rt::Task<std::vector<TypedHookRun>> dispatch(std::string event, boost::json::value input, DispatchEnv env) override {
    std::vector<TypedHookRun> results;
    if (!any_for(event)) co_return results;
    EntryList snapshot = entries_;
    co_await dispatch_typed_entries(std::move(snapshot), executor_, std::move(event), std::move(input), std::move(env), &results,
                                    true);
    co_return results;
  }

 private:
  bool any_for(std::string_view event) const {
    return std::ranges::any_of(entries_, [&](const CompiledEntry& e) { return e.entry->event == event; });
  }
  EntryList entries_;
  std::shared_ptr<WasmHookExecutor> executor_;
};

}  // namespace

std::shared_ptr<HookDispatcher> HookDispatcher::empty() { return std::make_shared<EmptyDispatcher>(); }

std::shared_ptr<HookDispatcher> HookDispatcher::with_entries(std::vector<HookEntry> entries) {
  EntryList list;
  for (HookEntry& entry : entries) {
    CompiledEntry compiled;
    if (entry.matcher) {
      auto m = core::CharGlobMatcher::make(*entry.matcher, false);
      if (m) compiled.matcher = std::move(*m);
    }
    compiled.entry = std::make_shared<const HookEntry>(std::move(entry));
    list.push_back(std::move(compiled));
  }
  return std::make_shared<LoadedDispatcher>(std::move(list), nullptr);
}

std::expected<std::shared_ptr<HookDispatcher>, HookError> HookDispatcher::with_executor(
    std::vector<HookEntry> entries, std::shared_ptr<WasmHookExecutor> executor) {
  EntryList list;
  for (HookEntry& entry : entries) {
    CompiledEntry compiled;
    if (entry.matcher) {
      auto m = core::CharGlobMatcher::make(*entry.matcher, false);
      if (!m) return std::unexpected(HookError{HookError::Kind::GlobParse, *entry.matcher, {}});
      compiled.matcher = std::move(*m);
    }
    compiled.entry = std::make_shared<const HookEntry>(std::move(entry));
    list.push_back(std::move(compiled));
  }
  return std::make_shared<LoadedDispatcher>(std::move(list), std::move(executor));
}

rt::Task<bool> settle_fire_and_forget_dispatches(rt::Duration bound) {
  constexpr rt::Duration kPoll = std::chrono::milliseconds(10);
  rt::Clock& clock = rt::current_clock();
  const rt::Instant until = clock.now() + bound;
  while (in_flight_dispatches.load() > 0) {
    if (clock.now() >= until) co_return false;
    co_await rt::sleep(clock, std::min(kPoll, until - clock.now()));
  }
  co_return true;
}

boost::json::value serialize_entry(const HookEntry& entry) {
  json::object o;
  o["name"] = entry.name;
  o["event"] = entry.event;
  o["matcher"] = entry.matcher ? json::value(*entry.matcher) : json::value(nullptr);
  const char* kind = entry.handler_kind == HandlerKind::bash ? "bash" : entry.handler_kind == HandlerKind::powershell ? "powershell" : "wasm";
  o["handler"] = json::object{{kind, entry.handler}};
  return o;
}

std::string matcher_subject_of(std::string_view event, const boost::json::value& input) {
  auto member = [&](std::string_view key) -> std::optional<std::string> {
    const json::object* o = input.if_object();
    const json::value* v = o ? o->if_contains(key) : nullptr;
    if (v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
  };
  if (event == "pre_tool_use" || event == "post_tool_use" || event == "post_tool_use_failure")
    return member("tool_name").value_or("");
  if (event == "subagent_start" || event == "subagent_stop") return member("subagent_type").value_or("");
  return std::string(event);
}

boost::json::object shell_extra_of(std::string_view event, const boost::json::value& input) {
  json::object out;
  if (const json::object* o = input.if_object()) out = *o;
  if (event == "subagent_stop") {
    // Both always present, in this order, after the record's other members.
    json::value message = out.contains("message") ? out["message"] : json::value(nullptr);
    json::value summary = out.contains("result_summary") ? out["result_summary"] : json::value(nullptr);
    out.erase("message");
    out.erase("result_summary");
    out["message"] = std::move(message);
    out["result_summary"] = std::move(summary);
  }
  return out;
}

}  // namespace ow::daemon::hooks
