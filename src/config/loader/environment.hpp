// What configuration loading reads from the process besides files: environment variables, and
// the pause between two polls of a running substitution command. Both are effects so tests can
// replace them (no setenv races, no real sleeps).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ow::config {

class Environment {
 public:
  virtual ~Environment() = default;
  // The value when the variable is set and valid UTF-8; the empty string counts as set.
  virtual std::optional<std::string> var(std::string_view name) const = 0;
};

// The process environment.
class ProductionEnvironment final : public Environment {
 public:
  std::optional<std::string> var(std::string_view name) const override;
};

// A fixed set of variables (tests, callers that pass an environment of their own).
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars);
  void set(std::string name, std::string value);
  std::optional<std::string> var(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// Called between two polls of a running command.
class CommandTiming {
 public:
  virtual ~CommandTiming() = default;
  virtual void wait() = 0;
};

// Sleeps 20 milliseconds.
class RealCommandTiming final : public CommandTiming {
 public:
  void wait() override;
};

// The effects one load uses.
struct LoadEffects {
  const Environment* environment = nullptr;
  CommandTiming* timing = nullptr;
  static LoadEffects production();
  const Environment& env() const { return *environment; }
};

// OSTRAWIND_CONFIG_PATH (as given), else $XDG_CONFIG_HOME/ostrawind, else
// $HOME/.config/ostrawind; empty and non-UTF-8 values count as unset.
std::optional<std::filesystem::path> user_config_dir(const Environment& env);
std::optional<std::filesystem::path> user_config_dir();

}  // namespace ow::config
