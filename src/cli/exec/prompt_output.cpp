#include "cli/exec/prompt_output.hpp"

#include <boost/json/serialize.hpp>

#include "base/record/api.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"

namespace ow::cli::exec {

namespace {

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  constexpr std::string_view ws = " \t\n\r\f\v";
  const std::size_t begin = text->find_first_not_of(ws);
  if (begin == std::string::npos) return std::nullopt;
  const std::size_t end = text->find_last_not_of(ws);
  return text->substr(begin, end - begin + 1);
}

bool is_main_session(const core::DaemonEvent& event) {
  return std::visit(
      [](const auto& kind) {
        using K = std::remove_cvref_t<decltype(kind)>;
        if constexpr (requires { kind.get()->subagent_handle; }) {
          return !kind.get()->subagent_handle.has_value();
        } else if constexpr (requires { kind.subagent_handle; }) {
          (void)sizeof(K);
          return !kind.subagent_handle.has_value();
        } else {
          return true;
        }
      },
      event.v);
}

}  // namespace

std::expected<std::string, ExecError> assemble_prompt(const std::optional<std::string>& argument,
                                                      const std::optional<std::string>& piped) {
  const auto arg = trimmed(argument);
  const auto in = trimmed(piped);
  if (!arg && !in) return std::unexpected(ExecError::message("exec requires a prompt argument, stdin content, or both"));
  if (arg && in) return *arg + "\n\n--- stdin ---\n\n" + *in;
  return arg ? *arg : *in;
}

std::expected<std::optional<boost::json::value>, ExecError> parse_output_schema(
    const std::optional<std::string>& source) {
  if (!source) return std::optional<boost::json::value>{};
  auto parsed = rl::try_from_json<rl::Json>(*source);
  if (!parsed) return std::unexpected(ExecError(ExecError::Kind::Json, parsed.error().display()));
  return std::optional<boost::json::value>(std::move(*parsed));
}

std::optional<std::string> format_progress_line(const core::DaemonEvent& event) {
  if (!is_main_session(event)) return std::nullopt;
  if (const auto* call = event.get_if<core::DaemonEvent::ToolCall>()) {
    if (call->name != "progress_update" || !call->input || !call->input->is_object()) return std::nullopt;
    return "exec: progress " + boost::json::serialize(*call->input) + "\n";
  }
  if (const auto* wait = event.get_if<core::DaemonEvent::RetryWait>()) {
    return "exec: retry wait error_type=" + wait->error_type + " attempt=" + std::to_string(wait->attempt) + "/" +
           std::to_string(wait->max_retries) + " delay_ms=" + std::to_string(wait->delay_ms) +
           " error=" + wait->error_summary + "\n";
  }
  return std::nullopt;
}

std::optional<std::string> PluginNoticeLines::line_for(const core::DaemonEvent& event) {
  if (const auto* failed = event.get_if<core::DaemonEvent::PluginLoadFailed>()) {
    return "exec: plugin " + failed->name.value_or("package") + " not loaded (" + core::to_wire(failed->stage).text +
           "): " + failed->reason + "\n";
  }
  if (const auto* changed = event.get_if<core::DaemonEvent::PluginHealthChanged>()) {
    const core::PluginHealthSnapshot& health = changed->health;
    const std::string plugin = health.plugin_name.as_str();
    if (health.state.known() != core::PluginHealthStateKnown::unhealthy || !health.last_error) {
      noted_.erase(plugin);
      return std::nullopt;
    }
    auto [it, fresh] = noted_.try_emplace(plugin, *health.last_error);
    if (!fresh && it->second == *health.last_error) return std::nullopt;
    it->second = *health.last_error;
    return "exec: plugin " + plugin + ": " + *health.last_error + "\n";
  }
  return std::nullopt;
}

std::expected<std::string, ExecError> serialize_event_jsonl(const core::DaemonEvent& event) {
  auto text = rl::try_to_json(event);
  if (!text) return std::unexpected(ExecError(ExecError::Kind::Json, text.error().what()));
  return *text + "\n";
}

std::optional<std::string> extract_last_assistant_text(const std::vector<core::Message>& messages) {
  namespace tp = daemon::agent_loop::turn_runner_impl::text_policy;
  const std::string canned[] = {tp::empty_response_give_up_text(), tp::reasoning_loop_give_up_text(),
                                tp::default_refusal_note_text()};
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* assistant = std::get_if<core::Message::Assistant>(&it->value);
    if (assistant == nullptr || assistant->harness_generated) continue;
    std::string text;
    for (const core::ContentBlock& block : assistant->blocks) {
      if (const auto* t = std::get_if<core::ContentBlock::Text>(&block.value)) text += t->text;
    }
    if (text.empty()) continue;
    if (std::find(std::begin(canned), std::end(canned), text) != std::end(canned)) continue;
    return text;
  }
  return std::nullopt;
}

namespace {

std::expected<StdoutResult, ExecError> write_last_assistant_text(const std::vector<core::Message>& conversation,
                                                                 const WriteFn& out) {
  const auto text = extract_last_assistant_text(conversation);
  if (!text) return StdoutResult{true};
  if (!out(*text + "\n")) return std::unexpected(ExecError(ExecError::Kind::Io, "failed to write stdout"));
  return StdoutResult{false};
}

}  // namespace

std::expected<StdoutResult, ExecError> write_exec_stdout(const CapturedOutput& captured,
                                                         const std::vector<core::Message>& conversation,
                                                         const WriteFn& out, const WriteFn& err) {
  const ExecError io(ExecError::Kind::Io, "failed to write stdout");
  if (captured.default_schema) {
    if (!captured.payload) return write_last_assistant_text(conversation, out);
    const boost::json::value& payload = *captured.payload;
    if (payload.is_object()) {
      if (const auto* output = payload.as_object().if_contains("output"); output && output->is_string()) {
        const boost::json::string& s = output->as_string();
        if (!out(std::string(s.data(), s.size()) + "\n")) return std::unexpected(io);
        return StdoutResult{false};
      }
    }
    (void)err(
        "exec: captured exec_structured_output payload is missing a string `output` field; falling back to the "
        "last assistant text\n");
    return write_last_assistant_text(conversation, out);
  }
  if (!captured.payload) return StdoutResult{true};
  if (!out(boost::json::serialize(*captured.payload) + "\n")) return std::unexpected(io);
  return StdoutResult{false};
}

}  // namespace ow::cli::exec
