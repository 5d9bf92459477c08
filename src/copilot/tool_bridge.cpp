#include "copilot/tool_bridge.hpp"

#include "copilot/session.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <unordered_map>

namespace ow::copilot {

namespace json = boost::json;

namespace {

rt::Task<std::expected<json::value, std::string>> await_tool_reply(rt::oneshot::Receiver<json::value> reply) {
  auto receiving = reply.recv();
  auto answered = co_await std::move(receiving);
  if (!answered) co_return std::unexpected(std::string(kHostCancelledToolCall));
  co_return std::move(*answered);
}

}  // namespace

json::value ToolOutcome::to_sdk() const {
  if (const auto* ok = std::get_if<Success>(&result)) return json::string(ok->text);
  return json::object{{"textResultForLlm", std::get<Failure>(result).text}, {"resultType", "failure"}};
}

rt::Task<std::expected<json::value, std::string>> ToolBridge::call(ParkedToolCall invocation) {
  auto [sender, receiver] = rt::oneshot::channel<json::value>();
  {
    std::lock_guard lock(pending_mutex_);
    pending_.push_back(Pending{std::move(sender), std::move(invocation)});
  }
  parked_notify_.notify_one();
  return await_tool_reply(std::move(receiver));
}

std::vector<ParkedToolCall> ToolBridge::parked() const {
  std::vector<std::string> order;
  {
    std::shared_lock lock(order_mutex_);
    order = model_order_;
  }
  std::vector<ParkedToolCall> calls;
  {
    std::lock_guard lock(pending_mutex_);
    calls.reserve(pending_.size());
    for (const Pending& entry : pending_) calls.push_back(entry.call);
  }
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < order.size(); ++i) position.emplace(order[i], i);
  auto rank = [&](const ParkedToolCall& call) {
    auto found = position.find(call.call_id);
    return found == position.end() ? order.size() : found->second;
  };
  std::stable_sort(calls.begin(), calls.end(), [&](const ParkedToolCall& a, const ParkedToolCall& b) { return rank(a) < rank(b); });
  return calls;
}

std::size_t ToolBridge::parked_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

std::optional<ToolBridge::ReplySender> ToolBridge::take_reply(std::string_view call_id) {
  std::lock_guard lock(pending_mutex_);
  auto found = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& entry) { return entry.call.call_id == call_id; });
  if (found == pending_.end()) return std::nullopt;
  ReplySender reply = std::move(found->reply);
  pending_.erase(found);
  return reply;
}

void ToolBridge::set_model_order(std::vector<std::string> call_ids) {
  std::unique_lock lock(order_mutex_);
  model_order_ = std::move(call_ids);
}

void ToolBridge::cancel_all() {
  std::vector<Pending> dropped;
  {
    std::lock_guard lock(pending_mutex_);
    dropped.swap(pending_);
  }
  // The senders go out of scope here, outside the lock, which wakes every waiting call.
}

std::vector<std::string> ToolBridge::deliver(const std::vector<ToolOutcome>& outcomes) {
  std::vector<std::string> answered;
  for (const ToolOutcome& outcome : outcomes) {
    auto reply = take_reply(outcome.call_id);
    if (!reply) continue;
    (void)reply->send(outcome.to_sdk());
    answered.push_back(outcome.call_id);
  }
  return answered;
}

std::expected<void, CopilotError> check_tool_answers(const CopilotSessionState& state, const std::vector<ParkedToolCall>& parked,
                                                     const std::vector<ToolOutcome>& outcomes) {
  std::set<std::string_view> parked_ids;
  for (const ParkedToolCall& call : parked) parked_ids.insert(call.call_id);
  std::set<std::string_view> answered_ids;
  for (const ToolOutcome& outcome : outcomes) answered_ids.insert(outcome.call_id);
  const bool ready = std::holds_alternative<CopilotSessionState::Ready>(state.v);
  if (ready && !parked.empty() && parked_ids == answered_ids && parked.size() == outcomes.size()) return {};
  return std::unexpected(CopilotError::sdk("tool outcomes must answer each of the " + std::to_string(parked.size()) +
                                           " parked calls exactly once (session is " + state.debug() + ")"));
}

std::expected<void, CopilotError> check_recorded_outcomes(std::size_t recorded, std::size_t delivered) {
  if (recorded == delivered) return {};
  return std::unexpected(CopilotError::sdk("the runtime recorded " + std::to_string(recorded) + " of " + std::to_string(delivered) +
                                           " tool outcomes"));
}

std::string unsettled_outcomes_reason(const CopilotError& error) { return "tool outcomes were not settled: " + error.display(); }

void PermissionGate::allow(std::string tool_name) {
  std::lock_guard lock(mutex_);
  names_.insert(std::move(tool_name));
}

bool PermissionGate::allows(std::string_view tool_name) const {
  std::lock_guard lock(mutex_);
  return names_.find(tool_name) != names_.end();
}

std::vector<std::string> PermissionGate::allowed() const {
  std::lock_guard lock(mutex_);
  return {names_.begin(), names_.end()};
}

PermissionAnswer PermissionGate::handle(std::string_view /*session_id*/, std::string_view /*request_id*/, const json::value& request) {
  const json::object* fields = request.if_object();
  const json::value* kind = fields ? fields->if_contains("kind") : nullptr;
  const json::value* tool = fields ? fields->if_contains("toolName") : nullptr;
  const bool custom_tool = kind && kind->is_string() && kind->as_string() == "custom-tool";
  if (custom_tool && tool && tool->is_string() && allows(std::string_view(tool->as_string()))) {
    approvals_.fetch_add(1);
    return PermissionAnswer::approve_once;
  }
  rejections_.fetch_add(1);
  return PermissionAnswer::reject;
}

}  // namespace ow::copilot
