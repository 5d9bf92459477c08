// Inside a duder pane the interface tells duder, by running its executable with `pane`
// subcommands, whether the agent works, idles or waits on the user, which model and facet it
// uses, and that the pane is released when the interface ends. All duder work happens on one
// worker task; duder failures never reach the screen (DEBUG lines only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/tui/duder/sequence_store.hpp"
#include "cli/tui/lifecycle/lifecycle.hpp"
#include "cli/tui/link/sinks.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::cli::tui {
struct AppState;
}

namespace ow::cli::tui::duder {

inline constexpr std::string_view kLogTarget = "ostrawind_cli::tui::duder";

struct AgentState {
  enum class Kind : std::uint8_t { working, idle, blocked };
  Kind kind = Kind::idle;
  std::string label;  // only when blocked
  std::string_view word() const;
  friend bool operator==(const AgentState&, const AgentState&) = default;
};

struct Observation {
  AgentState state;
  std::string session_id;
  std::string model;  // empty when none
  std::string facet;
  friend bool operator==(const Observation&, const Observation&) = default;
};

Observation observe_state(const AppState& state);

struct AgentReport {
  std::string session_id;
  AgentState state;
  std::uint64_t seq = 0;
};
struct MetadataReport {
  std::string model;
  std::string facet;
};
struct Release {
  std::uint64_t seq = 0;
};
using ReporterCommand = std::variant<AgentReport, MetadataReport, Release>;

// The arguments after the program (`bin_path`); no shell is involved.
std::vector<std::string> build_command_spec(const DuderEnv& env, const ReporterCommand& command);

// Milliseconds since the Unix epoch: 0 before it, saturating at the largest value.
std::uint64_t wall_clock_ms();

// What the reporter runs on; production uses the runtime's clock, the wall clock and the file store.
struct ReporterOptions {
  rt::Clock* clock = nullptr;  // the current runtime's when absent
  std::function<std::uint64_t()> wall_ms = wall_clock_ms;
  std::shared_ptr<SequenceStore> store;
  rt::Duration command_limit = std::chrono::seconds(2);
  rt::Duration reservation_budget = std::chrono::seconds(1);
  rt::Duration shutdown_bound = std::chrono::seconds(4);
};

class DuderReporterHandle {
 public:
  // Spawns the worker on the current runtime; the store is a `FileSequenceStore` over `root`.
  static DuderReporterHandle start(DuderEnv env, const std::filesystem::path& root);
  static DuderReporterHandle start(DuderEnv env, ReporterOptions options);

  // Hands the state's observation to the worker when it differs from the last one. Never blocks on duder.
  void observe(const AppState& state) const;
  void observe(Observation observation) const;
  // Stops the reporter and waits, within the shutdown bound, for the worker's final release.
  rt::Task<void> shutdown() const;
  // No duder command carries a title: it is only kept for the debug log.
  void report_title(std::string_view title) const;
  bool active() const;

  struct Shared;

 private:
  explicit DuderReporterHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Runs `bin_path` with `args`, standard streams on /dev/null, for at most the command limit;
// true only when it ran and exited successfully. Unforced runs start only while the reporter is active.
rt::Task<bool> run_command(DuderReporterHandle::Shared& shared, std::vector<std::string> args, bool forced,
                           rt::watch::Receiver<bool>* shutdown);
// A sequence number from the store, on the blocking pool within the reservation budget.
rt::Task<std::optional<std::uint64_t>> reserve_async(DuderReporterHandle::Shared& shared,
                                                      rt::watch::Receiver<bool>* shutdown);

// The render sink's orchestrator reporter inside a duder pane.
class DuderTitleReporter final : public OrchestratorReporter {
 public:
  explicit DuderTitleReporter(DuderReporterHandle handle) : handle_(std::move(handle)) {}
  void report_title(std::string_view title) override { handle_.report_title(title); }

 private:
  DuderReporterHandle handle_;
};

}  // namespace ow::cli::tui::duder
