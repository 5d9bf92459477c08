#include "cli/models_report.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/file_ops.hpp"
#include "base/record/api.hpp"
#include "base/record/yaml_writer.hpp"
#include "base/try.hpp"
#include "cli/metadata/print_command.hpp"
#include "config/inference.hpp"
#include "config/loader/effective/load.hpp"
#include "config/loader/environment.hpp"
#include "daemon/dynamic_catalog_orchestration/loading.hpp"
#include "providers/factory.hpp"

namespace ow::cli::models_report {
namespace fs = std::filesystem;

namespace {

std::string os_text(int error_number) { return base::FileError{"", {}, error_number}.os_message(); }

std::string_view yes_no(bool value) { return value ? "yes" : "no"; }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::string_view tool_loading_text(core::ToolLoading loading) {
  switch (loading) {
    case core::ToolLoading::Eager:
      return "eager";
    case core::ToolLoading::NativeDeferred:
      return "native_deferred";
    case core::ToolLoading::NoTools:
      return "no_tools";
  }
  return "eager";
}

// A tier's model only when it names one of the models: a name the lenient load left without its
// model (quarantined, or on a disabled provider) is no default the user can select.
std::optional<std::string> tier_model(const config::Config& config, const std::optional<std::string>& name) {
  if (!name || name->empty() || config.models.find(*name) == config.models.end()) return std::nullopt;
  return name;
}

// The configuration directories of the current project: `config_dir` alone when given (no
// global layer), else the user directory and the project's `.ostrawind`.
struct LoadDirs {
  std::optional<fs::path> global;
  fs::path project;
  bool explicit_dir = false;
};

std::expected<LoadDirs, ErrorReport> load_dirs(const std::optional<fs::path>& config_dir) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return report("failed to read current working directory: " + os_text(ec.value()));
  if (config_dir) return LoadDirs{std::nullopt, *config_dir, true};
  return LoadDirs{config::user_config_dir(), cwd / ".ostrawind", false};
}

// The configuration with the dynamic providers' discovered models, and the names of those models.
std::expected<ModelsSource, std::string> resolve_dynamic_catalogs(const LoadDirs& dirs, const TextWriter& err) {
  const providers::DefaultProviderFactory factory;
  auto [result, outcomes] = daemon::dynamic_catalog_orchestration::load_effective_dynamic_aware_with_outcomes(
      dirs.global, dirs.project, factory, !dirs.explicit_dir);
  for (const std::string& line : daemon::dynamic_catalog_orchestration::discovery_warning_lines(outcomes)) (void)err(line + "\n");
  if (!result) return std::unexpected(result.error().display());
  ModelsSource source{std::move(*result), {}};
  for (const auto& [name, model] : source.config.config.models)
    if (source.config.provider_is_dynamic(model.provider)) source.dynamic_models.insert(name);
  return source;
}

// The machine forms go through the printer every `print` document uses, with its line feed.
std::expected<std::string, std::string> render_document(const ModelsSource& source, OutputFormat format) {
  const ModelsReport report = build_models_report(source);
  if (format == OutputFormat::human) return render_human(report, source);
  const CommandDocFormat doc_format = format == OutputFormat::json        ? CommandDocFormat::json
                                      : format == OutputFormat::json_pretty ? CommandDocFormat::json_pretty
                                                                            : CommandDocFormat::yaml;
  auto text = metadata::render_in_format(report, doc_format);
  if (!text) return std::unexpected("failed to serialize: " + text.error());
  return *text + "\n";
}

}  // namespace

Streams Streams::standard() {
  return {[](std::string_view text) { return write_all(STDOUT_FILENO, text); },
          [](std::string_view text) { return write_all(STDERR_FILENO, text); }};
}

std::string_view variant_str(config::ModelVariant variant) {
  switch (variant) {
    case config::ModelVariant::claude:
      return "claude";
    case config::ModelVariant::openai:
      return "openai";
    case config::ModelVariant::gemini:
      return "gemini";
    case config::ModelVariant::other:
      return "other";
  }
  return "other";
}

