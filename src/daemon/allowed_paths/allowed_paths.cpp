#include "daemon/allowed_paths/allowed_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace ow::daemon::allowed_paths {

namespace fs = std::filesystem;
namespace backend = project_fs::backend;

namespace {

bool access_allows(AllowedPathAccess granted, AllowedPathAccess wanted) {
  return granted == AllowedPathAccess::ReadWrite || granted == wanted;
}

AllowedPathAccess access_union(AllowedPathAccess a, AllowedPathAccess b) {
  return a == b ? a : AllowedPathAccess::ReadWrite;
}

bool same_file(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The anchor still is the directory it was, and leads to the removal's parent directory.
bool anchor_leads_to_parent(const AllowedPathEntry& entry, const Anchor& anchor,
                            const backend::RemovalCandidate& removal) {
  struct stat now {};
  if (::fstat(anchor.handle->get(), &now) != 0 || now.st_dev != anchor.device || now.st_ino != anchor.inode) {
    return false;
  }
  if (entry.kind == AllowedPathKind::File) return same_file(anchor.handle->get(), removal.parent_handle);
  if (!backend::starts_with_components(removal.parent_path, entry.path)) return false;
  fs::path below = removal.parent_path.lexically_relative(entry.path);
  if (below == ".") below.clear();
  auto opened = backend::open_dir_beneath(anchor.handle->get(), below);
  return opened && same_file(opened->get(), removal.parent_handle);
}

}  // namespace

bool AllowedPathEntry::allows(AllowedPathAccess wanted, const fs::path& target) const {
  if (!access_allows(access, wanted)) return false;
  if (kind == AllowedPathKind::Directory) return backend::starts_with_components(target, path);
  return target == path;
}

std::optional<Anchor> open_anchor(const AllowedPathEntry& entry) {
  fs::path directory = entry.path;
  if (entry.kind == AllowedPathKind::File) {
    if (!entry.path.has_relative_path()) return std::nullopt;
    directory = entry.path.parent_path();
  }
  auto slash = backend::open_entry(AT_FDCWD, "/", backend::kDirectoryStepFlags, 0);
  if (!slash) return std::nullopt;
  auto handle = backend::open_dir_beneath(slash->get(), directory.relative_path());
  if (!handle) return std::nullopt;
  struct stat st {};
  if (::fstat(handle->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Anchor{std::make_shared<const base::UniqueFd>(std::move(*handle)), st.st_dev, st.st_ino};
}

bool GrantEntries::allows(AllowedPathAccess access, const fs::path& path) const {
  auto any_allows = [&](AllowedPathAccess wanted) {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const AllowedPathEntry& entry) { return entry.allows(wanted, path); });
  };
  if (access == AllowedPathAccess::ReadWrite) return any_allows(AllowedPathAccess::Read) && any_allows(AllowedPathAccess::Write);
  return any_allows(access);
}

void GrantEntries::add(AllowedPathEntry entry) {
  if (covers(entry)) return;
  std::optional<Anchor> anchor = open_anchor(entry);
  insert(std::move(entry), std::move(anchor));
}

void GrantEntries::add(AllowedPathEntry entry, std::optional<Anchor> opened) {
  if (!covers(entry)) insert(std::move(entry), std::move(opened));
}

bool GrantEntries::covers(const AllowedPathEntry& entry) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const AllowedPathEntry& existing) { return existing.allows(entry.access, entry.path); });
}

bool GrantEntries::has_entry(AllowedPathKind kind, const fs::path& path) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const AllowedPathEntry& e) { return e.kind == kind && e.path == path; });
}

void GrantEntries::insert(AllowedPathEntry entry, std::optional<Anchor> anchor) {
  for (AllowedPathEntry& existing : entries_) {
    if (existing.kind != entry.kind || existing.path != entry.path) continue;
    existing.access = access_union(existing.access, entry.access);
    if (anchor && !anchors_.contains(entry.path)) anchors_.emplace(entry.path, std::move(*anchor));
    return;
  }
  if (entry.kind == AllowedPathKind::Directory) {
    std::erase_if(entries_, [&](const AllowedPathEntry& existing) {
      return access_allows(entry.access, existing.access) && backend::starts_with_components(existing.path, entry.path);
    });
    std::erase_if(anchors_, [&](const auto& item) {
      return std::none_of(entries_.begin(), entries_.end(),
                          [&](const AllowedPathEntry& e) { return e.path == item.first; });
    });
  }
  if (anchor) anchors_.insert_or_assign(entry.path, std::move(*anchor));
  entries_.push_back(std::move(entry));
}

