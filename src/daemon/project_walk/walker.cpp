#include "daemon/project_walk/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/path/path_expansion.hpp"
#include "core/tool/gitignore.hpp"

namespace ow::daemon::project_walk {
namespace {

namespace fs = std::filesystem;
using core::Gitignore;
using core::GitignoreBuilder;
using core::IgnoreMatch;

std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void add_ignore_lines(GitignoreBuilder& builder, std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    builder.add_line(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The patterns of the named files, later files overriding earlier ones; none when empty.
std::optional<Gitignore> load_ignore(const std::vector<std::string>& files) {
  GitignoreBuilder builder;
  bool any = false;
  for (const auto& file : files) {
    if (auto text = read_small_file(file)) {
      add_ignore_lines(builder, *text);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  auto built = builder.build();
  if (built.empty()) return std::nullopt;
  return built;
}

// The ignore files of one directory. Levels chain to the parent directory's.
struct IgnoreLevel {
  std::string dir;
  std::shared_ptr<const IgnoreLevel> parent;
  std::optional<Gitignore> custom;
  std::optional<Gitignore> dot_ignore;
  std::optional<Gitignore> git_ignore;
  std::optional<Gitignore> git_exclude;
  bool has_git = false;
  bool in_repo = false;      // this directory or one above it holds ".git"
  std::string repo_dir;      // the nearest such directory
};

std::string_view relative_to(std::string_view path, std::string_view dir) {
  if (dir == "/") return path.substr(1);
  if (path.size() <= dir.size()) return {};
  return path.substr(dir.size() + 1);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

struct Ancestor {
  dev_t device;
  ino_t inode;
  std::shared_ptr<const Ancestor> parent;
};

struct DirTask {
  std::string path;
  std::size_t depth = 0;
  bool via_link = false;
  std::shared_ptr<const IgnoreLevel> level;  // of the directory that holds this one
  std::shared_ptr<const Ancestor> ancestors;
};

struct Child {
  std::string name;
  unsigned char type;
};

class Walker {
 public:
  Walker(const WalkOptions& options, const WalkVisitor& visit) : options_(options), visit_(visit) {
    if (options_.respect_ignore_files) {
      if (auto file = global_git_excludes_file()) {
        if (auto text = read_small_file(file->string())) {
          GitignoreBuilder builder;
          add_ignore_lines(builder, *text);
          auto built = builder.build();
          if (!built.empty()) global_ = std::move(built);
        }
      }
    }
  }

  void run(const fs::path& given_root) {
    const std::string root = fs::absolute(given_root).lexically_normal().string();
    root_ = root.size() > 1 && root.back() == '/' ? root.substr(0, root.size() - 1) : root;
    struct stat target {};
    if (::stat(root_.c_str(), &target) != 0) {
      visit_(std::unexpected(WalkError{root_, std::error_code(errno, std::generic_category()), 0}));
      return;
    }
    struct stat own {};
    WalkEntry entry;
    entry.path = root_;
    entry.is_symlink = ::lstat(root_.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    entry.kind = kind_of(target.st_mode);
    entry.mtime = target.st_mtim;
    if (visit_(entry) != WalkAction::proceed || entry.kind != EntryKind::directory || options_.max_depth == 0) return;
    DirTask task{root_, 0, false, options_.respect_ignore_files ? parent_levels() : nullptr, nullptr};
    if (options_.threads <= 1) {
      process(std::move(task), nullptr);
    } else {
      run_parallel(std::move(task));
    }
  }

 private:
  static EntryKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::file;
    if (S_ISDIR(mode)) return EntryKind::directory;
    if (S_ISLNK(mode)) return EntryKind::symlink;
    return EntryKind::other;
  }

  bool git_applies(bool in_repo) const { return in_repo || options_.git_ignore_outside_repo; }

  std::shared_ptr<const IgnoreLevel> make_level(const std::string& dir, std::shared_ptr<const IgnoreLevel> parent,
                                                bool has_gitignore, bool has_dot_ignore, bool has_custom,
                                                bool has_git) const {
    auto level = std::make_shared<IgnoreLevel>();
    level->dir = dir;
    level->has_git = has_git;
    level->in_repo = has_git || (parent && parent->in_repo);
    level->repo_dir = has_git ? dir : (parent ? parent->repo_dir : std::string());
    if (has_custom) {
      std::vector<std::string> files;
      for (const auto& name : options_.custom_ignore_names) files.push_back(join(dir, name));
      level->custom = load_ignore(files);
    }
    if (has_dot_ignore) level->dot_ignore = load_ignore({join(dir, ".ignore")});
    if (git_applies(level->in_repo)) {
      if (has_gitignore) level->git_ignore = load_ignore({join(dir, ".gitignore")});
      if (has_git) level->git_exclude = load_ignore({join(dir, ".git/info/exclude")});
    }
    // A directory whose ignore files hold no pattern adds nothing to the chain.
    if (!has_git && !level->custom && !level->dot_ignore && !level->git_ignore) return parent;
    level->parent = std::move(parent);
    return level;
  }

  // The levels of the root's parent directories, outermost first.
  std::shared_ptr<const IgnoreLevel> parent_levels() const {
    std::vector<std::string> dirs;
    fs::path at(root_);
    while (at.has_relative_path()) {
      at = at.parent_path();
      dirs.push_back(at.string());
    }
    std::shared_ptr<const IgnoreLevel> level;
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      struct stat st {};
      const bool has_git = ::lstat(join(*it, ".git").c_str(), &st) == 0;
      level = make_level(*it, std::move(level), true, true, !options_.custom_ignore_names.empty(), has_git);
    }
    return level;
  }

  IgnoreMatch ignored(const IgnoreLevel* level, std::string_view path, bool is_dir) const {
    IgnoreMatch custom = IgnoreMatch::None, dot = IgnoreMatch::None, git = IgnoreMatch::None,
                exclude = IgnoreMatch::None;
    bool saw_git = false;
    const IgnoreLevel* nearest = level;
    for (; level != nullptr; level = level->parent.get()) {
      const auto rel = relative_to(path, level->dir);
      if (custom == IgnoreMatch::None && level->custom) custom = level->custom->matched(rel, is_dir);
      if (dot == IgnoreMatch::None && level->dot_ignore) dot = level->dot_ignore->matched(rel, is_dir);
      // A repository's own ignore files end at its top: nothing above it applies inside.
      if (!saw_git) {
        if (git == IgnoreMatch::None && level->git_ignore) git = level->git_ignore->matched(rel, is_dir);
        if (exclude == IgnoreMatch::None && level->git_exclude) exclude = level->git_exclude->matched(rel, is_dir);
      }
      saw_git = saw_git || level->has_git;
    }
    for (IgnoreMatch m : {custom, dot, git, exclude}) {
      if (m != IgnoreMatch::None) return m;
    }
    if (global_ && git_applies(nearest != nullptr && nearest->in_repo)) {
      const std::string& base = nearest == nullptr || nearest->repo_dir.empty() ? root_ : nearest->repo_dir;
      if (path.size() > base.size()) return global_->matched(relative_to(path, base), is_dir);
    }
    return IgnoreMatch::None;
  }

  // Reads one directory, reports its children and walks on into the subdirectories: at once
  // with one thread, through `push` with several.
  void process(DirTask task, const std::function<void(DirTask)>& push) {
    if (quit_.load(std::memory_order_relaxed)) return;
    DIR* dir = ::opendir(task.path.c_str());
    if (dir == nullptr) {
      report(std::unexpected(WalkError{task.path, std::error_code(errno, std::generic_category()), task.depth}));
      return;
    }
    std::shared_ptr<const Ancestor> ancestors = task.ancestors;
    if (options_.follow_links) {
      struct stat st {};
      if (::fstat(::dirfd(dir), &st) == 0) {
        for (const Ancestor* a = ancestors.get(); a != nullptr; a = a->parent.get()) {
          if (a->device == st.st_dev && a->inode == st.st_ino) {
            ::closedir(dir);  // a link back to a directory on the way down: a loop
            return;
          }
        }
        ancestors = std::make_shared<const Ancestor>(Ancestor{st.st_dev, st.st_ino, std::move(ancestors)});
      }
    }
    std::vector<Child> children;
    bool has_gitignore = false, has_dot_ignore = false, has_custom = false, has_git = false;
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      if (name == ".gitignore") has_gitignore = true;
      if (name == ".ignore") has_dot_ignore = true;
      if (name == ".git") has_git = true;
      for (const auto& custom : options_.custom_ignore_names) {
        if (name == custom) has_custom = true;
      }
      children.push_back(Child{std::string(name), d->d_type});
    }
    ::closedir(dir);
    std::shared_ptr<const IgnoreLevel> level = task.level;
    if (options_.respect_ignore_files && (has_gitignore || has_dot_ignore || has_custom || has_git)) {
      level = make_level(task.path, std::move(level), has_gitignore, has_dot_ignore, has_custom, has_git);
    }
    if (!push) {
      std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    }
    const std::size_t depth = task.depth + 1;
    if (depth > options_.max_depth) return;
    for (auto& child : children) {
      if (quit_.load(std::memory_order_relaxed)) return;
      WalkEntry entry;
      entry.path = join(task.path, child.name);
      entry.depth = depth;
      entry.via_link = task.via_link;
      const std::string& path = entry.path;
      switch (child.type) {
        case DT_DIR: entry.kind = EntryKind::directory; break;
        case DT_REG: entry.kind = EntryKind::file; break;
        case DT_LNK: entry.kind = EntryKind::symlink; break;
        case DT_UNKNOWN: {
          struct stat st {};
          if (::lstat(path.c_str(), &st) != 0) {
            report(std::unexpected(WalkError{entry.path, std::error_code(errno, std::generic_category()), depth}));
            continue;
          }
          entry.kind = kind_of(st.st_mode);
          entry.mtime = st.st_mtim;
          break;
        }
        default: entry.kind = EntryKind::other; break;
      }
      if (entry.kind == EntryKind::symlink) {
        entry.is_symlink = true;
        entry.mtime.reset();
        if (options_.follow_links) {
          struct stat st {};
          if (::stat(path.c_str(), &st) == 0) {
            entry.kind = kind_of(st.st_mode);
            entry.mtime = st.st_mtim;
          } else {
            entry.kind = EntryKind::other;  // a dangling link
          }
          entry.via_link = true;
        }
      }
      const bool is_dir = entry.kind == EntryKind::directory;
      IgnoreMatch match = IgnoreMatch::None;
      if (options_.respect_ignore_files) match = ignored(level.get(), path, is_dir);
      if (match == IgnoreMatch::Ignore) continue;
      if (!options_.include_hidden && child.name.front() == '.' && match != IgnoreMatch::Whitelist) continue;
      if (options_.filter && !options_.filter(entry)) continue;
      const WalkAction action = report(entry);
      if (action == WalkAction::quit) return;
      if (!is_dir || action == WalkAction::skip || depth >= options_.max_depth) continue;
      DirTask next{path, depth, entry.via_link, level, ancestors};
      if (push) {
        push(std::move(next));
      } else {
        process(std::move(next), push);
      }
    }
  }

  WalkAction report(const WalkItem& item) {
    const WalkAction action = visit_(item);
    if (action == WalkAction::quit) quit_.store(true, std::memory_order_relaxed);
    return action;
  }

  void run_parallel(DirTask first) {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<DirTask> stack;
    std::size_t active = 0;
    std::exception_ptr failure;
    stack.push_back(std::move(first));
    const std::function<void(DirTask)> push = [&](DirTask task) {
      {
        std::lock_guard lock(mutex);
        stack.push_back(std::move(task));
      }
      ready.notify_one();
    };
    auto work = [&] {
      std::unique_lock lock(mutex);
      for (;;) {
        ready.wait(lock, [&] { return !stack.empty() || active == 0 || quit_.load(); });
        if (quit_.load() || stack.empty()) break;
        DirTask task = std::move(stack.back());
        stack.pop_back();
        ++active;
        lock.unlock();
        try {
          process(std::move(task), push);
        } catch (...) {
          lock.lock();
          if (!failure) failure = std::current_exception();
          quit_.store(true);
          lock.unlock();
        }
        lock.lock();
        --active;
        if (active == 0 && stack.empty()) ready.notify_all();
        if (quit_.load()) ready.notify_all();
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < options_.threads; ++i) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
  }

  const WalkOptions& options_;
  const WalkVisitor& visit_;
  std::string root_;
  std::optional<Gitignore> global_;
  std::atomic<bool> quit_{false};
};

std::optional<std::string> config_excludes_file(const std::string& config) {
  auto text = read_small_file(config);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::string_view rest(*text);
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      in_core = lower(trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1))) == "core";
      continue;
    }
    if (!in_core) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || lower(trim(line.substr(0, eq))) != "excludesfile") continue;
    std::string_view value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    found = std::string(value);
  }
  return found;
}

}  // namespace

bool is_permission_denied(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code error;
  auto out = fs::canonical(path, error);
  if (error) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> global_git_excludes_file() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::optional<fs::path> config_dir;
  if (xdg != nullptr && *xdg != '\0') {
    config_dir = fs::path(xdg);
  } else if (home != nullptr && *home != '\0') {
    config_dir = fs::path(home) / ".config";
  }
  std::optional<std::string> configured;
  if (config_dir) configured = config_excludes_file((*config_dir / "git" / "config").string());
  if (home != nullptr && *home != '\0') {
    if (auto own = config_excludes_file((fs::path(home) / ".gitconfig").string())) configured = own;
  }
  if (configured && !configured->empty()) return fs::path(core::expand_home_prefix(*configured));
  if (config_dir) return *config_dir / "git" / "ignore";
  return std::nullopt;
}

void walk(const std::filesystem::path& root, const WalkOptions& options, const WalkVisitor& visit) {
  Walker walker(options, visit);
  walker.run(root);
}

}  // namespace ow::daemon::project_walk
