// The one hand-over of a serve_http plugin's HTTP declaration while its initialization export
// runs: `submit` records the document once, `finish` closes the stage and compiles it.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/catalog/plugin_http.hpp"
#include "extensions/plugin_http_declaration.hpp"

namespace ow::extensions {

struct PluginHttpRegistrationStageErrorV1 {
  enum class Kind : std::uint8_t {
    RegistrationClosed, AlreadySubmitted, UnsupportedVersion, PayloadTooLarge, InvalidPayload, StageLockPoisoned
  };
  Kind kind = Kind::RegistrationClosed;
  std::string text;  // InvalidPayload
  std::string display() const;
  friend bool operator==(const PluginHttpRegistrationStageErrorV1&, const PluginHttpRegistrationStageErrorV1&) = default;
};

class PluginHttpRegistrationStageV1 {
 public:
  // Takes the registration call's input exactly as the guest passed it.
  std::expected<core::PluginHttpRegistrationResponseV1, PluginHttpRegistrationStageErrorV1> submit(
      std::string_view request);
  std::expected<PluginHttpGenerationV1, PluginHttpRegistrationStageErrorV1> finish();

 private:
  std::mutex mutex_;
  bool open_ = true;
  std::optional<std::string> failed_;
  std::optional<boost::json::value> document_;
};

}  // namespace ow::extensions
