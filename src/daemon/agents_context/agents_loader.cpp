#include "daemon/agents_context/agents_loader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <system_error>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/tool/sinks.hpp"
#include "daemon/agents_context/agents_md.hpp"
#include "daemon/templating/templating.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::agents_context {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAgentsLoaderTarget = "ostrawind_daemon::agents_md";

// Components without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct ReadFile {
  std::string bytes;
  fs::path canonical;
};

// Opened without blocking (a FIFO never hangs the load), checked, then read to at most one
// byte past the limit. Nothing when the file is skipped.
std::optional<ReadFile> read_context_file(const fs::path& path, const std::optional<fs::path>& project_root) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    OW_LOG_WARN(kAgentsLoaderTarget, "canonicalize failed; skipping AGENTS.md entry to avoid dedup collision", {"path", path.string()},
                {"err", ec.message()});
    return std::nullopt;
  }
  const bool inside = project_root && path_within(canonical, *project_root);
  if (!inside && st.st_uid != ::geteuid() && st.st_uid != 0) {
    OW_LOG_WARN(kAgentsLoaderTarget, "skipping AGENTS.md owned by another user", {"path", path.string()},
                {"owner_uid", static_cast<std::uint64_t>(st.st_uid)});
    return std::nullopt;
  }
  const auto too_large = [&](std::uint64_t size) {
    OW_LOG_WARN(kAgentsLoaderTarget, "skipping AGENTS.md larger than the template input limit", {"path", path.string()},
                {"size", size}, {"limit", static_cast<std::uint64_t>(templating::kTemplateMaxBytes)});
  };
  if (static_cast<std::uint64_t>(st.st_size) > templating::kTemplateMaxBytes) {
    too_large(static_cast<std::uint64_t>(st.st_size));
    return std::nullopt;
  }
  std::string bytes(templating::kTemplateMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > templating::kTemplateMaxBytes) {   // it grew after the size check
    too_large(got);
    return std::nullopt;
  }
  bytes.resize(got);
  if (!base::is_valid_utf8(bytes)) return std::nullopt;
  return ReadFile{std::move(bytes), std::move(canonical)};
}

struct Walk {
  AgentsLoader loader;
  fs::path root;
  templating::TemplateContext context;
  bool follow = true;
  ContextTree out;
};

// Each level is its own coroutine frame, so the depth never sizes a frame.
rt::Task<void> load_context_tree_inner(std::shared_ptr<Walk> walk, fs::path path, std::size_t depth) {
  if (depth > AGENTS_LINK_DEPTH_LIMIT) {
    OW_LOG_WARN(kAgentsLoaderTarget, "AGENTS.md linked-context depth limit reached", {"path", path.string()});
    co_return;
  }
  const services::FilesystemSymlinkPolicy policy;
  if (auto notice = policy.check_symlink(path, std::string(kContextFileLabel), walk->follow)) {
    services::warn_skipped(*notice);
    walk->out.skipped_symlinks.push_back(std::move(*notice));
    co_return;
  }
  const auto confined = co_await context_file_is_project_confined(path, walk->root, walk->follow);
  if (!confined) co_return;
  AgentsLoadOutcome outcome = co_await walk->loader.load_if_new(path, walk->context);
  const AgentsContextFile* file = outcome.loaded();
  if (!file) co_return;
  walk->out.loaded.push_back(*file);
  const fs::path base = path.has_parent_path() ? path.parent_path() : walk->root;
  std::vector<fs::path> links = linked_context_paths(file->content, base);
  for (fs::path& link : links) co_await load_context_tree_inner(walk, std::move(link), depth + 1);
}

}  // namespace

