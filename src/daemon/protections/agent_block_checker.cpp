#include "daemon/protections/agent_block_checker.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include "base/log/log.hpp"
#include "base/text_space.hpp"
#include "daemon/permissions/permission_evaluator.hpp"
#include "daemon/permissions/permission_monitor/resolved_target.hpp"
#include "daemon/permissions/recursive_reads.hpp"
#include "daemon/permissions/shell_operands.hpp"
#include "daemon/protections/secret_redaction.hpp"
#include "daemon/protections/shell_reach.hpp"
#include "core/path/path_expansion.hpp"
#include "v4a/parser.hpp"

namespace ow::daemon::protections {

namespace {

constexpr std::string_view kAgentBlockCheckerTarget = "ostrawind_daemon::agentblock";
// Entries a recursive read's tree may hold before the check gives up and refuses.
constexpr std::size_t kMaxTreeEntries = 1'000'000;

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) out.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Reads an open descriptor to its end.
std::expected<std::string, int> read_all(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

enum class Walk { none, blocked, failed };

// Opens each component of `dir` below `root_fd` without following links, then its rule file
// without following a link and without blocking; anything but a regular file is a failure.
Walk check_by_descriptor(int root_fd, const std::string& dir, const std::string& path) {
  int dup_fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return Walk::failed;
  base::UniqueFd current(dup_fd);
  for (const auto& component : split(dir)) {
    const int next = ::openat(current.get(), component.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return errno == ENOENT ? Walk::none : Walk::failed;
    current = base::UniqueFd(next);
  }
  const int file = ::openat(current.get(), ".agentblock", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return errno == ENOENT ? Walk::none : Walk::failed;
  base::UniqueFd rules(file);
  struct stat st {};
  if (::fstat(rules.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Walk::failed;
  auto text = read_all(rules.get());
  if (!text) return Walk::failed;
  const auto matcher = core::AgentBlockMatcher::compile({core::AgentBlockRuleFile{dir, lines_of(*text)}});
  return matcher.is_blocked(path) ? Walk::blocked : Walk::none;
}

// The ancestor directories of a normalised relative path, nearest first, ending with "".
std::vector<std::string> ancestors(const std::string& path) {
  auto parts = split(path);
  std::vector<std::string> out;
  for (std::size_t n = parts.empty() ? 0 : parts.size() - 1; n > 0; --n) out.push_back(join(parts, n));
  out.emplace_back();
  return out;
}

std::string last_component(std::string_view path) {
  auto parts = split(path);
  return parts.empty() ? std::string() : parts.back();
}

core::ToolError denied(std::string path, std::string reason) {
  return core::ToolError{core::ToolError::AgentBlockDenied{std::move(path), std::move(reason)}};
}

}  // namespace

std::optional<std::string> normalize_under_root(std::string_view path, const std::filesystem::path& root) {
  std::string_view rest = path;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  std::vector<std::string> parts;
  if (rest.starts_with('/')) {
    const auto root_parts = split(root.string());
    auto given = split(rest);
    if (root.empty() || given.size() < root_parts.size()) return std::nullopt;
    for (std::size_t i = 0; i < root_parts.size(); ++i)
      if (given[i] != root_parts[i]) return std::nullopt;
    given.erase(given.begin(), given.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
    parts = std::move(given);
  } else {
    parts = split(rest);
  }
  std::vector<std::string> out;
  for (auto& p : parts) {
    if (p == ".") continue;
    if (p == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.push_back(std::move(p));
  }
  return join(out, out.size());
}

LazyAgentBlockChecker::LazyAgentBlockChecker(std::filesystem::path root, bool follow,
                                             std::shared_ptr<DeniedAccessCache> denied,
                                             std::shared_ptr<base::UniqueFd> directory)
    : root_(std::move(root)), follow_(follow), denied_(std::move(denied)), directory_(std::move(directory)) {}

std::shared_ptr<LazyAgentBlockChecker> LazyAgentBlockChecker::make(const std::filesystem::path& root,
                                                                   bool follow_symlinks,
                                                                   std::shared_ptr<DeniedAccessCache> denied) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  return std::shared_ptr<LazyAgentBlockChecker>(
      new LazyAgentBlockChecker(ec ? root : canonical, follow_symlinks, std::move(denied), nullptr));
}

std::shared_ptr<LazyAgentBlockChecker> LazyAgentBlockChecker::rooted_at(std::filesystem::path root,
                                                                        std::shared_ptr<base::UniqueFd> directory) {
  return std::shared_ptr<LazyAgentBlockChecker>(
      new LazyAgentBlockChecker(std::move(root), false, nullptr, std::move(directory)));
}

std::shared_ptr<LazyAgentBlockChecker> LazyAgentBlockChecker::empty() {
  return std::shared_ptr<LazyAgentBlockChecker>(new LazyAgentBlockChecker({}, true, nullptr, nullptr));
}

std::shared_ptr<const core::AgentBlockMatcher> LazyAgentBlockChecker::load(const std::string& dir) const {
  const auto directory = dir.empty() ? root_ : root_ / dir;
  const auto file = directory / ".agentblock";
  bool follow = false;
  {
    std::lock_guard lock(mutex_);
    follow = follow_;
  }
  struct stat link {};
  if (::lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && !follow) {
    OW_LOG_WARN(kAgentBlockCheckerTarget, "symlinked .agentblock file skipped (follow_symlinks_for_configs = false)",
                {"path", file.string()});
    return nullptr;
  }
  // Non-blocking, so a FIFO in place of the file cannot hang discovery.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return nullptr;
    if (error == EACCES) {
      if (denied_) denied_->record(directory);
      return nullptr;
    }
    OW_LOG_WARN(kAgentBlockCheckerTarget, "failed to read .agentblock file; treating as negative cache", {"path", file.string()},
                {"error", base::FileError{"open", file, error}.os_message()});
    return nullptr;
  }
  base::UniqueFd rules(fd);
  struct stat st {};
  std::expected<std::string, int> text = std::unexpected(EINVAL);
  if (::fstat(rules.get(), &st) == 0 && S_ISREG(st.st_mode)) text = read_all(rules.get());
  if (!text) {
    if (text.error() == EACCES) {
      if (denied_) denied_->record(directory);
      return nullptr;
    }
    OW_LOG_WARN(kAgentBlockCheckerTarget, "failed to read .agentblock file; treating as negative cache", {"path", file.string()},
                {"error", base::FileError{"read", file, text.error()}.os_message()});
    return nullptr;
  }
  return std::make_shared<const core::AgentBlockMatcher>(
      core::AgentBlockMatcher::compile({core::AgentBlockRuleFile{dir, lines_of(*text)}}));
}

bool LazyAgentBlockChecker::is_blocked(const std::filesystem::path& path) const {
  const std::string text = path.string();
  if (core::is_agentblock_name(last_component(text))) return true;
  const auto normalized = normalize_under_root(text, root_);
  if (!normalized) return directory_ != nullptr;
  for (const auto& dir : ancestors(*normalized)) {
    if (directory_) {
      switch (check_by_descriptor(directory_->get(), dir, *normalized)) {
        case Walk::none: continue;
        case Walk::blocked: return true;
        case Walk::failed:
          OW_LOG_ERROR(kAgentBlockCheckerTarget, "scratch .agentblock discovery failed; denying access", {"path", text});
          return true;
      }
    }
    const auto directory = dir.empty() ? root_ : root_ / dir;
    if (denied_ && denied_->check(directory)) continue;
    std::shared_ptr<const core::AgentBlockMatcher> matcher;
    bool cached = false;
    {
      std::lock_guard lock(mutex_);
      if (auto it = cache_.find(dir); it != cache_.end()) {
        matcher = it->second;
        cached = true;
      }
    }
    if (!cached) {
      matcher = load(dir);
      std::lock_guard lock(mutex_);
      cache_.insert_or_assign(dir, matcher);
    }
    if (matcher && matcher->is_blocked(*normalized)) return true;
  }
  return false;
}

std::expected<void, core::ToolError> LazyAgentBlockChecker::check_file_delete_entry(
    std::string_view entry_name, std::optional<std::filesystem::path> relative_path, int parent_dir_fd) const {
  if (entry_name.empty())
    return std::unexpected(core::ToolError{core::ToolError::InvalidInput{}});
  if (!relative_path) {
    if (core::is_agentblock_name(entry_name))
      return std::unexpected(denied(std::string(entry_name), "path is blocked by .agentblock rules"));
    return {};
  }
  const std::string rel = relative_path->string();
  const std::string refusal = "path '" + rel + "' is blocked by .agentblock rules";
  if (core::is_agentblock_name(entry_name)) return std::unexpected(denied(rel, refusal));
  // The entry's own directory, through the descriptor the deletion holds.
  const auto parent = relative_path->parent_path().string();
  switch (check_by_descriptor(parent_dir_fd, "", last_component(rel))) {
    case Walk::none: break;
    case Walk::blocked: return std::unexpected(denied(rel, refusal));
    case Walk::failed:
      OW_LOG_ERROR(kAgentBlockCheckerTarget, "descriptor-rooted .agentblock read failed; denying deletion", {"path", rel});
      return std::unexpected(denied(rel, refusal));
  }
  (void)parent;
  // The directories above it.
  if (is_blocked(*relative_path)) return std::unexpected(denied(rel, refusal));
  return {};
}

void LazyAgentBlockChecker::clear_cache() {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

void LazyAgentBlockChecker::reload_config(bool follow_symlinks) {
  std::lock_guard lock(mutex_);
  follow_ = follow_symlinks;
  cache_.clear();
}

namespace {

std::string relative_to_project(const std::string& path, const std::filesystem::path& project_dir) {
  const std::string root = project_dir.string();
  if (!root.empty() && path.starts_with(root + "/")) return path.substr(root.size() + 1);
  return path;
}

bool is_file_tool(std::string_view tool) {
  static constexpr std::string_view kTools[] = {
      "file_read", "file_read_hashline", "file_write", "file_edit_search_replace", "file_edit_hashline",
      "flag_important", "scratch_file_read", "scratch_file_read_hashline", "scratch_file_write",
      "scratch_file_edit_search_replace", "scratch_file_edit_hashline"};
  for (auto t : kTools)
    if (t == tool) return true;
  return false;
}

// Every path a word of the command can name: the word itself, what a glob of it matches on
// disk, the statically known spellings of an expansion, and each of those through its links.
std::vector<std::string> operand_paths(const permissions::ShellOperand& operand, std::string_view cwd) {
  std::vector<std::string> out;
  if (operand.dynamic) {
    out = operand.candidates;
  } else {
    out.push_back(operand.path);
    // `keys/../vault.txt` where `keys` links elsewhere: the path the kernel walks.
    if (auto walked = operand.joined.empty() ? std::nullopt : permissions::resolve_like_kernel(operand.joined, cwd);
        walked && *walked != operand.path)
      out.push_back(std::move(*walked));
  }
  if (operand.glob) {
    for (const std::string& pattern : std::vector<std::string>(out)) {
      glob_t matches{};
      if (::glob(pattern.c_str(), GLOB_NOSORT | GLOB_PERIOD, nullptr, &matches) == 0)
        for (std::size_t i = 0; i < matches.gl_pathc; ++i) out.emplace_back(matches.gl_pathv[i]);
      ::globfree(&matches);
    }
  }
  const std::size_t lexical = out.size();
  for (std::size_t i = 0; i < lexical; ++i) {
    std::error_code ec;
    const auto canonical = std::filesystem::weakly_canonical(out[i], ec);
    if (!ec && canonical.string() != out[i]) out.push_back(canonical.string());
  }
  return out;
}

bool is_under(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.starts_with('/');
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// Rules only hold inside the project: a tree read there is walked, and one that holds the
// project walks all of it. Every entry is judged like a word naming it; a tree too large to
// walk is refused rather than guessed.
std::optional<std::string> check_tree(const std::string& root, bool whole_tree, const std::filesystem::path& project,
                                      const core::AgentBlockChecker& checker) {
  namespace fs = std::filesystem;
  const std::string project_text = project.string();
  fs::path start;
  if (is_under(root, project_text)) {
    start = root;
  } else if (is_under(project_text, root)) {
    start = project;
  } else {
    return std::nullopt;
  }
  std::size_t seen = 0;
  std::error_code canonical_ec;
  const fs::path real_project = fs::weakly_canonical(project, canonical_ec);
  auto blocked = [&](const std::string& path) -> std::optional<std::string> {
    std::string relative = relative_to_project(path, project);
    if (relative == path && !canonical_ec) relative = relative_to_project(path, real_project);
    if (relative == path || !checker.is_blocked(relative)) return std::nullopt;
    return relative;
  };
  // A link is judged by its own name and, since `grep -R` and `rg -L` follow it, by its target.
  auto judge = [&](const fs::directory_entry& entry) -> std::optional<std::string> {
    std::optional<std::string> hit = blocked(entry.path().string());
    std::error_code link_ec;
    if (!hit && entry.is_symlink(link_ec)) {
      const fs::path target = fs::weakly_canonical(entry.path(), link_ec);
      if (!link_ec) hit = blocked(target.string());
    }
    if (!hit) return std::nullopt;
    return "shell command accesses blocked path '" + *hit + "' by reading '" + root + "' recursively";
  };
  auto too_many = [&] {
    return "shell command reads '" + root + "' recursively, which holds more than " +
           std::to_string(kMaxTreeEntries) + " entries to check against .agentblock rules; name a narrower directory";
  };
  std::error_code ec;
  if (!whole_tree) {
    for (fs::directory_iterator it(start, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (++seen > kMaxTreeEntries) return too_many();
      if (auto refusal = judge(*it)) return refusal;
    }
    return std::nullopt;
  }
  for (fs::recursive_directory_iterator it(start, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (++seen > kMaxTreeEntries) return too_many();
    if (auto refusal = judge(*it)) return refusal;
  }
  return std::nullopt;
}

std::optional<std::string> check_shell_operands(std::string_view command, const std::filesystem::path& project_dir,
                                                const core::AgentBlockChecker& checker) {
  permissions::ShellOperandContext context;
  context.cwd = project_dir.string();
  context.home = permissions::process_environment().var("HOME");
  std::error_code ec;
  const std::filesystem::path canonical_project = std::filesystem::canonical(project_dir, ec);
  for (const auto& operand : permissions::shell_command_operands(command, context)) {
    for (const auto& path : operand_paths(operand, context.cwd)) {
      std::string relative = relative_to_project(path, project_dir);
      if (relative == path && !ec) relative = relative_to_project(path, canonical_project);
      if (relative != path && checker.is_blocked(relative))
        return "shell command accesses blocked path '" + relative + "'";
      // Outside the project only a rule file's own name counts.
      if (relative == path && core::is_agentblock_name(last_component(path)))
        return "shell command accesses blocked path '" + path + "'";
    }
  }
  const std::filesystem::path& walked = ec ? project_dir : canonical_project;
  // Program text and git history reach fenced files without naming them as words.
  const auto git_reads = git_history_reads(command, context);
  std::optional<std::vector<std::string>> fenced;
  auto fenced_files = [&]() -> const std::vector<std::string>& {
    if (!fenced) fenced = fenced_project_files(walked.string(), checker);
    return *fenced;
  };
  for (const auto& read : git_reads) {
    if (auto path = git_history_exposes(read, project_dir.string(), fenced_files()))
      return "git command prints blocked path '" + *path +
             "' from the repository's history or index; leave it out with a pathspec, e.g. -- . ':(exclude)" + *path +
             "'";
  }
  if (line_runs_program_text(command, context))
    if (auto token = program_text_mention(command, context, mention_tokens(fenced_files())))
      return "shell command runs program text that names blocked path '" + *token + "'";
  for (const auto& read : permissions::shell_recursive_reads(command, context)) {
    for (const auto& root : read.roots) {
      for (const auto& path : operand_paths(root, context.cwd)) {
        // Words of the project's own spelling are walked under it, resolved ones under its real path.
        const std::filesystem::path& base = is_under(path, project_dir.string()) ? project_dir : walked;
        if (auto refusal = check_tree(path, read.whole_tree, base, checker)) return refusal;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_agentblock(std::string_view tool, const boost::json::value& input,
                                            const std::filesystem::path& project_dir,
                                            const core::AgentBlockChecker& checker) {
  const auto* object = input.if_object();
  auto text_member = [&](std::string_view key) -> std::optional<std::string> {
    if (!object) return std::nullopt;
    const auto* v = object->if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  if (is_file_tool(tool)) {
    auto path = text_member("path");
    if (!path) return std::nullopt;
    const std::string expanded = core::expand_home_prefix(*path);
    const std::string tested = relative_to_project(expanded, project_dir);
    if (checker.is_blocked(tested)) return "path '" + tested + "' is blocked by .agentblock rules";
    // What the tool will open: a link's target, or the one entry a case or Unicode variant of
    // the name folds to.
    if (!tool.starts_with("scratch_")) {
      const std::string cwd = project_dir.string();
      if (auto target = permissions::resolve_file_tool_target(*path, cwd, permissions::process_environment())) {
        const std::string resolved = relative_to_project(*target, project_dir);
        if (resolved != tested && checker.is_blocked(resolved))
          return "path '" + tested + "' resolves to '" + resolved + "', which is blocked by .agentblock rules";
      }
    }
    return std::nullopt;
  }
  if (tool == "shell_exec" || tool == "shell_monitor" || tool == "shell_service") {
    auto command = text_member("command");
    if (!command) return std::nullopt;
    return check_shell_operands(*command, project_dir, checker);
  }
  if (tool == "patch_edit") {
    auto patch = text_member("patch");
    if (!patch) return std::nullopt;
    std::vector<std::string> paths;
    std::error_code ec;
    const auto canonical_project = std::filesystem::canonical(project_dir, ec);
    for (auto& target : v4a::patch_target_paths(*patch)) {
      std::string rel = relative_to_project(target, project_dir);
      if (rel == target && !ec) rel = relative_to_project(target, canonical_project);
      paths.push_back(std::move(rel));
    }
    std::size_t start = 0;
    while (start < patch->size()) {
      auto nl = patch->find('\n', start);
      if (nl == std::string::npos) nl = patch->size();
      const std::string_view line(patch->data() + start, nl - start);
      start = nl + 1;
      std::string path;
      if (line.starts_with("+++ ")) {
        path = std::string(base::trim_ascii(line.substr(4), base::kLineSpace));
        if (path.starts_with("b/")) path.erase(0, 2);
      } else if (line.starts_with("--- ")) {
        path = std::string(base::trim_ascii(line.substr(4), base::kLineSpace));
        if (path.starts_with("a/")) path.erase(0, 2);
      } else {
        continue;
      }
      if (!path.empty() && path != "/dev/null") paths.push_back(std::move(path));
    }
    for (const auto& path : paths)
      if (checker.is_blocked(path)) return "patch modifies blocked path '" + path + "'";
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ow::daemon::protections
