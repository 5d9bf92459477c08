#include "daemon/dynamic_catalog_orchestration/outcomes.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "base/log/log.hpp"
#include "core/error/provider_metadata.hpp"

namespace ow::daemon::dynamic_catalog_orchestration {

namespace {

using PE = core::ProviderError;

constexpr std::array<std::string_view, 26> kSafeCodes = {
    "copilot_not_authenticated", "copilot_catalog_empty", "copilot_listing_timeout", "copilot_account_changed",
    "copilot_runtime_download_failed", "copilot_runtime_checksum_mismatch", "copilot_runtime_extract_failed",
    "copilot_runtime_io_error", "copilot_runtime_host_unsupported", "copilot_runtime_probe_timed_out",
    "copilot_client_start_failed", "copilot_home_unavailable", "copilot_stream_closed", "copilot_transport_closed",
    "auth_failed", "rate_limited", "model_not_found", "account_model_mismatch", "instructions_too_large",
    "transport", "other", "umans_catalog_parse", "openrouter_catalog_parse", "neuralwatt_catalog_parse",
    "copilot_selection_unverifiable", "copilot_sdk_error"};

std::string_view base_sentence(std::string_view code, std::string_view stage) {
  struct Row {
    std::string_view code;
    std::string_view sentence;
  };
  static constexpr Row kRows[] = {
      {"copilot_runtime_download_failed", "Downloading the GitHub Copilot runtime failed."},
      {"copilot_runtime_checksum_mismatch", "Verifying the downloaded GitHub Copilot runtime failed."},
      {"copilot_runtime_extract_failed", "Unpacking the GitHub Copilot runtime failed."},
      {"copilot_runtime_io_error", "Storing the GitHub Copilot runtime failed."},
      {"copilot_runtime_host_unsupported", "This host cannot run any pinned GitHub Copilot CLI build."},
      {"copilot_runtime_probe_timed_out", "The GitHub Copilot CLI did not answer in time."},
      {"copilot_client_start_failed", "Starting the GitHub Copilot CLI failed."},
      {"copilot_home_unavailable", "The GitHub Copilot home directory is unavailable."},
      {"copilot_stream_closed", "The GitHub Copilot runtime closed the connection."},
  };
  for (const Row& row : kRows)
    if (row.code == code) return row.sentence;
  if (stage == "account verification") return "The Copilot account could not be verified.";
  if (stage == "construction") return "The provider could not be constructed for model discovery.";
  return "The model catalog request failed.";
}

std::string_view transport_phrase(core::TransportKind kind) {
  switch (kind) {
    case core::TransportKind::timeout: return "a timeout";
    case core::TransportKind::connection_refused: return "a refused connection";
    case core::TransportKind::tls_error: return "a TLS error";
    case core::TransportKind::stream_interrupted: return "an interrupted connection";
    case core::TransportKind::other: return "a transport error";
  }
  return "a transport error";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first "HTTP " followed by exactly three digits.
std::optional<std::string_view> first_http_status(std::string_view detail) {
  for (std::size_t at = detail.find("HTTP "); at != std::string_view::npos; at = detail.find("HTTP ", at + 1)) {
    const std::size_t digits = at + 5;
    if (digits + 3 > detail.size()) break;
    if (!is_digit(detail[digits]) || !is_digit(detail[digits + 1]) || !is_digit(detail[digits + 2])) continue;
    if (digits + 3 < detail.size() && is_digit(detail[digits + 3])) continue;
    return detail.substr(digits, 3);
  }
  return std::nullopt;
}

struct DeferredList {
  std::mutex mutex;
  std::vector<DeferredCatalogWarning> warnings;
};
DeferredList& deferred_list() {
  static DeferredList& list = *new DeferredList();
  return list;
}
thread_local bool t_deferring = false;

}  // namespace

ProviderDiscoveryOutcome ProviderDiscoveryOutcome::resolved(std::string provider, CatalogSource source,
                                                            std::optional<CatalogFailure> failure,
                                                            std::optional<std::string> previous_failure_class) {
  return {Kind::resolved, std::move(provider), std::move(failure), std::move(previous_failure_class), source};
}
ProviderDiscoveryOutcome ProviderDiscoveryOutcome::no_models(std::string provider) {
  return {Kind::no_models, std::move(provider), std::nullopt, std::nullopt, CatalogSource::live};
}
ProviderDiscoveryOutcome ProviderDiscoveryOutcome::failed(std::string provider, CatalogFailure failure) {
  return {Kind::failed, std::move(provider), std::move(failure), std::nullopt, CatalogSource::live};
}
ProviderDiscoveryOutcome ProviderDiscoveryOutcome::not_attempted(std::string provider) {
  return {Kind::not_attempted, std::move(provider), std::nullopt, std::nullopt, CatalogSource::live};
}

std::optional<ProviderDiscoveryNotice> ProviderDiscoveryOutcome::notice() const {
  if (kind == Kind::failed && failure) return ProviderDiscoveryNotice{provider, safe_code(failure->code), failure->message, false};
  if (kind != Kind::resolved || source != CatalogSource::stale_cache) return std::nullopt;
  if (failure) return ProviderDiscoveryNotice{provider, safe_code(failure->code), failure->message, true};
  if (previous_failure_class)
    return ProviderDiscoveryNotice{provider, safe_code(*previous_failure_class),
                                   "A previous model discovery attempt failed.", true};
  return std::nullopt;
}

std::optional<std::string> ProviderDiscoveryOutcome::line() const {
  auto shown = notice();
  if (!shown) return std::nullopt;
  return format_provider_discovery_notice(*shown);
}

std::string_view error_class_name(const core::ProviderError& error) {
  return std::visit(
      [](const auto& kind) -> std::string_view {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, PE::RateLimited>) return "rate_limited";
        else if constexpr (std::is_same_v<K, PE::AuthFailed>) return "auth_failed";
        else if constexpr (std::is_same_v<K, PE::ModelNotFound>) return "model_not_found";
        else if constexpr (std::is_same_v<K, PE::AccountModelMismatch>) return "account_model_mismatch";
        else if constexpr (std::is_same_v<K, PE::InstructionsTooLarge>) return "instructions_too_large";
        else if constexpr (std::is_same_v<K, PE::Transport>) return "transport";
        else return "other";
      },
      error.v);
}

std::string safe_code(std::string_view code) {
  for (std::string_view known : kSafeCodes)
    if (known == code) return std::string(code);
  return "provider_error";
}

std::string bound_discovery_text(std::string_view text) {
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A scalar starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (scalars == kDiscoveryTextLimit) return std::string(text.substr(0, i));
      ++scalars;
    }
  }
  return std::string(text);
}