AllowedPaths::AllowedPaths(const fs::path& project_root) {
  std::error_code error;
  fs::path root = fs::canonical(project_root, error);
  if (error) root = project_root;
  add(AllowedPathEntry{AllowedPathKind::Directory, AllowedPathAccess::ReadWrite, std::move(root)});
}

AllowedPathGrantSet AllowedPathGrantSet::one(AllowedPathEntry entry) {
  AllowedPathGrantSet set;
  set.add(std::move(entry));
  return set;
}

AllowedPathGrantSet AllowedPathGrantSet::from_entries(std::vector<AllowedPathEntry> entries) {
  AllowedPathGrantSet set;
  for (AllowedPathEntry& entry : entries) set.add(std::move(entry));
  return set;
}

std::optional<std::string> AllowedPathGrantSet::approval_subject() const {
  const auto& list = entries();
  if (list.empty()) return std::nullopt;
  if (list.size() == 1) return base::utf8_lossy(list.front().path.native());
  std::string out = std::to_string(list.size()) + " filesystem paths:";
  for (const AllowedPathEntry& entry : list) out += "\n" + base::utf8_lossy(entry.path.native());
  return out;
}

std::optional<std::string> FilesystemAccessDecision::approval_subject() const {
  if (!grants) return std::nullopt;
  return grants->approval_subject();
}

SharedAllowedPaths make_shared_allowed_paths(const fs::path& project_root) {
  return std::make_shared<rt::Locked<AllowedPaths>>(AllowedPaths(project_root));
}

AllowedPaths snapshot_allowed_paths(const SharedAllowedPaths& shared) {
  return shared->with([](const AllowedPaths& paths) { return paths; });
}

std::expected<void, core::ToolError> grant_file(const SharedAllowedPaths& shared, const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::unexpected(core::ToolError{core::ToolError::FileNotFound{}});
  AllowedPathEntry entry{AllowedPathKind::File, AllowedPathAccess::Read, std::move(canonical)};
  // The anchor is opened before the lock is taken: no file-system work under it.
  std::optional<Anchor> anchor = open_anchor(entry);
  shared->with([&](AllowedPaths& paths) { paths.add(std::move(entry), std::move(anchor)); });
  return {};
}

void merge_grant_set(AllowedPaths& session, const AllowedPathGrantSet& approved) {
  for (const AllowedPathEntry& entry : approved.entries()) {
    if (session.covers(entry)) continue;
    auto approved_anchor = approved.anchors_.find(entry.path);
    if (approved_anchor == approved.anchors_.end()) {
      session.add(entry);
      continue;
    }
    session.insert(entry, approved_anchor->second);
    // The anchor in force is the one opened before the developer was asked.
    if (session.has_entry(entry.kind, entry.path)) session.anchors_.insert_or_assign(entry.path, approved_anchor->second);
  }
}

bool verify_anchored(const GrantEntries& set, const backend::RemovalCandidate& removal) {
  const fs::path target = removal.parent_path / removal.entry_name;
  auto passes_for = [&](AllowedPathAccess access) {
    for (const AllowedPathEntry& entry : set.entries()) {
      if (!entry.allows(access, target)) continue;
      auto anchor = set.anchors().find(entry.path);
      if (anchor == set.anchors().end()) continue;
      if (anchor_leads_to_parent(entry, anchor->second, removal)) return true;
    }
    return false;
  };
  return passes_for(AllowedPathAccess::Read) && passes_for(AllowedPathAccess::Write);
}

std::optional<bool> CwdExternalCache::get(const fs::path& working_directory) const {
  std::lock_guard lock(mutex_);
  if (!value_ || value_->first != working_directory) return std::nullopt;
  return value_->second;
}

void CwdExternalCache::set(const fs::path& working_directory, bool outside) {
  std::lock_guard lock(mutex_);
  value_ = std::make_pair(working_directory, outside);
}

void CwdExternalCache::clear() {
  std::lock_guard lock(mutex_);
  value_.reset();
}

}  // namespace ow::daemon::allowed_paths
