#include "daemon/tools/flag_tools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/project_fs/project_fs.hpp"
#include "daemon/tools/blocking_call.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;
using core::ToolError;
using core::ToolOutput;

constexpr std::string_view kFlag = "flag_important";
constexpr std::string_view kUpdate = "conversation_update";
constexpr std::string_view kIncludedOutside =
    "`included` paths must be within the project; use `referenced` for session-allowed external files";

ToolOutput with_delta(std::string text, core::StateDelta delta) {
  std::vector<core::StateDelta> deltas;
  deltas.push_back(std::move(delta));
  return core::with_deltas(ToolOutput::success(std::move(text)), std::move(deltas));
}

// Without a file access: relative paths only, resolved below the project, naming a regular file.
std::expected<std::string, ToolError> resolve_without_access(const fs::path& project_dir, const std::string& path) {
  if (path.starts_with('/')) return std::unexpected(ToolError{ToolError::PathTraversal{}});
  auto resolved = OW_TRY(project_fs::resolve_existing_path(project_dir, path));
  struct stat st{};
  if (::stat(resolved.c_str(), &st) != 0) {
    if (errno == EACCES || errno == EPERM) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
    return std::unexpected(ToolError{ToolError::FileNotFound{}});
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  return base::utf8_lossy(resolved.native());
}

struct FlagCall {
  std::string prefix;
  std::string pushd_name;
  fs::path project_dir;
  std::shared_ptr<core::FileAccess> access;
  std::string path;
  core::FlagMode mode = core::FlagMode::included;
};

ToolOutput resolution_failure(const FlagCall& call, const ToolError& error) {
  if (const auto* scope = std::get_if<ToolError::PathOutsideSessionScope>(&error.v)) {
    return ToolOutput::error(fmt::format(
        "path is outside this session's allowed paths: {}. This session is anchored at {}; flagging needs READ access "
        "to the path. Remedies: ask the user to approve the path (a {} chdir approval grants read access to its "
        "directory), or ask the user for a filesystem allow rule naming the path with `access: [read]`; or use "
        "`referenced` mode for session-allowed external files.",
        scope->path, scope->project_root, call.pushd_name));
  }
  if (std::holds_alternative<ToolError::InvalidInput>(error.v) && call.mode == core::FlagMode::included)
    return core::invalid_tool_input(call.prefix, kFlag, "`included` path must be an existing regular file");
  return core::tool_error(error);
}

ToolOutput flag(const FlagCall& call) {
  auto resolved = call.access ? call.access->validate_flag_path(call.path) : resolve_without_access(call.project_dir, call.path);
  if (!resolved) return resolution_failure(call, resolved.error());
  const bool included = call.mode == core::FlagMode::included;
  if (included) {
    if (included_path_outside_project(call.project_dir, *resolved))
      return core::invalid_tool_input(call.prefix, kFlag, kIncludedOutside);
    const fs::path full = fs::path(*resolved).is_absolute() ? fs::path(*resolved) : call.project_dir / *resolved;
    struct stat st{};
    if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return core::tool_error(ToolError{ToolError::PathTraversal{}});
  }
  const std::string_view mode = included ? "included" : "referenced";
  return with_delta(fmt::format("flagged {} as {}", *resolved, mode),
                    core::StateDelta{core::StateDelta::FlagImportant{*resolved, call.mode}});
}

}  // namespace

bool included_path_outside_project(const fs::path& project_dir, std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::error_code ec;
  const fs::path project = fs::canonical(project_dir, ec);
  if (ec) return true;
  const fs::path target = fs::canonical(fs::path(path), ec);
  if (ec) return true;
  auto p = project.begin();
  auto t = target.begin();
  for (; p != project.end(); ++p, ++t) {
    if (t == target.end() || *p != *t) return true;
  }
  return false;
}

