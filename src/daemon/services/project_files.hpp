// The catalog of project files that `@` file references are checked against: the cache the
// daemon state keeps, the bounded walk that fills it, and the `.agentblock` deny list. Their
// owners (daemon state and wiring, project file walking) implement these; the in-memory forms
// serve until they do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::services {

// The configuration's file-catalog settings, with their defaults.
struct FileCatalogSettings {
  std::uint64_t max_files = 250000;
  std::uint64_t max_duration_ms = 15000;
  bool exclude_generated = true;
  friend bool operator==(const FileCatalogSettings&, const FileCatalogSettings&) = default;
};

class FileCatalogCache {
 public:
  virtual ~FileCatalogCache() = default;
  // Project-relative paths when a catalog valid for the generation is held; nothing when cold.
  virtual std::optional<std::vector<std::string>> read(std::uint64_t generation,
                                                       const FileCatalogSettings& settings) const = 0;
  virtual void store(std::uint64_t generation, const FileCatalogSettings& settings, std::vector<std::string> entries) = 0;
};

class ProjectFileWalker {
 public:
  virtual ~ProjectFileWalker() = default;
  // The bounded walk: project-relative paths, directories with a trailing "/".
  virtual std::vector<std::string> enumerate_project_files_with_policy(const std::filesystem::path& root,
                                                                       const FileCatalogSettings& settings) const = 0;
};

class LazyAgentBlockChecker {
 public:
  virtual ~LazyAgentBlockChecker() = default;
  virtual bool is_blocked(std::string_view project_relative_path) const = 0;
};

class InMemoryFileCatalogCache final : public FileCatalogCache {
 public:
  std::optional<std::vector<std::string>> read(std::uint64_t generation, const FileCatalogSettings& settings) const override {
    std::lock_guard lock(mutex_);
    if (!entries_ || generation_ != generation || settings_ != settings) return std::nullopt;
    return entries_;
  }
  void store(std::uint64_t generation, const FileCatalogSettings& settings, std::vector<std::string> entries) override {
    std::lock_guard lock(mutex_);
    generation_ = generation;
    settings_ = settings;
    entries_ = std::move(entries);
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  FileCatalogSettings settings_;
  std::optional<std::vector<std::string>> entries_;
};

// A fixed list of entries, counting how often it was asked.
class InMemoryProjectFileWalker final : public ProjectFileWalker {
 public:
  explicit InMemoryProjectFileWalker(std::vector<std::string> entries = {}) : entries_(std::move(entries)) {}
  std::vector<std::string> enumerate_project_files_with_policy(const std::filesystem::path&,
                                                               const FileCatalogSettings&) const override {
    std::lock_guard lock(mutex_);
    ++walks_;
    return entries_;
  }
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
  explicit InMemoryAgentBlockChecker(std::set<std::string, std::less<>> blocked = {}) : blocked_(std::move(blocked)) {}
  bool is_blocked(std::string_view path) const override { return blocked_.contains(path); }

 private:
  std::set<std::string, std::less<>> blocked_;
};

}  // namespace ow::daemon::services