bool path_within(const fs::path& path, const fs::path& root) {
  const std::vector<fs::path> p = components(path);
  const std::vector<fs::path> r = components(root);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

AgentsLoader::AgentsLoader(std::optional<fs::path> project_root)
    : AgentsLoader(std::make_shared<state::AgentsLoadedSet>(), std::move(project_root)) {}

AgentsLoader::AgentsLoader(std::shared_ptr<state::AgentsLoadedSet> set, std::optional<fs::path> project_root)
    : set_(set ? std::move(set) : std::make_shared<state::AgentsLoadedSet>()), project_root_(std::move(project_root)) {}

namespace {

// Every candidate name is ASCII, and neither the lossy decoding nor the ASCII lower-casing of a
// name keeps it ASCII at another length, so only names of a candidate's length can match.
bool has_candidate_length(std::size_t length) {
  for (std::string_view candidate : AGENTS_CANDIDATE_NAMES)
    if (candidate.size() == length) return true;
  return false;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::optional<fs::path> AgentsLoader::discover_in_directory(const fs::path& dir) const {
  // A plain listing: the ancestors include directories such as /tmp with thousands of entries,
  // and building a path for each entry cost more than the listing itself.
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) {
    OW_LOG_TRACE(kAgentsLoaderTarget, "agents context file discovery (unreadable directory)", {"dir", dir.string()}, {"found", false});
    return std::nullopt;
  }
  std::map<std::string, fs::path, std::less<>> found;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view raw(entry->d_name);
    if (!has_candidate_length(raw.size())) continue;
    std::string name = base::ascii_lowercase(base::utf8_lossy(raw));
    for (std::string_view candidate : AGENTS_CANDIDATE_NAMES)
      if (name == candidate) found.insert_or_assign(std::move(name), dir / raw);
  }
  for (std::string_view candidate : AGENTS_CANDIDATE_NAMES) {
    auto hit = found.find(candidate);
    if (hit == found.end()) continue;
    OW_LOG_TRACE(kAgentsLoaderTarget, "agents context file discovery", {"dir", dir.string()}, {"candidate", std::string(candidate)},
                 {"found", true});
    return hit->second;
  }
  OW_LOG_TRACE(kAgentsLoaderTarget, "agents context file discovery (no candidate present)", {"dir", dir.string()}, {"found", false});
  return std::nullopt;
}

AgentsLoadOutcome AgentsLoader::load_blocking(const fs::path& path, const templating::TemplateContext& context,
                                              bool always) const {
  std::optional<ReadFile> read = read_context_file(path, project_root_);
  if (!read) return {AgentsLoadOutcome::Skipped{}};
  std::string dedup = core::content_hash(read->bytes);
  if (!always) {
    const bool known = set_->with([&](const std::map<fs::path, std::string>& set) {
      auto hit = set.find(read->canonical);
      return hit != set.end() && hit->second == dedup;
    });
    if (known) {
      OW_LOG_TRACE(kAgentsLoaderTarget, "agents context file load outcome", {"path", path.string()}, {"dedup", "already_loaded"});
      return {AgentsLoadOutcome::AlreadyLoaded{}};
    }
  }
  std::string content = render_agents_body(path, read->bytes, context);
  set_->with([&](std::map<fs::path, std::string>& set) { set.insert_or_assign(read->canonical, dedup); });
  OW_LOG_TRACE(kAgentsLoaderTarget, "agents context file load outcome", {"path", path.string()},
               {"dedup", always ? "loaded_always" : "loaded"});
  return {AgentsLoadOutcome::Loaded{AgentsContextFile{path, std::move(content), std::move(dedup)}}};
}

rt::Task<AgentsLoadOutcome> AgentsLoader::load_if_new(fs::path path, templating::TemplateContext context) const {
  AgentsLoader self = *this;
  auto job = [self, path = std::move(path), context = std::move(context)] { return self.load_blocking(path, context, false); };
  auto joined = co_await rt::spawn_blocking(std::move(job), "agents-md-load").join();
  if (!joined) co_return AgentsLoadOutcome{AgentsLoadOutcome::Skipped{}};
  co_return std::move(*joined);
}

rt::Task<AgentsLoadOutcome> AgentsLoader::load_always(fs::path path, templating::TemplateContext context) const {
  AgentsLoader self = *this;
  auto job = [self, path = std::move(path), context = std::move(context)] { return self.load_blocking(path, context, true); };
  auto joined = co_await rt::spawn_blocking(std::move(job), "agents-md-load").join();
  if (!joined) co_return AgentsLoadOutcome{AgentsLoadOutcome::Skipped{}};
  co_return std::move(*joined);
}

rt::Task<ContextTree> AgentsLoader::load_context_tree(fs::path root_file, fs::path confinement_root,
                                                      templating::TemplateContext context, bool follow_symlinks) const {
  auto walk = std::make_shared<Walk>(Walk{*this, std::move(confinement_root), std::move(context), follow_symlinks, {}});
  co_await load_context_tree_inner(walk, std::move(root_file), 0);
  co_return std::move(walk->out);
}

bool AgentsLoader::contains_canonical(const fs::path& canonical) const {
  return set_->with([&](const std::map<fs::path, std::string>& set) { return set.contains(canonical); });
}

std::map<fs::path, std::string> AgentsLoader::loaded_set_copy() const { return set_->get(); }

bool context_file_is_project_confined_blocking(const fs::path& path, const fs::path& root, bool follow) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return false;
  if (fs::is_symlink(status) && !follow) {
    OW_LOG_WARN(kAgentsLoaderTarget, "skipping symlinked AGENTS.md context file", {"path", path.string()});
    return false;
  }
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) {
    OW_LOG_WARN(kAgentsLoaderTarget, "could not canonicalize project path for AGENTS.md context file", {"path", root.string()});
    return false;
  }
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return false;
  if (!path_within(canonical, canonical_root)) {
    OW_LOG_WARN(kAgentsLoaderTarget, "skipping AGENTS.md context file outside project root", {"path", path.string()},
                {"canonical", canonical.string()}, {"project", canonical_root.string()});
    return false;
  }
  if (follow) return true;
  const std::vector<fs::path> written = components(path);
  const std::vector<fs::path> written_root = components(root);
  if (!path_within(path, root)) return true;
  fs::path running = root;
  for (std::size_t i = written_root.size(); i < written.size(); ++i) {
    const fs::path& c = written[i];
    if (c == ".") continue;
    bool refused = c == ".." || c.has_root_name() || c.has_root_directory();
    if (!refused) {
      running /= c;
      const fs::file_status s = fs::symlink_status(running, ec);
      refused = ec || !fs::exists(s) || fs::is_symlink(s);
    }
    if (refused) {
      OW_LOG_WARN(kAgentsLoaderTarget, "skipping AGENTS.md context file through symlinked path component", {"path", path.string()});
      return false;
    }
  }
  return true;
}

rt::Task<bool> context_file_is_project_confined(fs::path path, fs::path root, bool follow_symlinks) {
  auto job = [path = std::move(path), root = std::move(root), follow_symlinks] {
    return context_file_is_project_confined_blocking(path, root, follow_symlinks);
  };
  auto joined = co_await rt::spawn_blocking(std::move(job), "agents-md-confine").join();
  co_return joined && *joined;
}

}  // namespace ow::daemon::agents_context