rt::Task<core::ToolDefinition> FlagImportantTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"path":{"type":"string","description":"Path to the file to flag or unflag"},)"
      R"("mode":{"type":"string","enum":["included","referenced"],"description":"Required when flagging. Must not be set when remove is true."},)"
      R"("remove":{"type":"boolean","description":"Set to true to unflag. Must not be combined with mode."}},"required":["path"]})");
  co_return core::ToolDefinition{
      std::string(kFlag),
      "Flag a file as important for this session (mode: included or referenced), or unflag it. Flagged files are "
      "recorded in session state via delta log.",
      schema, std::nullopt, core::builtin_tool_examples(kFlag)};
}

rt::Task<ToolOutput> FlagImportantTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = core::parse_tool_input<FlagImportantInput>(prefix, kFlag, input);
  if (!parsed) co_return std::move(parsed.error());
  if (parsed->path.empty()) co_return core::invalid_tool_input(prefix, kFlag, "`path` must not be empty");
  if (parsed->remove == true) {
    if (parsed->mode) co_return core::invalid_tool_input(prefix, kFlag, "`remove: true` must not be combined with `mode`");
    co_return with_delta("unflagged: " + parsed->path, core::StateDelta{core::StateDelta::UnflagImportant{parsed->path}});
  }
  std::optional<core::FlagMode> mode;
  if (parsed->mode == "included") mode = core::FlagMode::included;
  if (parsed->mode == "referenced") mode = core::FlagMode::referenced;
  if (!mode) {
    co_return core::invalid_tool_input(prefix, kFlag,
                                       "`mode` must be either \"included\" or \"referenced\" unless `remove` is true");
  }
  if (*mode == core::FlagMode::included && included_path_outside_project(context.project_root, parsed->path))
    co_return core::invalid_tool_input(prefix, kFlag, kIncludedOutside);
  FlagCall call{prefix, core::tool_display_name(prefix, "pushd"), context.project_root, context.file_access,
                std::move(parsed->path), *mode};
  std::string owned_prefix = prefix;
  auto running = run_blocking_tool(std::move(owned_prefix), kFlag, [call = std::move(call)] { return flag(call); });
  co_return co_await std::move(running);
}

rt::Task<core::ToolDefinition> ConversationUpdateTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"text":{"type":"string","minLength":1,)"
      R"("description":"One or two sentences of plain text, at most 200 characters."}},"required":["text"]})");
  co_return core::ToolDefinition{
      std::string(kUpdate),
      "Post a short plain-text update for the person watching this session. The newest update stays pinned above the "
      "transcript until the next one replaces it, so write what someone who has not read your tool calls needs to "
      "know.",
      schema, std::nullopt, core::builtin_tool_examples(kUpdate)};
}

rt::Task<ToolOutput> ConversationUpdateTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = core::parse_tool_input<ConversationUpdateInput>(prefix, kUpdate, input);
  if (!parsed) co_return std::move(parsed.error());
  auto text = core::ConversationUpdateText::make(parsed->text);
  if (!text) {
    if (text.error().kind == core::ConversationUpdateTextError::Kind::empty)
      co_return core::invalid_tool_input(prefix, kUpdate, "text must not be empty");
    co_return core::invalid_tool_input(prefix, kUpdate,
                                       fmt::format("text exceeds 200 characters (got {}); shorten it", text.error().count));
  }
  co_return with_delta("Conversation update recorded.",
                       core::StateDelta{core::StateDelta::ConversationUpdate{std::move(*text)}});
}

void insert_conversation_update_extra(std::set<std::string, std::less<>>& extra_tools,
                                      std::set<std::string, std::less<>>& companion, const core::ToolMap& registry,
                                      std::span<const std::string> offered) {
  if (!registry.contains(kUpdate) || std::ranges::find(offered, kUpdate) != offered.end()) return;
  extra_tools.emplace(kUpdate);
  companion.emplace(kUpdate);
}

}  // namespace ow::daemon::tools
