// The exporter's settings: the `telemetry` block superseded by the OTEL_* variables. The
// variables are read once into a snapshot that every resolution function takes; nothing here
// reads or writes the process environment afterwards.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/global_blocks.hpp"
#include "telemetry/protobuf.hpp"

namespace ow::telemetry {

// The OTEL_* variables of the process at one moment.
struct OtelEnv {
  std::map<std::string, std::string, std::less<>> values;
  static OtelEnv from_process();
  std::optional<std::string_view> get(std::string_view name) const;
};

using Protocol = config::TelemetryProtocol;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct ExporterSettings {
  Protocol protocol = Protocol::http_protobuf;
  std::string endpoint;   // HTTP: the full URL posted to; gRPC: the collector's origin
  Headers headers;
  std::chrono::milliseconds timeout{10'000};
};

struct Resolved {
  ExporterSettings settings;
  std::vector<std::string> warnings;
};

// Each step appends its warnings in order.
Protocol resolve_protocol(const OtelEnv& env, Protocol configured, std::vector<std::string>& warnings);
std::string resolve_endpoint(const OtelEnv& env, Protocol protocol, std::string_view configured,
                             std::vector<std::string>& warnings);
Headers resolve_headers(const OtelEnv& env, const Headers& configured, std::vector<std::string>& warnings);
std::chrono::milliseconds resolve_timeout(const OtelEnv& env, std::vector<std::string>& warnings);
Resolved resolve_exporter_settings(const OtelEnv& env, const config::EffectiveTelemetryConfig& block);

// The endpoint text when valid for the protocol, else the reason.
std::expected<std::string, std::string> validate_endpoint(std::string_view text, Protocol protocol);
// "scheme://host[:port]", or "<invalid endpoint>".
std::string redact_endpoint(std::string_view text);

struct ServiceName {
  std::string name;
  std::vector<std::string> warnings;
};
ServiceName resolve_service_name(std::optional<std::string_view> otel_service_name,
                                 std::optional<std::string_view> otel_resource_attributes,
                                 std::string_view configured);

// The decoded pairs of OTEL_RESOURCE_ATTRIBUTES, none when the variable is malformed.
ResourceAttributes resource_attribute_pairs(std::optional<std::string_view> otel_resource_attributes);

enum class ExecutionMode { daemon, exec };
ResourceAttributes build_resource(const OtelEnv& env, std::string_view service_name, std::string_view version,
                                  ExecutionMode mode);

}  // namespace ow::telemetry
