#include "cli/doctor.hpp"

#include <cerrno>
#include <system_error>

#include "base/file_ops.hpp"
#include "base/record/yaml_writer.hpp"
#include "config/loader/environment.hpp"
#include "rt/runtime.hpp"

namespace ow::cli {
namespace fs = std::filesystem;

namespace {

std::string_view glyph(CheckStatus status) {
  switch (status) {
    case CheckStatus::pass:
      return "\u2713";
    case CheckStatus::fail:
      return "\u2717";
    case CheckStatus::warn:
      return "\u26A0";
  }
  return "?";
}

std::string checklist(const DoctorReport& report) {
  std::string out;
  for (const Check& check : report.checks) {
    out += "  ";
    out += glyph(check.status);
    out += ' ' + check.name + " \u2014 " + check.detail + '\n';
  }
  out += '\n';
  out += std::to_string(report.summary.passed) + " ok, " + std::to_string(report.summary.warnings) + " warnings, " +
         std::to_string(report.summary.failures) + " failures\n";
  return out;
}

}  // namespace

DoctorReport doctor_report(std::vector<Check> checks) {
  DoctorReport report;
  report.summary.total = checks.size();
  for (const Check& check : checks) {
    switch (check.status) {
      case CheckStatus::pass:
        ++report.summary.passed;
        break;
      case CheckStatus::warn:
        ++report.summary.warnings;
        break;
      case CheckStatus::fail:
        ++report.summary.failures;
        break;
    }
  }
  report.checks = std::move(checks);
  return report;
}

std::expected<std::string, std::string> render_doctor(const DoctorReport& report, OutputFormat format) {
  try {
    switch (format) {
      case OutputFormat::human:
        return checklist(report);
      case OutputFormat::json:
        return rl::to_json(report) + "\n";
      case OutputFormat::json_pretty:
        return rl::to_json_pretty(report) + "\n";
      case OutputFormat::yaml:
        return rl::to_yaml(report);  // ends in its line feed
    }
  } catch (const rl::WriteError& error) {
    return std::unexpected("failed to serialize: " + std::string(error.what()));
  }
  return std::unexpected(std::string("failed to serialize: unknown format"));
}

CommandOutcome run_doctor(const DoctorArgs& args, const std::optional<fs::path>& config_dir, DoctorChecks& checks,
                          const OutputWriter& out) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) {
    return report("failed to read current working directory: " + base::FileError{"", {}, ec.value()}.os_message());
  }
  DoctorInputs inputs{cwd, std::nullopt, {}, config_dir.has_value()};
  if (config_dir) {
    inputs.project_config_dir = *config_dir;
  } else {
    inputs.project_config_dir = cwd / ".ostrawind";
    inputs.global_config_dir = config::user_config_dir();
  }
  std::expected<std::vector<Check>, std::string> found;
  {
    std::optional<rt::Runtime> runtime;
    try {
      runtime.emplace(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::multi_thread, .worker_threads = 3,
                                         .thread_name = "ostrawind-doctor"});
    } catch (const std::system_error& error) {  // a worker thread could not be started
      return report("failed to build the async runtime: " +
                    base::FileError{"", {}, error.code().value()}.os_message());
    }
    found = checks.run(*runtime, inputs);
  }
  if (!found) return report(found.error());
  const DoctorReport result = doctor_report(std::move(*found));
  auto text = render_doctor(result, args.format);
  if (!text) return report(text.error());
  if (!out(*text)) return report("failed to write doctor output: " + base::FileError{"", {}, errno}.os_message());
  if (result.summary.failures > 0) return report("doctor detected failures");
  return {};
}

}  // namespace ow::cli
