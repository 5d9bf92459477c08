#include "extensions/plugin_http_registration.hpp"

#include <boost/json.hpp>

#include "base/record/api.hpp"

namespace ow::extensions {

namespace {
using StageKind = PluginHttpRegistrationStageErrorV1::Kind;

std::unexpected<PluginHttpRegistrationStageErrorV1> stage_fail(StageKind kind, std::string text = {}) {
  return std::unexpected(PluginHttpRegistrationStageErrorV1{kind, std::move(text)});
}
}  // namespace

std::string PluginHttpRegistrationStageErrorV1::display() const {
  switch (kind) {
    case Kind::RegistrationClosed: return "HTTP registration is closed";
    case Kind::AlreadySubmitted: return "HTTP registration may be submitted only once";
    case Kind::UnsupportedVersion: return "HTTP registration request has an unsupported version";
    case Kind::PayloadTooLarge: return "HTTP registration payload exceeds the 2 MiB limit";
    case Kind::InvalidPayload: return "HTTP registration payload is invalid: " + text;
    case Kind::StageLockPoisoned: return "HTTP registration stage lock is poisoned";
  }
  return {};
}

std::expected<core::PluginHttpRegistrationResponseV1, PluginHttpRegistrationStageErrorV1>
PluginHttpRegistrationStageV1::submit(std::string_view request) {
  std::lock_guard lock(mutex_);
  if (!open_) return stage_fail(StageKind::RegistrationClosed);
  if (failed_) return stage_fail(StageKind::InvalidPayload, *failed_);
  // Every refusal from here on fails the whole registration at finish.
  const auto refuse = [this](StageKind kind, std::string text = {}) {
    PluginHttpRegistrationStageErrorV1 e{kind, std::move(text)};
    // An invalid payload keeps its own reason so that later answers do not repeat the prefix.
    failed_ = kind == StageKind::InvalidPayload ? e.text : e.display();
    return std::unexpected(std::move(e));
  };
  if (document_) return refuse(StageKind::AlreadySubmitted);
  if (request.size() > kPluginHttpDeclarationMaxBytes) return refuse(StageKind::PayloadTooLarge);
  auto parsed = rl::try_from_json<core::PluginHttpRegistrationRequestV1>(request);
  if (!parsed) return refuse(StageKind::InvalidPayload, parsed.error().display());
  if (parsed->version != 1) return refuse(StageKind::UnsupportedVersion);
  const auto* doc = parsed->document.if_object();
  const auto* ops = doc ? doc->if_contains("operations") : nullptr;
  if (!ops || !ops->is_array()) return refuse(StageKind::InvalidPayload, "document operations must be an array");
  const std::size_t count = ops->get_array().size();
  if (count > kPluginHttpMaxOperations)
    return refuse(StageKind::InvalidPayload, "operation count exceeds the published limit");
  document_ = std::move(parsed->document);
  return core::PluginHttpRegistrationResponseV1{1, static_cast<std::uint32_t>(count)};
}

std::expected<PluginHttpGenerationV1, PluginHttpRegistrationStageErrorV1> PluginHttpRegistrationStageV1::finish() {
  std::lock_guard lock(mutex_);
  if (!open_) return stage_fail(StageKind::RegistrationClosed);
  open_ = false;
  if (failed_) return stage_fail(StageKind::InvalidPayload, *failed_);
  if (!document_) return PluginHttpGenerationV1{};
  auto generation = compile_plugin_http_v1(boost::json::serialize(*document_));
  if (!generation) {
    failed_ = generation.error().display();
    return stage_fail(StageKind::InvalidPayload, *failed_);
  }
  return std::move(*generation);
}

}  // namespace ow::extensions
