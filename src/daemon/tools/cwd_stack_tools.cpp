#include "daemon/tools/cwd_stack_tools.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/utf8.hpp"
#include "core/tool/path_messages.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/tools/blocking_call.hpp"

namespace ow::daemon::tools {
namespace {

constexpr std::string_view kPushd = "pushd";
constexpr std::string_view kPopd = "popd";

struct StackFacts {
  std::size_t depth = 0;
  std::filesystem::path floor;
};

StackFacts stack_facts(const CwdStackSource& source, const core::ToolContext& context) {
  if (!source) return {0, context.project_root};
  return source->with([](const core::DurableSessionState& s) { return StackFacts{s.cwd.depth(), s.cwd.floor()}; });
}

}  // namespace

rt::Task<core::ToolDefinition> PushdTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"path":{"type":"string","description":"Directory to push onto the stack. )"
      R"(Relative paths resolve against the current working directory; absolute paths and home-relative paths )"
      R"((bare `~` or `~/...` expanded to `$HOME`) are also accepted. Directories outside the project require )"
      R"(`chdir` permission approval."}},"required":["path"]})");
  co_return core::ToolDefinition{
      std::string(kPushd),
      "Change the agent's effective working directory to a new directory. External directories (outside the "
      "project) require `chdir` permission approval, and approving one also grants read access to that directory "
      "so subsequent file tools work there. All subsequent relative paths in file, glob, grep, and shell tools will "
      "be resolved relative to the new directory. This relocates relative paths only \u2014 it does not change "
      "permissions, configuration, or any other context. Use popd to return to the previous directory. Must be "
      "called by itself in an assistant message; it cannot be batched with other tool calls.",
      schema, std::nullopt, core::builtin_tool_examples(kPushd)};
}

rt::Task<core::ToolOutput> PushdTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = core::parse_tool_input<PushdInput>(prefix, kPushd, input);
  if (!parsed) co_return std::move(parsed.error());
  // Only the empty text is refused here; blanks are resolution's to reject.
  if (parsed->path.empty()) co_return core::invalid_tool_input(prefix, kPushd, "`path` must not be empty");
  const StackFacts facts = stack_facts(session_state_, context);
  // Named arguments: gcc 12 double-frees temporaries passed to an awaited call.
  auto work = [path = std::move(parsed->path), base = context.working_dir, prefix, depth = facts.depth] {
    auto resolved = core::resolve_directory(path, base);
    if (!resolved) {
      return core::ToolOutput::error(fmt::format("{} error: {}", core::tool_display_name(prefix, kPushd), resolved.error()));
    }
    std::vector<core::StateDelta> deltas;
    deltas.push_back(core::StateDelta{core::StateDelta::Pushd{base::utf8_lossy(resolved->native())}});
    return core::with_deltas(
        core::ToolOutput::success(fmt::format("Changed directory to {} (stack depth {})", path, depth + 1)),
        std::move(deltas));
  };
  std::string owned_prefix = prefix;
  auto running = run_blocking_tool(std::move(owned_prefix), kPushd, std::move(work));
  co_return co_await std::move(running);
}

rt::Task<core::ToolDefinition> PopdTool::definition() const {
  static const boost::json::value schema = boost::json::parse(R"({"type":"object","properties":{}})");
  co_return core::ToolDefinition{
      std::string(kPopd),
      "Pop the current directory from the pushd stack, returning to the previous working directory. Returns an "
      "error if you are already at the top level (the session floor). Must be called by itself in an assistant "
      "message; it cannot be batched with other tool calls.",
      schema, std::nullopt, core::builtin_tool_examples(kPopd)};
}

rt::Task<core::ToolOutput> PopdTool::execute(boost::json::value, const core::ToolContext& context) const {
  const StackFacts facts = stack_facts(session_state_, context);
  if (facts.depth == 0) {
    co_return core::ToolOutput::error(fmt::format("Already at the top level ({}); nothing to pop.",
                                                  base::utf8_lossy(facts.floor.native())));
  }
  std::vector<core::StateDelta> deltas;
  deltas.push_back(core::StateDelta{core::StateDelta::Popd{}});
  co_return core::with_deltas(core::ToolOutput::success(fmt::format("Popped directory (stack depth {})", facts.depth - 1)),
                              std::move(deltas));
}

}  // namespace ow::daemon::tools
