#include "daemon/tools/glob.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json_schema/tool_input.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/path/path_expansion.hpp"
#include "core/tool/path_messages.hpp"
#include "core/tool/tool_input.hpp"
#include "core/tool/tool_paths.hpp"
#include "daemon/project_fs/project_fs.hpp"
#include "daemon/project_walk/project_walk.hpp"
#include "daemon/tools/blocking_call.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;
using core::ToolError;
using core::ToolOutput;
using project_walk::canonical_or_none;
using project_walk::is_permission_denied;
using project_walk::EntryKind;
using project_walk::WalkAction;
using project_walk::WalkBudget;
using project_walk::WalkEntry;
using project_walk::WalkItem;

constexpr std::string_view kGlobToolName = "glob";
constexpr auto kWalkTimeout = std::chrono::seconds(30);

bool starts_with_path(const fs::path& path, const fs::path& base) {
  return path_below(path.native(), base.native()).has_value();
}

// Plain strings: building a std::filesystem::path splits it into components, which costs more
// than the rest of the per-file work.
struct Collected {
  std::string path;
  std::string display;
  std::string canonical;  // empty until known
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  std::size_t root = 0;
};

// A relative path resolved below the project root by components alone, then by link mode.
std::expected<fs::path, ToolError> resolve_relative_search_root(const fs::path& project_root,
                                                                const fs::path& canonical_root, const fs::path& path,
                                                                SymlinkMode mode) {
  if (path.is_absolute()) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  fs::path normalized;
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (normalized.empty()) return std::unexpected(ToolError{ToolError::PathTraversal{}});
      normalized = normalized.parent_path();
      continue;
    }
    normalized /= part;
  }
  if (normalized.empty()) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  if (mode == SymlinkMode::all) {
    const fs::path joined = project_root / normalized;
    struct stat st {};
    if (::lstat(joined.c_str(), &st) == 0) return joined;
    if (errno == ENOENT || errno == ENOTDIR) return project_fs::resolve_existing_relative_path(project_root, normalized);
    return std::unexpected(ToolError{ToolError::FileNotFound{}});
  }
  auto resolved = project_fs::resolve_existing_relative_path(project_root, normalized);
  if (!resolved) return resolved;
  if (mode == SymlinkMode::internal && !starts_with_path(*resolved, canonical_root)) {
    return std::unexpected(ToolError{ToolError::PathTraversal{}});
  }
  return resolved;
}

struct GlobRequest : SearchRootRequest {
  GlobInput input;
  std::shared_ptr<const core::NoGoDirSet> no_go;
  std::shared_ptr<core::DeniedAccessChecker> denied;
  std::shared_ptr<rt::Clock> clock;
  rt::Instant started;
};

std::expected<fs::path, ToolError> resolve_without_file_access(const SearchRootRequest& request,
                                                               const std::string& entry,
                                                               const fs::path& canonical_root, SymlinkMode mode) {
  const fs::path expanded(core::expand_home_prefix(entry));
  if (expanded.is_absolute()) return resolve_relative_search_root(request.project_root, canonical_root, expanded, mode);
  auto relative = OW_TRY(project_fs::resolve_cwd_relative_to_project(request.project_root, request.working_dir, entry));
  return resolve_relative_search_root(request.project_root, canonical_root, fs::path(relative), mode);
}
std::string listing(const CollectedMatches& found, std::uint64_t limit) {
  std::string out;
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(found.matches.size(), limit));
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += '\n';
    out += base::utf8_lossy(found.matches[i].display_path);
  }
  if (found.matches.size() > shown) out = fmt::format("{}\n\n({} more results not shown)", out, found.matches.size() - shown);
  if (found.budget_exhausted) out += "\n\nwalk budget exhausted; results are partial";
  return out;
}

