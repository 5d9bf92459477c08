#include "daemon/tools/scratch/scratch_tools.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/path/path_expansion.hpp"
#include "core/tool/tool_file.hpp"
#include "daemon/project_fs/project_fs.hpp"
#include "daemon/tools/blocking_call.hpp"
#include "daemon/tools/file_edit.hpp"
#include "daemon/tools/file_edit_hashline.hpp"
#include "daemon/tools/file_read.hpp"
#include "daemon/tools/file_read_hashline.hpp"
#include "daemon/tools/file_write.hpp"
#include "daemon/tools/patch_edit.hpp"
#include "v4a/parser.hpp"

namespace ow::daemon::tools::scratch {
namespace {

namespace fs = std::filesystem;
using core::ToolError;

constexpr std::string_view kNames[] = {"scratch_file_read",          "scratch_file_write",
                                       "scratch_file_edit_search_replace", "scratch_file_read_hashline",
                                       "scratch_file_edit_hashline", "scratch_patch_edit"};

constexpr std::string_view kScopeParagraph =
    "\n\nScope: this tool only reads and writes this session's scratch space. Relative paths resolve against the "
    "scratch root (never the project directory); absolute paths are accepted only when they are inside the scratch "
    "root, so paths returned by scratch searches remain usable. Path traversal, symlinks, `~` locations, and any "
    "target outside the scratch root are rejected without file access.";

std::string root_text(const ScratchSpace& space) { return base::utf8_lossy(space.path().native()); }

ToolError scratch_unsupported() { return ToolError{ToolError::PermissionDenied{}}; }

std::string_view wrapped_name(std::string_view scratch_name) { return scratch_name.substr(std::string_view("scratch_").size()); }

std::shared_ptr<core::Tool> make_wrapped(std::string_view scratch_name) {
  const std::string_view name = wrapped_name(scratch_name);
  if (name == "file_read") return std::make_shared<FileReadTool>();
  if (name == "file_write") return std::make_shared<FileWriteTool>();
  if (name == "file_edit_search_replace") return std::make_shared<FileEditSearchReplaceTool>();
  if (name == "file_read_hashline") return std::make_shared<FileReadHashlineTool>();
  if (name == "file_edit_hashline") return std::make_shared<FileEditHashlineTool>();
  if (name == "patch_edit") return std::make_shared<PatchEditTool>();
  return nullptr;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::span<const std::string_view> scratch_tool_names() { return kNames; }

std::expected<fs::path, ToolError> resolve_scratch_path(const ScratchSpace& space, std::string_view path) {
  const std::string expanded = core::expand_home_prefix(path);
  auto relative = OW_TRY(project_fs::resolve_cwd_relative_to_project(space.path(), space.path(), expanded));
  if (relative == ".") return fs::path(".");
  OW_TRY(project_fs::check_no_symlink_at(space.directory_fd(), relative));
  return fs::path(relative);
}

std::vector<std::string> scratch_request_paths(const boost::json::value& input) {
  const auto* object = input.if_object();
  if (object == nullptr) return {};
  if (const auto* path = object->if_contains("path"); path != nullptr && path->is_string())
    return {std::string(path->get_string())};
  if (const auto* patch = object->if_contains("patch"); patch != nullptr && patch->is_string())
    return v4a::patch_target_paths(patch->get_string());
  return {};
}

ScratchClassification classify_scratch_request(const ScratchSpace& space, const boost::json::value& input) {
  const std::vector<std::string> paths = scratch_request_paths(input);
  if (paths.empty()) return ScratchNotApplicable{};
  for (const std::string& path : paths)
    if (!resolve_scratch_path(space, path))
      return ScratchOutside{ToolError{ToolError::PathOutsideSessionScope{path, root_text(space)}}};
  return ScratchInside{};
}

// ---- ScratchFileAccess ----

std::expected<std::unique_ptr<core::ToolFile>, ToolError> ScratchFileAccess::open_existing_file(const std::string& path) {
  auto relative = OW_TRY(resolve_scratch_path(*space_, path));
  auto fd = OW_TRY(project_fs::open_existing_regular_file_at(space_->directory_fd(), relative));
  return core::ProjectFile::boxed(std::move(fd));
}

std::expected<void, ToolError> ScratchFileAccess::rename(const std::string& from, const std::string& to) {
  auto source = OW_TRY(resolve_scratch_path(*space_, from));
  auto destination = OW_TRY(resolve_scratch_path(*space_, to));
  return project_fs::rename_file_at(space_->directory_fd(), source, destination, false);
}

std::expected<void, ToolError> ScratchFileAccess::rename_no_replace(const std::string& from, const std::string& to) {
  auto source = OW_TRY(resolve_scratch_path(*space_, from));
  auto destination = OW_TRY(resolve_scratch_path(*space_, to));
  return project_fs::rename_file_at(space_->directory_fd(), source, destination, true);
}

std::expected<fs::path, core::SearchRootError> ScratchFileAccess::resolve_existing_search_root(const std::string&) {
  return std::unexpected(core::search_root_error_from(scratch_unsupported()));
}

std::expected<std::unique_ptr<core::ToolFile>, ToolError> ScratchFileAccess::open_existing_file_for_update(
    const std::string& path) {
  return open_existing_file(path);
}

bool ScratchFileAccess::write_target_exists(const std::string& path) { return open_existing_file(path).has_value(); }

std::expected<fs::path, ToolError> ScratchFileAccess::write_at(const std::string& path,
                                                               std::span<const std::uint8_t> contents) {
  auto relative = OW_TRY(resolve_scratch_path(*space_, path));
  return project_fs::write_file_at(space_->directory_fd(), relative, contents);
}

std::expected<void, ToolError> ScratchFileAccess::write_file(const std::string& path,
                                                             std::span<const std::uint8_t> contents) {
  OW_TRY(write_at(path, contents));
  return {};
}

std::expected<fs::path, ToolError> ScratchFileAccess::write_file_reporting_target(
    const std::string& path, std::span<const std::uint8_t> contents) {
  auto written = OW_TRY(write_at(path, contents));
  // The target is reported only while the root path still names the directory written through.
  if (auto root = space_->verified_path()) return *root / written;
  return fs::path();
}

std::expected<fs::path, ToolError> ScratchFileAccess::create_file_new(const std::string& path,
                                                                      std::span<const std::uint8_t> contents) {
  auto relative = OW_TRY(resolve_scratch_path(*space_, path));
  OW_TRY(project_fs::create_file_new_at(space_->directory_fd(), relative, contents));
  return space_->path() / relative;
}

std::expected<void, ToolError> ScratchFileAccess::remove_file(const std::string& path) {
  auto relative = OW_TRY(resolve_scratch_path(*space_, path));
  return project_fs::remove_file_at(space_->directory_fd(), relative);
}

std::expected<void, ToolError> ScratchFileAccess::remove_entry_no_follow(const std::string&) {
  return std::unexpected(scratch_unsupported());
}
std::expected<void, ToolError> ScratchFileAccess::remove_entry_no_follow_checked(const std::string&,
                                                                                 const core::EntryIdentity&) {
  return std::unexpected(scratch_unsupported());
}
std::expected<void, ToolError> ScratchFileAccess::remove_entry_no_follow_checked(const std::string&,
                                                                                 const core::RemovalVeto&) {
  return std::unexpected(scratch_unsupported());
}

std::expected<std::string, ToolError> ScratchFileAccess::validate_flag_path(const std::string& path) {
  OW_TRY(open_existing_file(path));
  return path;
}

// ---- ScratchToolAdapter ----

core::ToolDefinition scratch_definition(core::ToolDefinition inner, std::string_view inner_name,
                                        std::string_view adapter_name) {
  inner.name = std::string(adapter_name);
  replace_all(inner.description, " in the project.", " in the session's scratch space.");
  while (!inner.description.empty() && std::isspace(static_cast<unsigned char>(inner.description.back())) != 0)
    inner.description.pop_back();
  inner.description += kScopeParagraph;
  for (auto& example : inner.examples) replace_all(example.label, inner_name, adapter_name);
  return inner;
}

rt::Task<core::ToolDefinition> ScratchToolAdapter::definition() const {
  core::ToolDefinition inner = co_await inner_->definition();
  const std::string inner_name = inner.name;
  co_return scratch_definition(std::move(inner), inner_name, name_);
}

rt::Task<core::ToolOutput> ScratchToolAdapter::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string root = root_text(*space_);
  std::vector<fs::path> resolved;
  for (const std::string& path : scratch_request_paths(input)) {
    auto relative = resolve_scratch_path(*space_, path);
    if (!relative)
      co_return core::ToolOutput::error(fmt::format(
          "{}: path is outside this session's scratch space. Rejected path: {}. Scratch tools are confined to {}; "
          "relative paths resolve against the scratch root and absolute paths are accepted only inside it. "
          "Traversal, symlinks, and home-relative or external locations are rejected without any file access.",
          name_, path, root));
    resolved.push_back(space_->path() / *relative);
  }

  if (context.agentblock) {
    auto checker = context.agentblock;
    auto handle = rt::spawn_blocking(
        [checker, resolved]() -> std::optional<std::string> {
          for (const fs::path& path : resolved)
            if (checker->is_blocked(path)) return base::utf8_lossy(path.native());
          return std::nullopt;
        },
        "scratch-agentblock");
    auto joined = co_await handle.join();
    if (!joined)
      co_return core::ToolOutput::error(fmt::format("{} agentblock check unavailable: {}", name_,
                                                    joined.error().is_panic() ? "task panicked: " + joined.error().message
                                                                              : std::string("task was cancelled")));
    if (*joined) co_return core::ToolOutput::error(fmt::format("{} blocked by .agentblock: {}", name_, **joined));
  }

  core::ToolContext inner = context;
  inner.project_root = space_->path();
  inner.working_dir = space_->path();
  inner.file_access = std::make_shared<ScratchFileAccess>(space_);
  co_return co_await inner_->execute(std::move(input), inner);
}

// ---- Registry functions ----

std::pair<std::string, std::shared_ptr<core::Tool>> new_scratch_adapter(std::shared_ptr<const ScratchSpace> space,
                                                                         std::string_view name) {
  auto wrapped = make_wrapped(name);
  if (!wrapped || !core::is_scratch_tool_name(name)) return {std::string(name), nullptr};
  return {std::string(name), std::make_shared<ScratchToolAdapter>(std::move(wrapped), std::string(name), std::move(space))};
}

std::vector<std::pair<std::string, std::shared_ptr<core::Tool>>> scratch_adapters_for_format(
    std::shared_ptr<const ScratchSpace> space, std::string_view format) {
  std::vector<std::string_view> names;
  if (format == "hashline")
    names = {"scratch_file_read_hashline", "scratch_file_edit_hashline", "scratch_file_write"};
  else if (format == "patch")
    names = {"scratch_file_read", "scratch_patch_edit", "scratch_file_write"};
  else
    names = {"scratch_file_read", "scratch_file_edit_search_replace", "scratch_file_write"};
  std::vector<std::pair<std::string, std::shared_ptr<core::Tool>>> out;
  for (std::string_view name : names) out.push_back(new_scratch_adapter(space, name));
  return out;
}

void reconcile_scratch_tools_for_format(core::ToolMap& registry, std::shared_ptr<const ScratchSpace> space,
                                        std::string_view format, std::span<const std::string> excluded) {
  for (std::string_view name : kNames) registry.erase(std::string(name));
  for (auto& [name, tool] : scratch_adapters_for_format(std::move(space), format)) {
    if (std::ranges::find(excluded, name) != excluded.end()) continue;
    registry.insert_or_assign(std::move(name), std::move(tool));
  }
}

std::vector<std::string> registered_scratch_tool_names(const core::ToolMap& registry) {
  std::vector<std::string> out;
  for (std::string_view name : kNames)
    if (registry.contains(std::string(name))) out.emplace_back(name);
  return out;
}

void insert_automatic_scratch_extras(std::set<std::string, std::less<>>& names, const core::ToolMap& registry,
                                     std::span<const std::string> excluded) {
  for (std::string& name : automatic_scratch_tool_names(registry, excluded)) names.insert(std::move(name));
}

}  // namespace ow::daemon::tools::scratch
