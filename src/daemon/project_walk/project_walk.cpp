#include "daemon/project_walk/project_walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "daemon/project_walk/walker.hpp"

namespace ow::daemon::project_walk {
namespace {

namespace fs = std::filesystem;

std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// A git, jj or Sapling working copy at or above `dir`.
bool in_working_copy(const fs::path& dir) {
  for (fs::path at = dir;; at = at.parent_path()) {
    for (const char* marker : {".git", ".jj", ".sl"}) {
      struct stat st {};
      if (::lstat((at / marker).c_str(), &st) == 0) return true;
    }
    if (!at.has_relative_path()) return false;
  }
}

WalkOptions walker_options(bool respect_ignores) {
  WalkOptions options;
  options.threads = 1;
  options.follow_links = false;
  options.include_hidden = !respect_ignores;
  options.respect_ignore_files = respect_ignores;
  options.git_ignore_outside_repo = true;
  if (respect_ignores) options.custom_ignore_names.assign(std::begin(kCustomIgnoreNames), std::end(kCustomIgnoreNames));
  return options;
}

std::string_view relative_text(const std::string& path, const std::string& root) {
  if (path.size() <= root.size()) return {};
  return std::string_view(path).substr(root == "/" ? 1 : root.size() + 1);
}

}  // namespace

bool is_vcs_metadata_dir(std::string_view name) {
  return name == ".git" || name == ".hg" || name == ".svn" || name == ".jj" || name == ".sl";
}

bool is_build_output_path(const fs::path& relative) {
  bool after_bazel = false;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name == "node_modules" || name == "bazel-out" || name == "bazel-bin" || name == "bazel-testlogs" ||
        name == "bazel-genfiles" || (after_bazel && name == "output")) {
      return true;
    }
    after_bazel = name == "bazel";
  }
  return false;
}

bool is_hidden_name(std::string_view name) {
  return !base::is_valid_utf8(name) || name == ".ostrawind" || name.starts_with('.');
}

EnumerateResult enumerate_project_files_with_policy(const fs::path& root, bool respect_ignores,
                                                    std::shared_ptr<const core::NoGoDirSet> no_go,
                                                    bool skip_build_output, const EnumerateBudget& budget,
                                                    bool force_budget, const std::shared_ptr<rt::Clock>& clock) {
  const auto start = clock->now();
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now() - start); };
  const auto canonical_root = canonical_or_none(root);
  if (!canonical_root) {
    OW_LOG_DEBUG(kLogTarget, "project file enumeration complete (root canonicalize failed)", {"root", root.string()},
                 {"file_count", std::uint64_t{0}}, {"respect_ignores", respect_ignores},
                 {"elapsed_ms", elapsed_ms(elapsed())});
    return {};
  }
  const std::string root_text = canonical_root->string();
  const bool apply_budget = force_budget || !in_working_copy(*canonical_root);
  const std::uint64_t max_files = apply_budget ? budget.max_files : std::numeric_limits<std::uint64_t>::max();
  const auto max_elapsed = apply_budget ? budget.max_elapsed : std::chrono::nanoseconds::max();
  // A walk that starts inside a no-go directory was asked for explicitly.
  const bool no_go_active = no_go && !no_go->is_at_or_inside_no_go(*canonical_root);

  WalkOptions options = walker_options(respect_ignores);
  options.filter = [&](const WalkEntry& entry) {
    const std::string& path = entry.path;
    if (!path.starts_with(root_text)) return false;
    const fs::path relative(std::string(relative_text(path, root_text)));
    if (skip_build_output && entry.kind == EntryKind::directory && is_build_output_path(relative)) return false;
    for (const auto& part : relative) {
      if (respect_ignores ? is_hidden_name(part.native()) : is_vcs_metadata_dir(part.native())) return false;
    }
    return !(no_go_active && no_go->should_skip(fs::path(entry.path), entry.kind == EntryKind::directory));
  };

  EnumerateResult result;
  bool stopped = false;
  walk(*canonical_root, options, [&](const WalkItem& item) {
    if (!item) {
      if (no_go && no_go->has_denial_checker() && is_permission_denied(item.error().error)) {
        no_go->record_denied(item.error().path);
      }
      return WalkAction::proceed;
    }
    const WalkEntry& entry = *item;
    ++result.visited_entries;
    if (stopped) {
      // The top-level directory being walked when a limit struck is finished first.
      if (entry.depth <= 1) return WalkAction::quit;
      if (apply_budget && result.visited_entries % 256 == 0 && elapsed() >= max_elapsed) return WalkAction::quit;
    }
    if (entry.kind != EntryKind::file && entry.kind != EntryKind::directory) return WalkAction::proceed;
    const std::string_view relative = relative_text(entry.path, root_text);
    bool listed = !relative.empty();
    std::string text;
    for (const auto& part : fs::path(std::string(relative))) {
      const std::string& name = part.native();
      if ((respect_ignores && is_hidden_name(name)) || (!respect_ignores && is_vcs_metadata_dir(name)) ||
          !base::is_valid_utf8(name)) {
        listed = false;
        break;
      }
      if (!text.empty()) text += '/';
      text += name;
    }
    if (listed) {
      if (entry.kind == EntryKind::directory) text += '/';
      result.files.push_back(std::move(text));
    }
    if (!stopped) {
      const bool full = result.files.size() >= max_files;
      if (apply_budget && result.visited_entries % 256 == 0) {
        stopped = full || elapsed() >= max_elapsed;
      } else {
        stopped = full;
      }
      if (stopped) result.truncated = true;
    }
    return WalkAction::proceed;
  });
  std::sort(result.files.begin(), result.files.end());
  OW_LOG_DEBUG(kLogTarget, "project file enumeration complete", {"root", root_text},
               {"file_count", static_cast<std::uint64_t>(result.files.size())}, {"truncated", result.truncated},
               {"visited_entries", result.visited_entries}, {"respect_ignores", respect_ignores},
               {"apply_budget", apply_budget}, {"elapsed_ms", elapsed_ms(elapsed())});
  return result;
}