ToolOutput run_glob(const GlobRequest& request) {
  const WalkBudget budget(request.clock, request.started + kWalkTimeout);
  const GlobInput& input = request.input;
  std::vector<std::string> entries;
  if (input.path) entries = input.path->paths();
  std::string pattern = input.pattern;
  if (entries.empty()) {
    auto spec = core::glob_search_spec(std::nullopt, input.pattern);
    entries.push_back(std::move(spec.root));
    pattern = std::move(spec.pattern);
  }
  auto glob = core::CharGlobMatcher::make(pattern, false);
  if (!glob) {
    return core::invalid_tool_input(request.prefix, kGlobToolName,
                                    fmt::format("`pattern` {} is not a valid glob: {}", core::quoted_path(input.pattern),
                                                glob.error().display()));
  }
  const auto canonical_root = canonical_or_none(request.project_root);
  if (!canonical_root) return core::tool_error(ToolError{ToolError::PermissionDenied{}});
  const SymlinkMode mode = input.symlink_mode.value_or(SymlinkMode::internal);
  std::vector<GlobSearchRoot> roots;
  std::vector<std::string> failures;
  for (const auto& entry : entries) {
    auto root = resolve_search_root_entry(
        request, entry, *canonical_root, false,
        [&](const std::string& text) { return resolve_without_file_access(request, text, *canonical_root, mode); });
    if (root) {
      roots.push_back(std::move(*root));
    } else {
      failures.push_back(std::move(root.error()));
    }
  }
  if (!failures.empty()) {
    std::string joined;
    for (const auto& failure : failures) joined += (joined.empty() ? "" : ", ") + failure;
    return core::invalid_tool_input(request.prefix, kGlobToolName, "search root entries invalid: " + joined);
  }
  const std::uint64_t limit = input.max_results.value_or(kGlobDefaultMaxResults);
  if (limit == 0) return core::invalid_tool_input(request.prefix, kGlobToolName, "`max_results` must be at least 1");
  auto found = collect_unique_matches(roots, *glob, input.respect_ignore_files.value_or(true),
                                      input.include_hidden.value_or(false), mode, request.no_go, budget);
  if (request.denied) {
    std::erase_if(found.matches,
                  [&](const GlobMatch& m) { return request.denied->is_denied(fs::path(m.display_path)); });
  }
  return ToolOutput::success(listing(found, limit));
}

}  // namespace

std::optional<std::string_view> path_below(std::string_view path, std::string_view base) {
  if (base == "/") return path.empty() ? std::nullopt : std::optional(path.substr(1));
  if (!path.starts_with(base)) return std::nullopt;
  if (path.size() == base.size()) return std::string_view();
  if (path[base.size()] != '/') return std::nullopt;
  return path.substr(base.size() + 1);
}

bool component_path_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

std::string canonical_text(const std::string& path) {
  auto canonical = canonical_or_none(path);
  return canonical ? std::move(canonical).value().native() : std::string();
}

std::expected<GlobSearchRoot, std::string> resolve_search_root_entry(
    const SearchRootRequest& request, const std::string& entry, const fs::path& canonical_root,
    bool blank_is_current_dir, const std::function<std::expected<fs::path, ToolError>(const std::string&)>& fallback) {
  const bool blank = base::trim_unicode_whitespace(entry).empty();
  if (blank && !blank_is_current_dir) return std::unexpected(core::quoted_path(entry) + " is empty");
  if (blank || is_current_dir_path(entry)) {
    auto cwd = canonical_or_none(request.working_dir);
    return GlobSearchRoot{cwd ? *cwd : canonical_root, canonical_root, canonical_root, false};
  }
  std::expected<fs::path, core::SearchRootError> resolved;
  if (request.file_access) {
    resolved = request.file_access->resolve_existing_search_root(entry);
  } else if (auto found = fallback(entry)) {
    resolved = std::move(*found);
  } else {
    resolved = std::unexpected(core::search_root_error_from(found.error()));
  }
  if (!resolved) return std::unexpected(core::format_search_root_error(request.prefix, entry, resolved.error()));
  struct stat st {};
  const bool is_file = ::stat(resolved->c_str(), &st) == 0 && S_ISREG(st.st_mode);
  fs::path containment = starts_with_path(*resolved, canonical_root) ? canonical_root : *resolved;
  return GlobSearchRoot{*resolved, canonical_root, std::move(containment), is_file};
}

std::vector<std::string> GlobPathInput::paths() const {
  if (const auto* one = std::get_if<std::string>(&v)) return {*one};
  return std::get<std::vector<std::string>>(v);
}

bool is_current_dir_path(std::string_view path) {
  for (const auto& part : fs::path(std::string(path))) {
    if (!part.empty() && part != ".") return false;
  }
  return true;
}