CatalogFailure classify_catalog_failure(std::string_view stage, const core::ProviderError& error) {
  std::string raw_code;
  std::string detail;
  if (const auto* other = std::get_if<PE::Other>(&error.v)) {
    raw_code = other->code;
    detail = other->message;
  } else {
    raw_code = std::string(error_class_name(error));
  }
  std::string message(base_sentence(raw_code, stage));
  if (auto status = first_http_status(detail)) message += " The request answered with HTTP " + std::string(*status) + ".";
  if (const auto* limited = std::get_if<PE::RateLimited>(&error.v)) {
    if (limited->retry_after_seconds)
      message += " The provider rate-limited the request; retry after " + std::to_string(*limited->retry_after_seconds) +
                 " seconds.";
    else
      message += " The provider rate-limited the request.";
  } else if (std::holds_alternative<PE::AuthFailed>(error.v)) {
    message += " Check the credentials configured for this provider.";
  } else if (const auto* large = std::get_if<PE::ContextTooLarge>(&error.v)) {
    if (large->upstream && large->upstream->phase == core::ProviderErrorPhase::http_response &&
        large->upstream->http_status)
      message += " The upstream answered with HTTP " + std::to_string(*large->upstream->http_status) + ".";
  } else if (const auto* transport = std::get_if<PE::Transport>(&error.v)) {
    message += " The connection reported " + std::string(transport_phrase(transport->kind)) + ".";
  }
  if (auto remedy = core::copilot_remedy(raw_code)) {
    message += ' ';
    message += *remedy;
  }
  return {safe_code(raw_code), bound_discovery_text(message)};
}

ProviderDiscoveryOutcome cache_reconstitution_failure(std::string provider, std::string_view label) {
  return ProviderDiscoveryOutcome::failed(
      std::move(provider),
      {"cached_catalog_unusable", "The " + std::string(label) + " cached model catalog could not be read."});
}

void report_catalog_failure(const std::string& provider, const CatalogFailure& failure, std::string_view event) {
  OW_LOG_WARN(kTarget, event, {"provider", provider}, {"code", failure.code}, {"message", failure.message});
  if (!t_deferring) return;
  DeferredList& list = deferred_list();
  std::lock_guard lock(list.mutex);
  if (list.warnings.size() < kDeferredWarningLimit)
    list.warnings.push_back({provider, failure.code, failure.message});
}

std::string format_provider_discovery_notice(const ProviderDiscoveryNotice& notice) {
  const std::string code = safe_code(notice.code);
  if (notice.cached_models_remain)
    return bound_discovery_text("provider " + notice.provider + " catalog refresh failed (" + code + "): " +
                                notice.message + "; cached models remain available");
  return bound_discovery_text("provider " + notice.provider + " model discovery failed (" + code + "): " + notice.message);
}

std::vector<std::string> discovery_warning_lines(const std::vector<ProviderDiscoveryOutcome>& outcomes) {
  using K = ProviderDiscoveryOutcome::Kind;
  std::vector<std::string> lines;
  for (const ProviderDiscoveryOutcome& outcome : outcomes) {
    switch (outcome.kind) {
      case K::resolved:
        if (outcome.source != CatalogSource::stale_cache) break;
        [[fallthrough]];
      case K::failed:
        if (auto line = outcome.line()) lines.push_back(std::move(*line));
        break;
      case K::no_models:
        lines.push_back(bound_discovery_text("provider " + outcome.provider + " returned no models"));
        break;
      case K::not_attempted:
        lines.push_back(bound_discovery_text("provider " + outcome.provider +
                                             " model discovery was not attempted: a URL or key value could not be "
                                             "resolved"));
        break;
    }
  }
  return lines;
}

std::vector<core::ProviderNoticeInfo> provider_notice_infos(const std::vector<ProviderDiscoveryOutcome>& outcomes) {
  std::vector<core::ProviderNoticeInfo> out;
  for (const ProviderDiscoveryOutcome& outcome : outcomes) {
    if (auto notice = outcome.notice())
      out.push_back({notice->provider, notice->code, format_provider_discovery_notice(*notice), notice->cached_models_remain});
  }
  return out;
}

DeferringCatalogWarnings::DeferringCatalogWarnings() : previous_(t_deferring) { t_deferring = true; }
DeferringCatalogWarnings::~DeferringCatalogWarnings() { t_deferring = previous_; }

std::vector<DeferredCatalogWarning> take_deferred_catalog_warnings() {
  DeferredList& list = deferred_list();
  std::lock_guard lock(list.mutex);
  return std::exchange(list.warnings, {});
}

}  // namespace ow::daemon::dynamic_catalog_orchestration
