#include "daemon/feedback_submit/feedback_submit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "build_settings/build_settings.hpp"
#include "telemetry_state/telemetry_state.hpp"

namespace ow::daemon::feedback_submit {
namespace fs = std::filesystem;
namespace cr = crash_reporting;

namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::feedback_submit";
constexpr std::string_view kFeedbackPublicKey = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";

struct Pattern {
  std::string_view label;
  std::string_view expression;
};

// In this order: the Anthropic key goes whole before the shorter OpenAI prefix could take
// part of it, and the assignments (6, 7) go with their names.
constexpr std::array<Pattern, 7> kPatterns = {{
    {"anthropic key", R"(sk-ant-[A-Za-z0-9_\-]+)"},
    {"openai key", R"(sk-[A-Za-z0-9]{20,})"},
    {"bearer token", R"([Bb]earer\s+[A-Za-z0-9._\-]+)"},
    {"aws key", R"(AKIA[A-Z0-9]{16})"},
    {"github token", R"(gh[pousr]_[A-Za-z0-9]{36,})"},
    {"api key", R"((?i)api[_\-]?key\s*[:=]\s*['"]?[A-Za-z0-9_\-]{8,}['"]?)"},
    {"secret", R"((?i)(?:secret|token|password|passwd)\s*[:=]\s*['"]?[A-Za-z0-9_\-]{8,}['"]?)"},
}};

const std::vector<std::unique_ptr<RE2>>& compiled_patterns() {
  static const std::vector<std::unique_ptr<RE2>> compiled = [] {
    std::vector<std::unique_ptr<RE2>> out;
    for (const Pattern& pattern : kPatterns) {
      auto re = std::make_unique<RE2>(pattern.expression);
      if (!re->ok()) {
        std::fprintf(stderr, "valid regex: %.*s\n", static_cast<int>(pattern.label.size()), pattern.label.data());
        std::abort();
      }
      out.push_back(std::move(re));
    }
    return out;
  }();
  return compiled;
}

base::FileError file_error(std::string operation, const fs::path& path, int error_number) {
  return base::FileError{std::move(operation), path, error_number, 0, {}};
}

cr::Attachment attachment_of(const core::FeedbackAttachmentV1& a) {
  return cr::Attachment{a.filename, a.content_type, std::string(a.data.bytes.begin(), a.data.bytes.end())};
}

// What the transport said about the one envelope, awaited for at most the delivery wait.
struct DeliveryWait {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<cr::DeliveryResult> result;
};

}  // namespace

std::expected<std::string, base::FileError> read_file_tail(const fs::path& path, std::size_t limit,
                                                           std::string_view marker) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(file_error("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(file_error("stat", path, errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = size > limit ? size - limit : 0;
  if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return std::unexpected(file_error("seek", path, errno));
  std::string data;
  data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size - start, limit)));
  char buffer[65536];
  while (data.size() < limit) {
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error("read", path, errno));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  if (limit < size) return std::string(marker) + data;
  return data;
}

std::string scrub_feedback_bytes(std::string_view bytes) {
  std::string text = base::utf8_lossy(bytes);
  for (const auto& pattern : compiled_patterns()) RE2::GlobalReplace(&text, *pattern, "[REDACTED]");
  return text;
}

std::string scrub_feedback_text(std::string_view bytes) { return scrub_feedback_bytes(bytes); }