project_walk::WalkOptions search_walk_options(bool respect_ignore_files, bool include_hidden, SymlinkMode mode,
                                              std::size_t threads) {
  project_walk::WalkOptions options;
  options.threads = threads;
  options.follow_links = mode != SymlinkMode::none;
  options.max_depth = kSearchWalkMaxDepth;
  options.include_hidden = include_hidden;
  options.respect_ignore_files = respect_ignore_files;
  options.git_ignore_outside_repo = false;
  if (respect_ignore_files) {
    options.custom_ignore_names.assign(std::begin(project_walk::kCustomIgnoreNames),
                                       std::end(project_walk::kCustomIgnoreNames));
  }
  return options;
}

CollectedMatches collect_unique_matches(const std::vector<GlobSearchRoot>& roots, const core::CharGlobMatcher& glob,
                                        bool respect_ignore_files, bool include_hidden, SymlinkMode mode,
                                        const std::shared_ptr<const core::NoGoDirSet>& no_go,
                                        const WalkBudget& budget) {
  std::mutex mutex;
  std::vector<Collected> collected;
  const bool dedupe = roots.size() > 1;
  for (std::size_t index = 0; index < roots.size(); ++index) {
    const GlobSearchRoot& root = roots[index];
    if (budget.is_exhausted()) break;
    auto options = search_walk_options(respect_ignore_files, include_hidden, mode, kGlobWalkThreads);
    if (no_go && !no_go->is_at_or_inside_no_go(root.walk_root)) {
      options.filter = [&no_go](const WalkEntry& entry) {
        return !no_go->should_skip(fs::path(entry.path), entry.kind == EntryKind::directory);
      };
    }
    const std::string walk_root = fs::absolute(root.walk_root).lexically_normal().native();
    const std::string walk_base =
        walk_root.size() > 1 && walk_root.back() == '/' ? walk_root.substr(0, walk_root.size() - 1) : walk_root;
    const std::string canonical_walk_root = canonical_text(walk_base);
    const std::string& display_base = root.display_base.native();
    const std::string& containment = root.containment_root.native();
    project_walk::walk(walk_base, options, [&](const WalkItem& item) {
      if (!budget.tick()) return WalkAction::quit;
      if (!item) {
        if (no_go && no_go->has_denial_checker() && is_permission_denied(item.error().error)) {
          no_go->record_denied(item.error().path);
        }
        return WalkAction::proceed;
      }
      const WalkEntry& entry = *item;
      if (entry.kind != EntryKind::file) return WalkAction::proceed;
      const std::string& path = entry.path;
      const std::string_view relative = path_below(path, walk_base).value_or(std::string_view());
      std::string_view candidate = relative;
      if (root.root_is_file && entry.depth == 0) candidate = std::string_view(path).substr(path.rfind('/') + 1);
      if (!glob.is_match(candidate)) return WalkAction::proceed;
      std::string canonical;
      if (mode == SymlinkMode::internal || dedupe) {
        // Without a link on the way, the canonical path is the canonical root joined with it.
        if (!entry.via_link && !canonical_walk_root.empty()) {
          canonical = canonical_walk_root;
          if (!relative.empty()) canonical.append(canonical.ends_with('/') ? "" : "/").append(relative);
        } else {
          canonical = canonical_text(path);
        }
      }
      if (mode == SymlinkMode::internal && (canonical.empty() || !path_below(canonical, containment))) {
        return WalkAction::proceed;
      }
      Collected hit;
      hit.path = path;
      const auto shown = path_below(path, display_base);
      hit.display = shown && !shown->empty() ? std::string(*shown) : path;
      hit.canonical = std::move(canonical);
      std::optional<timespec> mtime = entry.mtime;
      if (!mtime) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) mtime = st.st_mtim;
      }
      if (mtime) {
        hit.seconds = mtime->tv_sec;
        hit.nanos = static_cast<std::uint32_t>(mtime->tv_nsec);
      }
      hit.root = index;
      std::lock_guard lock(mutex);
      collected.push_back(std::move(hit));
      return WalkAction::proceed;
    });
  }
  if (dedupe) {
    // Entries arrive root by root, so the first root to reach a file claims it.
    std::map<std::string, std::size_t, std::less<>> owner;
    std::vector<Collected> kept;
    for (auto& hit : collected) {
      std::string key = hit.canonical;
      if (key.empty()) key = canonical_text(hit.path);
      if (key.empty()) key = hit.path;
      auto [at, inserted] = owner.emplace(std::move(key), hit.root);
      if (at->second == hit.root) kept.push_back(std::move(hit));
    }
    collected = std::move(kept);
  }
  std::stable_sort(collected.begin(), collected.end(), [](const Collected& a, const Collected& b) {
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    if (a.nanos != b.nanos) return a.nanos > b.nanos;
    return component_path_less(a.display, b.display);
  });
  CollectedMatches out;
  out.matches.reserve(collected.size());
  for (auto& hit : collected) out.matches.push_back(GlobMatch{std::move(hit.display), hit.seconds, hit.nanos});
  out.budget_exhausted = budget.is_exhausted();
  return out;
}

