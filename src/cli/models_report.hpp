// The `models` report and the model candidates of `print models`: which models the effective
// configuration of the current project offers, how each is reached and which references
// `--model` accepts for it. Both read the configuration through one lenient load and compute the
// references with one function, so the two surfaces never disagree. Neither starts a daemon.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "cli/cli_types.hpp"
#include "cli/report.hpp"
#include "config/effective_config.hpp"
#include "config/loader/tolerant.hpp"
#include "config/model.hpp"
#include "config/reasoning.hpp"

namespace ow::cli::models_report {

struct ModelReportEntry {
  std::string name;
  std::string provider;
  std::string provider_name;
  std::string variant;        // variant_str
  std::string tool_loading;   // "eager", "native_deferred" or "no_tools"
  std::optional<config::ModelReasoningCapability> reasoning;   // written as null when absent
  std::vector<std::string> selectable;
  bool is_default = false;
  bool is_small = false;
  bool is_nano = false;
  bool is_dynamic = false;
  friend bool operator==(const ModelReportEntry&, const ModelReportEntry&) = default;
};
OW_RL_DECLARE(ModelReportEntry);

struct ModelsReport {
  std::string default_model;   // empty when none is configured
  std::optional<std::string> default_small_model;
  std::optional<std::string> default_nano_model;
  std::vector<ModelReportEntry> models;   // in the configuration's model order
  friend bool operator==(const ModelsReport&, const ModelsReport&) = default;
};
OW_RL_DECLARE(ModelsReport);

// Writes text to one of the process's streams (or a test's buffer); false when the write failed,
// with errno telling why.
using TextWriter = std::function<bool(std::string_view)>;

struct Streams {
  TextWriter out;
  TextWriter err;
  static Streams standard();
};

// The configuration the report describes: the lenient load, or the strict one with what the
// dynamic catalogs added.
struct ModelsSource {
  config::EffectiveConfig config;
  std::set<std::string> dynamic_models;   // the model keys a dynamic catalog brought
};

std::string_view variant_str(config::ModelVariant variant);
// "{level} (default)" when `default_level` is given and equal to `level` byte for byte.
std::string mark_default(std::string_view level, const std::optional<std::string>& default_level);
std::string describe_reasoning(const config::ModelConfig& model);
// The plain name, then the reasoning suffixes `--model` accepts, in the order they are offered.
std::vector<std::string> selectable_references(const config::ModelConfig& model);
ModelReportEntry build_report_entry(const config::ModelConfig& model, const ModelsSource& source);
ModelsReport build_models_report(const ModelsSource& source);
// The human form of a report built from `source`.
std::string render_human(const ModelsReport& report, const ModelsSource& source);

// The lenient load of the current project (or of `config_dir` alone). Nothing when a provider of
// the load has a dynamic catalog: the caller takes the strict path then, and nothing is printed.
// Otherwise the load's quarantine and unsupported-protocol warnings go to `err` first.
std::expected<std::optional<config::TolerantEffectiveLoad>, ErrorReport> load_tolerant_config(
    const std::optional<std::filesystem::path>& config_dir, const TextWriter& err);
// The lenient load, or the strict load with its dynamic catalogs resolved; a failed resolution
// is a warning on `err` and leaves the dynamic models out.
std::expected<ModelsSource, ErrorReport> load_models_source(const std::optional<std::filesystem::path>& config_dir,
                                                            const TextWriter& err);

CommandOutcome run_models_report(const std::optional<std::filesystem::path>& config_dir, OutputFormat format,
                                 const Streams& streams);
// `print models`: the deduplicated references one per line, or the report in a machine format.
CommandOutcome run_print_models(const std::optional<std::filesystem::path>& config_dir, OutputFormat format,
                                const Streams& streams);

}  // namespace ow::cli::models_report
