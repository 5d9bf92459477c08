// The parts of an exec run's set-up that need no session state: the configuration load and the
// model check before anything is created, the texts of failed start-up phases, the execute
// facet, and tracing into the session's trace.jsonl.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log/log.hpp"
#include "cli/exec/run_detail.hpp"
#include "config/loader/effective/load.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/dynamic_catalog_orchestration/loading.hpp"
#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/services/facet_overlay.hpp"
#include "daemon/startup/startup_error.hpp"

#include "providers/factory.hpp"
namespace ow::cli::exec::run_detail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogFilter =
    "info,ostrawind_cli=debug,ostrawind_daemon=debug,ostrawind_extensions=debug,ostrawind_mcp=debug";

// trace.jsonl, and standard error too with --print-session-logs; never the mirror's mutex
// held across the file write.
class TraceSink final : public base::log::LineSink {
 public:
  TraceSink(int fd, std::shared_ptr<SharedWriter> mirror) : fd_(fd), mirror_(std::move(mirror)) {}
  ~TraceSink() override { ::close(fd_); }
  int write(std::string_view line) override {
    int failed = 0;
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = errno;
        break;
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return failed;
  }
  void mirror(std::string_view line) {
    if (mirror_) (void)mirror_->write(line);
  }

 private:
  int fd_;
  std::shared_ptr<SharedWriter> mirror_;
};

class MirroredTraceSink final : public base::log::LineSink {
 public:
  explicit MirroredTraceSink(std::unique_ptr<TraceSink> file) : file_(std::move(file)) {}
  int write(std::string_view line) override {
    const int failed = file_->write(line);
    file_->mirror(line);
    return failed;
  }

 private:
  std::unique_ptr<TraceSink> file_;
};

}  // namespace

// The phase's own text: a resolution failure carries its message without the phase's prefix.
std::string phase_text(const daemon::DaemonStartupError& e) {
  if (const auto* r = e.as<daemon::DaemonStartupError::ConfigResolution>()) return r->message;
  return e.display();
}

ExecError wiring_error(const daemon::DaemonStartupError& e) {
  std::string text = phase_text(e);
  constexpr std::string_view kAlloc = "session ID allocation failed: ";
  if (text.starts_with(kAlloc)) return ExecError(ExecError::Kind::SessionIdAllocation, text.substr(kAlloc.size()));
  return ExecError(ExecError::Kind::DaemonWiring, std::move(text));
}

std::expected<base::log::LogGuard, ExecError> init_exec_tracing(const fs::path& session_dir, bool mirror,
                                                                const std::shared_ptr<SharedWriter>& err) {
  const fs::path path = session_dir / "trace.jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error(std::strerror(errno)));
  auto filter = base::log::Filter::parse(kLogFilter);
  if (!filter) {
    ::close(fd);
    return std::unexpected(ExecError::message("invalid exec log filter: " + filter.error()));
  }
  auto file = std::make_unique<TraceSink>(fd, mirror ? err : nullptr);
  auto installed = base::log::install(std::make_unique<MirroredTraceSink>(std::move(file)), std::move(*filter));
  if (!installed) return std::unexpected(ExecError::message("tracing subscriber already initialized"));
  return std::move(*installed);
}

std::shared_ptr<const daemon::services::FacetRegistry> with_exec_tools(
    std::shared_ptr<const daemon::services::FacetRegistry> facets, const std::string& facet) {
  std::optional<daemon::services::FacetDefinition> definition = facets ? facets->get(facet) : std::nullopt;
  if (!definition) return facets;
  // Authored as well as effective, so that a later resolution of the facet's tools keeps them.
  for (const std::string_view tool : {kCaptureTool, kProgressTool}) {
    for (std::vector<std::string>* list : {&definition->tools, &definition->effective_tools})
      if (std::find(list->begin(), list->end(), tool) == list->end()) list->emplace_back(tool);
  }
  if (std::find(definition->undeferred_tools.begin(), definition->undeferred_tools.end(), kCaptureTool) ==
      definition->undeferred_tools.end())
    definition->undeferred_tools.emplace_back(kCaptureTool);
  if (const auto* loaded = dynamic_cast<const daemon::facet_registry::FacetRegistry*>(facets.get()))
    return std::make_shared<const daemon::facet_registry::FacetRegistry>(
        daemon::facet_registry::FacetRegistry(*loaded).with_facet(std::move(*definition)));
  return daemon::services::with_facet(std::move(facets), std::move(*definition));
}

Void load_config(RunContext& rc, std::optional<config::EffectiveConfig>& out) {
  const ExecInvocation& inv = rc.inv;
  auto loaded = inv.isolated ? config::load_effective_from_explicit_files(inv.global_config_dir, inv.project_config_dir)
                             : config::load_effective_from_files(inv.global_config_dir, inv.project_config_dir);
  if (!loaded) return std::unexpected(ExecError(ExecError::Kind::ConfigLoad, loaded.error().display()));
  if (daemon::dynamic_catalog_orchestration::effective_has_dynamic_providers(*loaded)) {
    // This runs on a blocking-pool thread, which the blocking load requires.
    const providers::DefaultProviderFactory factory;
    auto resolved = daemon::dynamic_catalog_orchestration::load_effective_dynamic_aware(
        inv.global_config_dir, inv.project_config_dir, factory, !inv.isolated);
    if (!resolved) return std::unexpected(ExecError(ExecError::Kind::ConfigLoad, resolved.error().display()));
    loaded = std::move(resolved);
  }
  out = std::move(*loaded);
  return {};
}

// The name of the model named by --model, or of the configured default, before anything is
// created.
std::expected<std::string, ExecError> check_model_selection(const config::EffectiveConfig& config,
                                                            const std::optional<std::string>& model) {
  if (model) {
    const auto catalog = daemon::model_routing::ModelRoutingCatalog::from_config(config, 0);
    auto resolved = daemon::model_routing::resolve_consumer_selection(catalog, config.config, *model);
    if (!resolved) return std::unexpected(ExecError::message(resolved.error()));
    return resolved->model.name;
  }
  const std::string& name = config.config.default_model;
  if (config.config.models.find(name) == config.config.models.end())
    return std::unexpected(ExecError::message("default model " + core::debug_quote(name) + " is not configured"));
  return name;
}

}  // namespace ow::cli::exec::run_detail
