#include "daemon/tools/patch_edit.hpp"

#include <set>
#include <system_error>

#include <boost/json.hpp>

#include "core/tool/path_messages.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/project_fs/project_fs.hpp"
#include "daemon/tools/blocking_call.hpp"
#include "daemon/tools/patch_files.hpp"
#include "v4a/parser.hpp"

namespace ow::daemon::tools {
namespace fs = std::filesystem;
namespace {

using core::ToolOutput;

constexpr std::string_view kPatchEditToolName = "patch_edit";

std::string quoted_list_patch_edit(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += core::quoted_path(paths[i]);
  }
  out += "]";
  return out;
}

struct Touched {
  const std::string* path;
  bool allow_missing;
};

fs::path resolved(const std::string& written, const fs::path& working_directory) {
  const fs::path path(written);
  return path.is_absolute() ? path : working_directory / path;
}

// A path must exist unless the hunk creates it, or an earlier hunk of the patch does.
std::vector<Touched> touched_paths(const std::vector<v4a::Hunk>& hunks, const fs::path& working_directory) {
  std::vector<Touched> out;
  std::set<fs::path> created;
  auto existing = [&](const std::string& path) {
    out.push_back({&path, created.contains(resolved(path, working_directory).lexically_normal())});
  };
  auto creating = [&](const std::string& path) {
    out.push_back({&path, true});
    created.insert(resolved(path, working_directory).lexically_normal());
  };
  for (const v4a::Hunk& hunk : hunks) {
    if (const auto* add = std::get_if<v4a::AddFile>(&hunk.v)) {
      creating(add->path);
    } else if (const auto* del = std::get_if<v4a::DeleteFile>(&hunk.v)) {
      existing(del->path);
    } else {
      const auto& update = std::get<v4a::UpdateFile>(hunk.v);
      existing(update.path);
      if (update.move_to) creating(*update.move_to);
    }
  }
  return out;
}

// Without a file access nothing else stands between the patch and the disk: every path must
// lie beneath the project before anything is written.
std::optional<std::string> confinement_refusal(const PatchEditRequest& request) {
  std::error_code code;
  const fs::path root = fs::canonical(request.project_root, code);
  if (code) return "failed to resolve project path: " + code.message();
  for (const Touched& touched : touched_paths(request.hunks, request.working_directory)) {
    auto confined =
        ensure_project_path_ready_for_io(root, resolved(*touched.path, request.working_directory), touched.allow_missing);
    if (!confined || !project_fs::backend::starts_with_components(*confined, root))
      return "path traversal: " + *touched.path + " escapes project root";
  }
  return std::nullopt;
}

ToolOutput failure_output(const v4a::ApplyPatchError& error) {
  const std::string_view note = error.writes_started ? kEarlierHunksNote : std::string_view{};
  if (const auto* io = std::get_if<v4a::ApplyIoError>(&error.v); io && io->source.cause)
    if (const auto* scope = std::get_if<core::ToolError::PathOutsideSessionScope>(&io->source.cause->v))
      return ToolOutput::error(core::format_write_scope_refusal(scope->path, scope->project_root) + std::string(note));
  return ToolOutput::error("patch apply error: " + error.display() + std::string(note));
}

}  // namespace

std::string applied_patch_text(const v4a::AppliedPaths& applied) {
  return "Applied patch. Added: " + quoted_list_patch_edit(applied.added) + ", Modified: " + quoted_list_patch_edit(applied.modified) +
         ", Deleted: " + quoted_list_patch_edit(applied.deleted);
}

ToolOutput apply_patch_blocking(PatchEditRequest request) {
  std::unique_ptr<v4a::LocalFileSystem> file_system;
  if (request.file_access) {
    file_system = std::make_unique<AccessLocalFileSystem>(request.file_access);
  } else {
    if (auto refusal = confinement_refusal(request)) return ToolOutput::error(std::move(*refusal));
    file_system = std::make_unique<GuardedLocalFileSystem>(request.project_root);
  }
  if (request.wrap_file_system) file_system = request.wrap_file_system(std::move(file_system));
  auto applied = v4a::apply_hunks_sync(request.hunks, request.working_directory, *file_system);
  if (!applied) return failure_output(applied.error());
  return ToolOutput::success(applied_patch_text(*applied));
}

rt::Task<core::ToolDefinition> PatchEditTool::definition() const {
  static const boost::json::value schema =
      boost::json::parse(R"({"type":"object","properties":{"patch":{"type":"string"}},"required":["patch"]})");
  co_return core::ToolDefinition{
      std::string(kPatchEditToolName),
      "Apply a V4A-format patch to files in the project. Paths in the patch are resolved relative to the project "
      "root.",
      schema, std::nullopt, core::builtin_tool_examples(kPatchEditToolName)};
}

rt::Task<ToolOutput> PatchEditTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const auto* object = input.if_object();
  const auto* patch = object ? object->if_contains("patch") : nullptr;
  if (!patch || !patch->is_string())
    co_return core::invalid_tool_input_output(context.tool_name_prefix, kPatchEditToolName, "patch field required");
  auto hunks = v4a::parse_patch(std::string_view(patch->get_string()));
  if (!hunks) co_return ToolOutput::error("patch parse error: " + hunks.error().display());
  PatchEditRequest request{context.project_root, context.working_dir, std::move(*hunks), context.file_access, {}};
  // Named arguments: gcc 12 double-frees temporaries passed to an awaited call.
  auto work = [request = std::move(request)]() mutable { return apply_patch_blocking(std::move(request)); };
  std::string prefix = context.tool_name_prefix;
  auto running = run_blocking_tool(std::move(prefix), kPatchEditToolName, std::move(work));
  co_return co_await std::move(running);
}

}  // namespace ow::daemon::tools