std::string mark_default(std::string_view level, const std::optional<std::string>& default_level) {
  if (default_level && *default_level == level) return std::string(level) + " (default)";
  return std::string(level);
}

std::string describe_reasoning(const config::ModelConfig& model) {
  if (!model.reasoning || model.reasoning->is_no_reasoning()) return "none";
  if (const auto* thinking = model.reasoning->thinking()) {
    std::string states = "thinking:on (t, default)";
    if (thinking->can_disable) states += ", thinking:off (none)";
    return "thinking; states=" + states + "; can_disable=" + std::string(yes_no(thinking->can_disable));
  }
  const auto& effort = *model.reasoning->effort();
  std::optional<std::string> resolved;
  if (auto level = config::resolve_reasoning_effort_for_model(model, std::nullopt); level && *level) {
    resolved = std::string((*level)->as_str());
  }
  std::vector<std::string> levels;
  for (const std::string& level : effort.levels) {
    if (config::effort_level_selectable(level, effort.can_disable)) levels.push_back(mark_default(level, resolved));
  }
  if (config::synthetic_disable_option(effort.levels, effort.can_disable)) levels.push_back(mark_default("none", resolved));
  return "effort set=" + effort.effort_set + "; levels=" + join(levels, ", ") +
         "; can_disable=" + std::string(yes_no(effort.can_disable));
}

std::vector<std::string> selectable_references(const config::ModelConfig& model) {
  std::vector<std::string> references{model.name};
  if (!model.reasoning) return references;
  if (const auto* thinking = model.reasoning->thinking()) {
    references.push_back(model.name + "(t)");
    if (thinking->can_disable) references.push_back(model.name + "(none)");
  } else if (const auto* effort = model.reasoning->effort()) {
    if (config::synthetic_disable_option(effort->levels, effort->can_disable)) references.push_back(model.name + "(none)");
    for (const std::string& level : effort->levels) {
      if (config::effort_level_selectable(level, effort->can_disable)) references.push_back(model.name + "(" + level + ")");
    }
  }
  return references;
}

ModelReportEntry build_report_entry(const config::ModelConfig& model, const ModelsSource& source) {
  const config::Config& config = source.config.config;
  const auto is = [&](const std::optional<std::string>& tier) {
    const auto name = tier_model(config, tier);
    return name && *name == model.name;
  };
  return ModelReportEntry{
      .name = model.name,
      .provider = model.provider,
      .provider_name = model.provider_name,
      .variant = std::string(variant_str(model.variant)),
      .tool_loading = std::string(tool_loading_text(model.tool_loading)),
      .reasoning = model.reasoning,
      .selectable = selectable_references(model),
      .is_default = is(config.default_model),
      .is_small = is(config.default_small_model),
      .is_nano = is(config.default_nano_model),
      .is_dynamic = source.dynamic_models.contains(model.name),
  };
}

ModelsReport build_models_report(const ModelsSource& source) {
  const config::Config& config = source.config.config;
  ModelsReport report;
  report.default_model = tier_model(config, config.default_model).value_or("");
  report.default_small_model = tier_model(config, config.default_small_model);
  report.default_nano_model = tier_model(config, config.default_nano_model);
  for (const auto& [name, model] : config.models) report.models.push_back(build_report_entry(model, source));
  return report;
}