std::string display_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty()) return "daemon.log";
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= name.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(name[i + k]) & 0xc0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = c & (0xff >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3f);
      const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(name, i, len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

cr::Event feedback_before_send(cr::Event event) {
  event.user.reset();
  event.server_name.reset();
  event.request.reset();
  event.culprit.reset();
  event.dist.reset();
  event.transaction.reset();
  event.template_name.reset();
  event.logger.reset();
  event.breadcrumbs.clear();
  event.debug_meta.reset();
  event.modules.clear();
  event.extra.clear();
  std::erase_if(event.contexts, [](const auto& entry) { return entry.first != "os" && entry.first != "device"; });
  if (event.sdk) event.sdk->integrations.clear();
  return event;
}

std::shared_ptr<cr::Hub> build_feedback_hub(std::shared_ptr<cr::TransportFactory> transport, const std::string& dsn,
                                            const std::string& release) {
  cr::ClientOptions options;
  if (auto parsed = cr::parse_dsn(dsn)) options.dsn = std::move(*parsed);
  options.release = release;
  options.environment = "production";
  options.before_send = [](cr::Event event) -> std::optional<cr::Event> { return feedback_before_send(std::move(event)); };
  options.transport = std::move(transport);
  auto hub = std::make_shared<cr::Hub>();
  hub->bind_client(std::make_shared<cr::Client>(std::move(options)));
  return hub;
}

std::string FeedbackSubmitError::display() const {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return "feedback attachments exceed the " + std::to_string(kAttachmentAggregateLimit) + "-byte aggregate limit (" +
         std::to_string(total) + " bytes): " + joined;
}

std::string built_in_feedback_dsn() {
  return "https://" + std::string(kFeedbackPublicKey) + "@" + std::string(build_settings::feedback_report_host()) + "/" +
         std::string(build_settings::feedback_report_project());
}

std::string feedback_dsn() {
  if (const char* set = std::getenv("OSTRAWIND_FEEDBACK_DSN"); set && base::is_valid_utf8(set)) return set;
  return built_in_feedback_dsn();
}

core::FeedbackReportResponseV1 submit_feedback_report(const core::FeedbackReportRequestV1& request,
                                                      const fs::path& daemon_log, const std::string& session_id) {
  const auto hub = build_feedback_hub(nullptr, feedback_dsn(), cr::release_name());
  return submit_feedback_report_with_hub(request, daemon_log, session_id, *hub);
}

core::FeedbackReportResponseV1 submit_feedback_report_with_hub(const core::FeedbackReportRequestV1& request,
                                                               const fs::path& daemon_log, const std::string& session_id,
                                                               cr::Hub& hub, std::chrono::milliseconds wait) {
  std::vector<cr::Attachment> attachments;
  if (request.tui_log) attachments.push_back(attachment_of(*request.tui_log));
  for (const auto& a : request.screenshots) attachments.push_back(attachment_of(a));
  for (const auto& a : request.diagnostics) attachments.push_back(attachment_of(a));
  if (request.daemon_log_selected && !daemon_log.empty()) {
    // Daemon logs can hold credentials (a provider's error text, a tool's output): the tail
    // is scrubbed like the message before it leaves.
    if (auto tail = read_file_tail(daemon_log, kLogTailLimit, kDaemonLogTruncatedMarker))
      attachments.push_back(cr::Attachment{display_file_name(daemon_log), "application/x-ndjson; charset=utf-8",
                                           scrub_feedback_bytes(*tail)});
  }
  std::vector<std::string> names;
  std::uint64_t total = 0;
  for (const auto& a : attachments) {
    names.push_back(a.filename);
    total += a.bytes.size();
  }
  core::FeedbackReportResponseV1 response;
  if (total > kAttachmentAggregateLimit) {
    response.outcome.v = core::FeedbackReportOutcomeV1::NotSent{FeedbackSubmitError{total, names}.display()};
    return response;
  }
  response.attachments = names;

  cr::Event event;
  event.message = scrub_feedback_text(request.text);
  event.level = "info";
  event.fingerprint = {base::new_uuid_v4().to_string()};
  std::map<std::string, std::string> tags{{"component", "feedback"}, {"ostrawind.session_id", session_id}};
  if (request.tui_log) tags["tui_log"] = "true";
  if (request.daemon_log_selected) tags["daemon_log"] = "true";
  if (!request.screenshots.empty()) tags["screenshot"] = "true";
  if (!request.diagnostics.empty()) tags["diagnostics"] = "true";
  if (request.correlation_id)
    tags["ostrawind.correlation_id"] = request.correlation_id->substr(
        0, base::floor_char_boundary(*request.correlation_id, std::min<std::size_t>(64, request.correlation_id->size())));
  if (auto state = telemetry_state::lookup()) tags["ostrawind.installation_id"] = state->installation_id;
  event.tags = tags;
  hub.configure_scope([&](cr::Scope& scope) {
    for (auto& a : attachments) scope.add_attachment(std::move(a));
    for (const auto& [key, value] : tags) scope.set_tag(key, value);
  });

  auto delivery = std::make_shared<DeliveryWait>();
  const base::Uuid id = hub.capture_event(std::move(event), [delivery](const cr::DeliveryResult& result) {
    {
      std::lock_guard lock(delivery->mutex);
      delivery->result = result;
    }
    delivery->done.notify_all();
  });
  if (id.is_nil()) {
    OW_LOG_WARN(kTarget, "feedback report capture returned a nil event ID",
                {"correlation_id", request.correlation_id.value_or("none")}, {"stage", "report"});
    response.outcome.v = core::FeedbackReportOutcomeV1::NotSent{"capture returned nil event ID"};
    return response;
  }
  std::unique_lock lock(delivery->mutex);
  if (!delivery->done.wait_for(lock, wait, [&] { return delivery->result.has_value(); })) {
    response.outcome.v = core::FeedbackReportOutcomeV1::DeliveryUnconfirmed{id.to_string()};
  } else if (delivery->result->delivered) {
    response.outcome.v = core::FeedbackReportOutcomeV1::Submitted{id.to_string()};
  } else {
    response.outcome.v = core::FeedbackReportOutcomeV1::NotSent{"feedback delivery failed: " + delivery->result->error};
  }
  return response;
}

}  // namespace ow::daemon::feedback_submit
