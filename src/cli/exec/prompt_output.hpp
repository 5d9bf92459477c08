// The small pure pieces of an exec run: the prompt from the argument and piped input, the
// output schema, the progress and event lines the drain writes to standard error, and the
// run's result on standard output.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "cli/exec/types.hpp"
#include "core/event/daemon_event.hpp"
#include "core/message/message.hpp"

namespace ow::cli::exec {

// Writes the whole text; false when the write failed.
using WriteFn = std::function<bool(std::string_view)>;

std::expected<std::string, ExecError> assemble_prompt(const std::optional<std::string>& argument,
                                                      const std::optional<std::string>& piped);
// None without a source; any parsed value (null included) is the schema.
std::expected<std::optional<boost::json::value>, ExecError> parse_output_schema(const std::optional<std::string>& source);

std::optional<std::string> format_progress_line(const core::DaemonEvent& event);

// The warning lines of the plugin events a developer must see without --print-session-logs:
// one per refused package ("exec: plugin notes not loaded (approval): ..."), and one when a
// plugin's hook lane turns unhealthy with an error not shown before for that plugin.
class PluginNoticeLines {
 public:
  std::optional<std::string> line_for(const core::DaemonEvent& event);

 private:
  std::map<std::string, std::string> noted_;  // plugin -> the unhealthy error last shown
};
std::expected<std::string, ExecError> serialize_event_jsonl(const core::DaemonEvent& event);

// The newest assistant text the developer should see: not harness-generated, not empty, not
// one of the turn runner's canned give-up and refusal texts.
std::optional<std::string> extract_last_assistant_text(const std::vector<core::Message>& messages);

struct StdoutResult {
  bool nothing_printed = false;
};

// What the capture tool holds after the turn and whether the default schema was in use.
struct CapturedOutput {
  std::optional<boost::json::value> payload;
  bool default_schema = true;
};

std::expected<StdoutResult, ExecError> write_exec_stdout(const CapturedOutput& captured,
                                                         const std::vector<core::Message>& conversation,
                                                         const WriteFn& out, const WriteFn& err);

}  // namespace ow::cli::exec
