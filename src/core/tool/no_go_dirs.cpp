#include "core/tool/no_go_dirs.hpp"

#include <string>

namespace ow::core {
namespace {

std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

bool DeniedAccessCache::check(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(path);
}
void DeniedAccessCache::record(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  paths_.insert(std::move(path));
}
void DeniedAccessCache::clear() {
  std::lock_guard lock(mutex_);
  paths_.clear();
}
std::size_t DeniedAccessCache::size() const {
  std::lock_guard lock(mutex_);
  return paths_.size();
}

bool DeniedAccessCache::is_denied(const std::filesystem::path& path) const { return check(path); }
void DeniedAccessCache::record_denied(std::filesystem::path path) { record(std::move(path)); }

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

NoGoDirSet::NoGoDirSet(const std::filesystem::path& home, std::shared_ptr<DeniedAccessChecker> denied)
    : dirs_(macos_defaults(home)), denied_(std::move(denied)) {}

std::vector<std::filesystem::path> NoGoDirSet::macos_defaults(const std::filesystem::path& home) {
  return {home / "Library", home / ".Trash", home / "Applications", "/System", "/private", "/Volumes", "/Network"};
}

bool NoGoDirSet::should_skip(const std::filesystem::path& path, bool is_dir) const {
  if (is_dir) {
    auto parts = components(path);
    for (const auto& dir : dirs_) {
      if (components(dir) == parts) return true;
    }
  }
  return denied_ && denied_->is_denied(path);
}

void NoGoDirSet::record_denied(std::filesystem::path path) const {
  if (denied_) denied_->record_denied(std::move(path));
}

bool NoGoDirSet::is_at_or_inside_no_go(const std::filesystem::path& path) const {
  auto parts = components(path);
  for (const auto& dir : dirs_) {
    auto d = components(dir);
    if (d.size() <= parts.size() && std::equal(d.begin(), d.end(), parts.begin())) return true;
  }
  return false;
}

}  // namespace ow::core
