// The catalog of project files that `@` file references and `GET /files` are served from: the
// one cache the daemon state keeps, which coordinates builds per key and generation, the
// bounded walk that fills it, and the `.agentblock` deny list. The walk and the checker are
// implemented by their owners (project file walking, protections); the in-memory forms serve
// tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/clock.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::services {

// The configuration's file-catalog settings, with their defaults.
struct FileCatalogSettings {
  std::uint64_t max_files = 250000;
  std::uint64_t max_duration_ms = 15000;
  bool exclude_generated = true;
  std::uint64_t cache_ttl_secs = 30;
  friend bool operator==(const FileCatalogSettings&, const FileCatalogSettings&) = default;
};

// One walk's outcome: sorted project-relative paths (directories end in "/"), the entries the
// walk visited and whether it stopped at its budget. Never changed once built.
struct EnumerateResult {
  std::vector<std::string> files;
  std::uint64_t visited_entries = 0;
  bool truncated = false;
  friend bool operator==(const EnumerateResult&, const EnumerateResult&) = default;
};
using SharedCatalog = std::shared_ptr<const EnumerateResult>;

// What a catalog lists. The generation is the cache's counter when the request started, so a
// request after an invalidation never shares a catalog or a build with one before it.
struct FileCatalogKey {
  std::uint64_t generation = 0;
  bool include_ignored = false;
  bool from_files_route = false;
  friend auto operator<=>(const FileCatalogKey&, const FileCatalogKey&) = default;
};

// The answer of `start_build`.
struct BuildStart {
  // The caller is the key's builder and ends with `store` or `abandon_build` of this generation.
  struct Build {
    std::uint64_t generation;
  };
  // Another build of the key runs in this generation: the receiver changes when it stores and
  // closes when its registration is dropped.
  struct Wait {
    rt::watch::Receiver<std::uint64_t> receiver;
  };
  // A fresh entry exists: read it.
  struct Fresh {};
  std::variant<Build, Wait, Fresh> v;
};

enum class StoreOutcome { Stored, AlreadyFresh, Stale };

// Every operation is short and never waits; builds and waits happen outside it.
class FileCatalogCache {
 public:
  virtual ~FileCatalogCache() = default;
  virtual std::uint64_t generation() const = 0;
  // Raises the generation and forgets every entry and build (their waiters wake as closed).
  virtual void invalidate() = 0;
  // The key's catalog while it is younger than `ttl`.
  virtual SharedCatalog read(const FileCatalogKey& key, rt::Duration ttl) const = 0;
  virtual BuildStart start_build(const FileCatalogKey& key, rt::Duration ttl) = 0;
  // Drops the key's build registration when it is the one of `generation`.
  virtual void abandon_build(const FileCatalogKey& key, std::uint64_t generation) = 0;
  // Refused (`Stale`) when an invalidation came after `generation`; otherwise ends the key's build
  // (waking its waiters) and keeps the catalog unless a fresh one is already held.
  virtual StoreOutcome store(SharedCatalog catalog, const FileCatalogKey& key, std::uint64_t generation,
                             rt::Duration ttl) = 0;
};

// The daemon's cache: one mutex around the maps, taken once per operation.
class ProductionFileCatalogCache final : public FileCatalogCache {
 public:
  explicit ProductionFileCatalogCache(std::shared_ptr<rt::Clock> clock = rt::system_clock());
  std::uint64_t generation() const override;
  void invalidate() override;
  SharedCatalog read(const FileCatalogKey& key, rt::Duration ttl) const override;
  BuildStart start_build(const FileCatalogKey& key, rt::Duration ttl) override;
  void abandon_build(const FileCatalogKey& key, std::uint64_t generation) override;
  StoreOutcome store(SharedCatalog catalog, const FileCatalogKey& key, std::uint64_t generation,
                     rt::Duration ttl) override;

 private:
  struct Entry {
    SharedCatalog catalog;
    rt::Instant stored_at;
  };
  struct Registration {
    rt::watch::Sender<std::uint64_t> sender;
    std::uint64_t generation = 0;
  };
  const Entry* fresh_entry(const FileCatalogKey& key, rt::Duration ttl) const;

  std::shared_ptr<rt::Clock> clock_;
  mutable std::mutex mutex_;
  std::map<FileCatalogKey, Entry> entries_;
  std::map<FileCatalogKey, Registration> builds_;
  std::uint64_t generation_ = 0;
};

// Entries and generations without build coordination: `start_build` never answers `Wait`, so
// every cold caller builds.
class InMemoryFileCatalogCache final : public FileCatalogCache {
 public:
  std::uint64_t generation() const override;
  void invalidate() override;
  SharedCatalog read(const FileCatalogKey& key, rt::Duration ttl) const override;
  BuildStart start_build(const FileCatalogKey& key, rt::Duration ttl) override;
  void abandon_build(const FileCatalogKey&, std::uint64_t) override {}
  StoreOutcome store(SharedCatalog catalog, const FileCatalogKey& key, std::uint64_t generation,
                     rt::Duration ttl) override;

 private:
  SharedCatalog fresh(const FileCatalogKey& key, rt::Duration ttl) const;

  mutable std::mutex mutex_;
  std::map<FileCatalogKey, std::pair<SharedCatalog, std::chrono::steady_clock::time_point>> entries_;
  std::uint64_t generation_ = 0;
};

class ProjectFileWalker {
 public:
  virtual ~ProjectFileWalker() = default;
  // The bounded, ignore-respecting walk.
  virtual EnumerateResult enumerate_project_files_with_policy(const std::filesystem::path& root,
                                                              const FileCatalogSettings& settings) const = 0;
};

class LazyAgentBlockChecker {
 public:
  virtual ~LazyAgentBlockChecker() = default;
  virtual bool is_blocked(std::string_view project_relative_path) const = 0;
};

// A fixed list of entries, counting how often it was asked.
class InMemoryProjectFileWalker final : public ProjectFileWalker {
 public:
  explicit InMemoryProjectFileWalker(std::vector<std::string> entries = {});
  EnumerateResult enumerate_project_files_with_policy(const std::filesystem::path&,
                                                      const FileCatalogSettings&) const override;
  std::size_t walks() const {
    std::lock_guard lock(mutex_);
    return walks_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
  mutable std::size_t walks_ = 0;
};

class InMemoryAgentBlockChecker final : public LazyAgentBlockChecker {
 public:
  explicit InMemoryAgentBlockChecker(std::set<std::string, std::less<>> blocked = {});
  bool is_blocked(std::string_view path) const override;

 private:
  std::set<std::string, std::less<>> blocked_;
};

}  // namespace ow::daemon::services
