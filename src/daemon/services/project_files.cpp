#include "daemon/services/project_files.hpp"

namespace ow::daemon::services {

ProductionFileCatalogCache::ProductionFileCatalogCache(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}

std::uint64_t ProductionFileCatalogCache::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void ProductionFileCatalogCache::invalidate() {
  std::map<FileCatalogKey, Registration> dropped;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    entries_.clear();
    dropped.swap(builds_);
  }
  // The senders close (and wake their waiters) here, outside the lock.
}

const ProductionFileCatalogCache::Entry* ProductionFileCatalogCache::fresh_entry(const FileCatalogKey& key,
                                                                                 rt::Duration ttl) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || clock_->now() - it->second.stored_at >= ttl) return nullptr;
  return &it->second;
}

SharedCatalog ProductionFileCatalogCache::read(const FileCatalogKey& key, rt::Duration ttl) const {
  std::lock_guard lock(mutex_);
  const Entry* entry = fresh_entry(key, ttl);
  return entry ? entry->catalog : nullptr;
}

BuildStart ProductionFileCatalogCache::start_build(const FileCatalogKey& key, rt::Duration ttl) {
  // A registration of an earlier generation is replaced; its sender closes after the lock.
  std::optional<Registration> replaced;
  std::lock_guard lock(mutex_);
  if (fresh_entry(key, ttl)) return BuildStart{BuildStart::Fresh{}};
  auto it = builds_.find(key);
  if (it != builds_.end() && it->second.generation == generation_)
    return BuildStart{BuildStart::Wait{it->second.sender.subscribe()}};
  if (it != builds_.end()) {
    replaced.emplace(std::move(it->second));
    builds_.erase(it);
  }
  builds_.emplace(key, Registration{rt::watch::channel<std::uint64_t>(0).first, generation_});
  return BuildStart{BuildStart::Build{generation_}};
}

void ProductionFileCatalogCache::abandon_build(const FileCatalogKey& key, std::uint64_t generation) {
  std::optional<Registration> dropped;
  std::lock_guard lock(mutex_);
  auto it = builds_.find(key);
  if (it == builds_.end() || it->second.generation != generation) return;
  dropped.emplace(std::move(it->second));
  builds_.erase(it);
}

StoreOutcome ProductionFileCatalogCache::store(SharedCatalog catalog, const FileCatalogKey& key,
                                               std::uint64_t generation, rt::Duration ttl) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return StoreOutcome::Stale;
  if (auto it = builds_.find(key); it != builds_.end()) {
    it->second.sender.send_replace(generation);
    builds_.erase(it);
  }
  if (fresh_entry(key, ttl)) return StoreOutcome::AlreadyFresh;
  entries_.insert_or_assign(key, Entry{std::move(catalog), clock_->now()});
  return StoreOutcome::Stored;
}

std::uint64_t InMemoryFileCatalogCache::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void InMemoryFileCatalogCache::invalidate() {
  std::lock_guard lock(mutex_);
  ++generation_;
  entries_.clear();
}

SharedCatalog InMemoryFileCatalogCache::fresh(const FileCatalogKey& key, rt::Duration ttl) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || std::chrono::steady_clock::now() - it->second.second >= ttl) return nullptr;
  return it->second.first;
}

SharedCatalog InMemoryFileCatalogCache::read(const FileCatalogKey& key, rt::Duration ttl) const {
  std::lock_guard lock(mutex_);
  return fresh(key, ttl);
}

BuildStart InMemoryFileCatalogCache::start_build(const FileCatalogKey& key, rt::Duration ttl) {
  std::lock_guard lock(mutex_);
  if (fresh(key, ttl)) return BuildStart{BuildStart::Fresh{}};
  return BuildStart{BuildStart::Build{generation_}};
}

StoreOutcome InMemoryFileCatalogCache::store(SharedCatalog catalog, const FileCatalogKey& key, std::uint64_t generation,
                                             rt::Duration ttl) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return StoreOutcome::Stale;
  if (fresh(key, ttl)) return StoreOutcome::AlreadyFresh;
  entries_.insert_or_assign(key, std::pair{std::move(catalog), std::chrono::steady_clock::now()});
  return StoreOutcome::Stored;
}

InMemoryProjectFileWalker::InMemoryProjectFileWalker(std::vector<std::string> entries) : entries_(std::move(entries)) {}

EnumerateResult InMemoryProjectFileWalker::enumerate_project_files_with_policy(const std::filesystem::path&,
                                                                               const FileCatalogSettings&) const {
  std::lock_guard lock(mutex_);
  ++walks_;
  return EnumerateResult{entries_, entries_.size(), false};
}

InMemoryAgentBlockChecker::InMemoryAgentBlockChecker(std::set<std::string, std::less<>> blocked)
    : blocked_(std::move(blocked)) {}

bool InMemoryAgentBlockChecker::is_blocked(std::string_view path) const { return blocked_.contains(path); }

}  // namespace ow::daemon::services
