// The `doctor` command's dispatch branch: the directories it checks, the runtime the checks run
// on, and the output of their results (a checklist, or the report in a machine format). The
// checks sit behind DoctorChecks (doctor_checks.hpp has the production run).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record/decl.hpp"
#include "cli/cli_types.hpp"
#include "cli/report.hpp"

namespace ow::rt {
class Runtime;
}

namespace ow::cli {

enum class CheckStatus : std::uint8_t { pass, fail, warn };
OW_RL_DECLARE(CheckStatus);

struct Check {
  std::string name;
  CheckStatus status = CheckStatus::pass;
  std::string detail;
  static Check pass(std::string_view name, std::string detail) { return {std::string(name), CheckStatus::pass, std::move(detail)}; }
  static Check warn(std::string_view name, std::string detail) { return {std::string(name), CheckStatus::warn, std::move(detail)}; }
  static Check fail(std::string_view name, std::string detail) { return {std::string(name), CheckStatus::fail, std::move(detail)}; }
  friend bool operator==(const Check&, const Check&) = default;
};
OW_RL_DECLARE(Check);

struct DoctorSummary {
  std::uint64_t total = 0;
  std::uint64_t passed = 0;
  std::uint64_t warnings = 0;
  std::uint64_t failures = 0;
  friend bool operator==(const DoctorSummary&, const DoctorSummary&) = default;
};
OW_RL_DECLARE(DoctorSummary);

struct DoctorReport {
  std::vector<Check> checks;
  DoctorSummary summary;
  friend bool operator==(const DoctorReport&, const DoctorReport&) = default;
};
OW_RL_DECLARE(DoctorReport);

DoctorReport doctor_report(std::vector<Check> checks);

struct DoctorInputs {
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> global_config_dir;
  std::filesystem::path project_config_dir;
  bool explicit_config = false;  // the root --config-dir named the configuration
};

// The start-up readiness checks, in their order; an error ends the command with its report.
class DoctorChecks {
 public:
  virtual ~DoctorChecks() = default;
  virtual std::expected<std::vector<Check>, std::string> run(rt::Runtime& runtime, const DoctorInputs& inputs) = 0;
};

// The daemon's start-up load steps, run in this process against a throw-away session.
class ProductionDoctorChecks final : public DoctorChecks {
 public:
  std::expected<std::vector<Check>, std::string> run(rt::Runtime& runtime, const DoctorInputs& inputs) override;
};

// Writes text to standard output (or a test's buffer); false when the write failed.
using OutputWriter = std::function<bool(std::string_view)>;

// The output of `format`, line feed included; an error is "failed to serialize: {cause}".
std::expected<std::string, std::string> render_doctor(const DoctorReport& report, OutputFormat format);

// The whole branch: output first, then "doctor detected failures" when a check failed.
CommandOutcome run_doctor(const DoctorArgs& args, const std::optional<std::filesystem::path>& config_dir,
                          DoctorChecks& checks, const OutputWriter& out);

}  // namespace ow::cli