EnumerateResult enumerate_project_files(const fs::path& root, bool respect_ignores,
                                        std::shared_ptr<const core::NoGoDirSet> no_go, bool skip_build_output,
                                        const EnumerateBudget& budget) {
  return enumerate_project_files_with_policy(root, respect_ignores, std::move(no_go), skip_build_output, budget,
                                             false);
}

std::vector<std::string> enumerate_directory_children(const fs::path& dir, bool respect_ignores,
                                                      bool skip_build_output) {
  const auto clock = rt::system_clock();
  const auto start = clock->now();
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now() - start); };
  const auto canonical_dir = canonical_or_none(dir);
  if (!canonical_dir) {
    OW_LOG_DEBUG(kLogTarget, "directory children enumeration complete (canonicalize failed)", {"root", dir.string()},
                 {"child_count", std::uint64_t{0}}, {"respect_ignores", respect_ignores},
                 {"elapsed_ms", elapsed_ms(elapsed())});
    return {};
  }
  const fs::path own_name = canonical_dir->filename();
  WalkOptions options = walker_options(respect_ignores);
  options.max_depth = 1;
  options.filter = [&](const WalkEntry& entry) {
    const fs::path name = fs::path(entry.path).filename();
    if (skip_build_output && entry.kind == EntryKind::directory && is_build_output_path(own_name / name)) return false;
    if (name.empty()) return false;
    if (respect_ignores && is_hidden_name(name.native())) return false;
    return !is_vcs_metadata_dir(name.native());
  };
  std::vector<std::string> names;
  walk(*canonical_dir, options, [&](const WalkItem& item) {
    if (!item || item->depth == 0) return WalkAction::proceed;
    const std::string name = fs::path(item->path).filename().native();
    if ((item->kind == EntryKind::file || item->kind == EntryKind::directory) && base::is_valid_utf8(name)) {
      names.push_back(item->kind == EntryKind::directory ? name + "/" : name);
    }
    return WalkAction::proceed;
  });
  std::sort(names.begin(), names.end());
  OW_LOG_DEBUG(kLogTarget, "directory children enumeration complete", {"root", canonical_dir->string()},
               {"child_count", static_cast<std::uint64_t>(names.size())}, {"respect_ignores", respect_ignores},
               {"elapsed_ms", elapsed_ms(elapsed())});
  return names;
}

EnumerateResult WalkingProjectFileWalker::enumerate_project_files_with_policy(
    const fs::path& root, const services::FileCatalogSettings& settings) const {
  EnumerateBudget budget{settings.max_files, std::chrono::milliseconds(settings.max_duration_ms)};
  return project_walk::enumerate_project_files_with_policy(root, true, no_go_, settings.exclude_generated, budget,
                                                           true);
}

}  // namespace ow::daemon::project_walk