std::string render_human(const ModelsReport& report, const ModelsSource& source) {
  std::string out = "default_model: " + report.default_model + "\n";
  if (report.default_small_model) out += "default_small_model: " + *report.default_small_model + "\n";
  if (report.default_nano_model) out += "default_nano_model: " + *report.default_nano_model + "\n";
  if (report.models.empty()) return out + "\nno models configured\n";
  out += "\nmodels:\n";
  for (const ModelReportEntry& entry : report.models) {
    std::vector<std::string> tags;
    if (entry.is_default) tags.emplace_back("default");
    if (entry.is_small) tags.emplace_back("small");
    if (entry.is_nano) tags.emplace_back("nano");
    if (entry.is_dynamic) tags.emplace_back("dynamic");
    out += "- " + entry.name;
    if (!tags.empty()) out += " (" + join(tags, ", ") + ")";
    out += "\n  provider: " + entry.provider + "/" + entry.provider_name;
    out += "\n  variant: " + entry.variant;
    out += "\n  tool_loading: " + entry.tool_loading;
    const auto model = source.config.config.models.find(entry.name);
    out += "\n  reasoning: " +
           (model == source.config.config.models.end() ? std::string("none") : describe_reasoning(model->second));
    out += "\n  selectable: " + join(entry.selectable, ", ") + "\n";
  }
  return out;
}

std::expected<std::optional<config::TolerantEffectiveLoad>, ErrorReport> load_tolerant_config(
    const std::optional<fs::path>& config_dir, const TextWriter& err) {
  auto dirs = OW_TRY(load_dirs(config_dir));
  auto load = dirs.explicit_dir ? config::load_effective_from_explicit_files_tolerant(std::nullopt, dirs.project)
                                 : config::load_effective_from_files_tolerant(dirs.global, dirs.project);
  if (!load) return report(load.error().display());
  for (const config::ProviderConfig& provider : load->providers()) {
    if (load->effective().provider_is_dynamic(provider.name)) return std::optional<config::TolerantEffectiveLoad>();
  }
  std::string warnings;
  for (const auto& warning : load->quarantine_warnings()) {
    warnings += "warning: ${" + warning.variable + "} referenced in " + warning.path + " at " + warning.pointer +
                " \u2014 " + warning.message + "\n";
  }
  for (const auto& unsupported : load->unsupported_provider_protocols()) {
    const config::ConfigDiagnostic diagnostic = unsupported.isolation_warning();
    warnings += "warning: " + diagnostic.path + ": " + diagnostic.message + "\n";
  }
  if (!warnings.empty()) (void)err(warnings);
  return std::optional(std::move(*load));
}

std::expected<ModelsSource, ErrorReport> load_models_source(const std::optional<fs::path>& config_dir,
                                                            const TextWriter& err) {
  auto tolerant = OW_TRY(load_tolerant_config(config_dir, err));
  if (tolerant) return ModelsSource{tolerant->effective(), {}};

  auto dirs = OW_TRY(load_dirs(config_dir));
  auto strict = dirs.explicit_dir ? config::load_effective_from_explicit_files(std::nullopt, dirs.project)
                                   : config::load_effective_from_files(dirs.global, dirs.project);
  if (!strict) return report(strict.error().display());
  auto dynamic = resolve_dynamic_catalogs(dirs, err);
  if (!dynamic) {
    (void)err("warning: dynamic catalog resolution failed; dynamic models are not shown: " + dynamic.error() + "\n");
    return ModelsSource{std::move(*strict), {}};
  }
  return std::move(*dynamic);
}

CommandOutcome run_models_report(const std::optional<fs::path>& config_dir, OutputFormat format,
                                 const Streams& streams) {
  auto source = OW_TRY(load_models_source(config_dir, streams.err));
  auto text = render_document(source, format);
  if (!text) return report(text.error());
  if (!streams.out(*text)) return report("failed to write model list: " + os_text(errno));
  return {};
}

CommandOutcome run_print_models(const std::optional<fs::path>& config_dir, OutputFormat format,
                                const Streams& streams) {
  if (format != OutputFormat::human) return run_models_report(config_dir, format, streams);
  auto source = OW_TRY(load_models_source(config_dir, streams.err));
  std::set<std::string> seen;
  std::string text;
  for (const auto& [name, model] : source.config.config.models) {
    for (std::string& reference : selectable_references(model)) {
      if (seen.insert(reference).second) text += reference + "\n";
    }
  }
  if (text.empty()) return {};
  if (!streams.out(text)) return report("failed to write model candidates: " + os_text(errno));
  return {};
}

}  // namespace ow::cli::models_report
