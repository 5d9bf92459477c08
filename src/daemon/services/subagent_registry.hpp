// The loaded sub-agent definitions as prompt assembly reads them. The sub-agent subsystem
// implements this; InMemorySubagentRegistry serves until it does.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::services {

struct SubagentDefinition {
  std::string name;
  std::string description;
  std::optional<std::string> model;   // the configured model setting, as written
  friend bool operator==(const SubagentDefinition&, const SubagentDefinition&) = default;
};

class SubagentRegistry {
 public:
  virtual ~SubagentRegistry() = default;
  // Sorted by name (byte order).
  virtual std::vector<SubagentDefinition> definitions() const = 0;
  virtual std::vector<SubagentDefinition> list() const = 0;
  virtual std::optional<SubagentDefinition> get(std::string_view name) const = 0;
};

class InMemorySubagentRegistry final : public SubagentRegistry {
 public:
  explicit InMemorySubagentRegistry(std::vector<SubagentDefinition> defs = {}) : defs_(std::move(defs)) {}
  std::vector<SubagentDefinition> definitions() const override {
    std::vector<SubagentDefinition> out = defs_;
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  }
  std::vector<SubagentDefinition> list() const override { return defs_; }
  std::optional<SubagentDefinition> get(std::string_view name) const override {
    for (const SubagentDefinition& d : defs_) {
      if (d.name == name) return d;
    }
    return std::nullopt;
  }

 private:
  std::vector<SubagentDefinition> defs_;
};

}  // namespace ow::daemon::services