std::expected<WorkspaceFileSet, ToolError> expand_workspace_file_set(
    const fs::path& root, const std::shared_ptr<const core::NoGoDirSet>& no_go,
    const std::shared_ptr<core::DeniedAccessChecker>& denied, std::optional<std::size_t> limit, rt::Instant deadline,
    std::shared_ptr<rt::Clock> clock) {
  const WalkBudget budget = WalkBudget::with_deadline(deadline, std::move(clock));
  const auto canonical = canonical_or_none(root);
  if (!canonical) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
  auto glob = core::CharGlobMatcher::make("**/*", false);
  if (!glob) {
    return std::unexpected(ToolError{ToolError::InternalError{
        "workspace expansion glob failed to build: " + glob.error().display()}});
  }
  const std::vector<GlobSearchRoot> roots{{*canonical, *canonical, *canonical, false}};
  auto found = collect_unique_matches(roots, *glob, true, false, SymlinkMode::internal, no_go, budget);
  if (denied) {
    std::erase_if(found.matches, [&](const GlobMatch& m) { return denied->is_denied(fs::path(m.display_path)); });
  }
  WorkspaceFileSet out;
  const std::size_t keep = limit ? std::min(*limit, found.matches.size()) : found.matches.size();
  for (std::size_t i = 0; i < keep; ++i) out.paths.emplace_back(std::move(found.matches[i].display_path));
  out.truncated = found.matches.size() > keep;
  out.budget_exhausted = found.budget_exhausted;
  return out;
}

rt::Task<core::ToolDefinition> GlobTool::definition() const {
  static const boost::json::value schema = boost::json::parse(R"({"type":"object","properties":{)"
      R"("pattern":{"type":"string"},)"
      R"("path":{"type":["string","array"],"items":{"type":"string"},"description":"Search root path, or an array of search root paths. When omitted, the static path prefix before the first glob metacharacter in `pattern` becomes the search root. Project roots are project-relative; approved external roots return absolute results. Overlapping roots are deduplicated."},)"
      R"("max_results":{"type":"integer","minimum":1,"default":1000},)"
      R"("respect_ignore_files":{"type":"boolean","default":true},)"
      R"("include_hidden":{"type":"boolean","default":false},)"
      R"("symlink_mode":{"type":"string","enum":["none","internal","all"],"default":"internal"}},)"
      R"("required":["pattern"]})");
  co_return core::ToolDefinition{
      std::string(kGlobToolName),
      "Find files matching a glob pattern, sorted by modification time. Project paths return project-relative "
      "results; approved external roots return absolute results. When `path` is omitted, the static path prefix "
      "before the first glob metacharacter becomes the search root. The `path` field accepts a single search root or "
      "an array of search roots; when an array is given, `pattern` applies within each root and overlapping roots are "
      "deduplicated. Honors .gitignore, .ignore, .claudeignore, and .ostrawindignore by default; skips hidden files by "
      "default; symlink_mode defaults to internal and also accepts none or all.",
      schema, std::nullopt, core::builtin_tool_examples(kGlobToolName)};
}

rt::Task<ToolOutput> GlobTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const auto started = clock_->now();
  const auto normalized = json_schema::normalize_stringified_path_array(input);
  auto parsed = core::parse_tool_input<GlobInput>(context.tool_name_prefix, kGlobToolName, normalized);
  if (!parsed) co_return std::move(parsed.error());
  GlobRequest request{{context.tool_name_prefix, context.project_root, context.working_dir, context.file_access},
                      std::move(*parsed),
                      context.no_go_dirs,
                      context.denied_access,
                      clock_,
                      started};
  // Named arguments: gcc 12 double-frees temporaries passed to an awaited call.
  auto work = [request = std::move(request)] { return run_glob(request); };
  std::string prefix = context.tool_name_prefix;
  auto running = run_blocking_tool(std::move(prefix), kGlobToolName, std::move(work));
  co_return co_await std::move(running);
}

std::shared_ptr<core::Tool> make_glob_tool() { return std::make_shared<GlobTool>(); }

}  // namespace ow::daemon::tools
