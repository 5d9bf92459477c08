#include "telemetry/settings.hpp"

#include "base/ascii.hpp"
#include "base/text_space.hpp"

#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <charconv>

extern char** environ;

namespace ow::telemetry {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool well_formed_percents(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hex_digit(s[i + 1]) < 0 || hex_digit(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only called on text whose percents were checked.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first candidate that is set and non-blank after trimming.
std::optional<std::string_view> first_set(const OtelEnv& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (auto v = env.get(name); v && !base::trim_ascii(*v).empty()) return base::trim_ascii(*v);
  return std::nullopt;
}

// The scan of OTEL_RESOURCE_ATTRIBUTES: the pairs, or the one warning that discards them all.
std::expected<ResourceAttributes, std::string> scan_resource_attributes(std::string_view text) {
  constexpr std::string_view kDiscard = "; discarding entire variable";
  auto fail = [&](std::string_view what) { return std::unexpected("OTEL_RESOURCE_ATTRIBUTES contains " + std::string(what) + std::string(kDiscard)); };
  if (!well_formed_percents(text)) return fail("malformed percent-encoding");
  ResourceAttributes out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string_view piece = base::trim_ascii(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return fail("a pair without '='");
    const std::string key = percent_decode(base::trim_ascii(piece.substr(0, eq)));
    if (!valid_utf8(key)) return fail("invalid UTF-8 after percent-decoding");
    if (key.empty()) return fail("a pair with an empty key");
    const std::string value = percent_decode(base::trim_ascii(piece.substr(eq + 1)));
    if (!valid_utf8(value)) return fail("invalid UTF-8 after percent-decoding");
    bool replaced = false;
    for (auto& [k, v] : out)
      if (k == key) {
        v = value;
        replaced = true;
      }
    if (!replaced) out.emplace_back(key, value);
  }
  return out;
}

}  // namespace

OtelEnv OtelEnv::from_process() {
  OtelEnv env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("OTEL_")) continue;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.values.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string_view> OtelEnv::get(std::string_view name) const {
  if (auto it = values.find(name); it != values.end()) return std::string_view(it->second);
  return std::nullopt;
}

Protocol resolve_protocol(const OtelEnv& env, Protocol configured, std::vector<std::string>& warnings) {
  for (std::string_view name : {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_PROTOCOL"}) {
    const auto raw = env.get(name);
    if (!raw) continue;
    const std::string value = base::ascii_lowercase(base::trim_ascii(*raw));
    if (value == "grpc") return Protocol::grpc;
    if (value == "http/protobuf") return Protocol::http_protobuf;
    if (value == "http/json")
      warnings.emplace_back(
          "OTEL protocol value 'http/json' is recognized but not supported by Ostrawind; falling through to next candidate");
    else
      warnings.push_back("unrecognized OTEL protocol value '" + value + "'; falling through to next candidate");
  }
  return configured;
}

std::expected<std::string, std::string> validate_endpoint(std::string_view text, Protocol protocol) {
  const std::string_view trimmed = base::trim_ascii(text);
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return std::unexpected(std::string("failed to parse as URL"));
  const std::string scheme = base::ascii_lowercase(parsed->scheme());
  if (protocol == Protocol::http_protobuf) {
    if (scheme != "http" && scheme != "https")
      return std::unexpected("scheme must be http or https, got '" + scheme + "'");
    if (parsed->host().empty()) return std::unexpected(std::string("endpoint must include a host"));
  } else if (scheme.empty()) {
    return std::unexpected(std::string("endpoint must include a scheme"));
  }
  return std::string(trimmed);
}

std::string redact_endpoint(std::string_view text) {
  auto parsed = boost::urls::parse_uri(base::trim_ascii(text));
  if (!parsed) return "<invalid endpoint>";
  std::string out = std::string(parsed->scheme()) + "://" + std::string(parsed->host());
  if (parsed->has_port()) out += ":" + std::string(parsed->port());
  return out;
}

std::string resolve_endpoint(const OtelEnv& env, Protocol protocol, std::string_view configured,
                             std::vector<std::string>& warnings) {
  if (auto traces = env.get("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"); traces && !base::trim_ascii(*traces).empty()) {
    auto valid = validate_endpoint(*traces, protocol);
    if (valid) return *valid;
    warnings.push_back("invalid OTEL traces endpoint: " + valid.error() + " (endpoint: " + redact_endpoint(*traces) + ")");
  }
  if (auto general = env.get("OTEL_EXPORTER_OTLP_ENDPOINT"); general && !base::trim_ascii(*general).empty()) {
    auto valid = validate_endpoint(*general, protocol);
    if (valid) {
      if (protocol == Protocol::grpc) return *valid;
      auto parsed = boost::urls::parse_uri(*valid);
      if (!parsed) return *valid + "/v1/traces";
      boost::urls::url url(*parsed);
      std::string path(url.encoded_path());
      if (!path.ends_with('/')) path += '/';
      path += "v1/traces";
      url.set_encoded_path(path);
      return std::string(url.buffer());
    }
    warnings.push_back("invalid OTEL endpoint: " + valid.error() + " (endpoint: " + redact_endpoint(*general) + ")");
  }
  if (protocol == Protocol::http_protobuf) return std::string(configured) + "/v1/traces";
  return std::string(configured);
}

Headers resolve_headers(const OtelEnv& env, const Headers& configured, std::vector<std::string>& warnings) {
  const auto text = first_set(env, {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS"});
  if (!text) return configured;
  Headers out;
  std::size_t start = 0;
  while (start <= text->size()) {
    const auto comma = text->find(',', start);
    const std::string_view piece =
        base::trim_ascii(text->substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? text->size() + 1 : comma + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      warnings.emplace_back("OTEL header pair has no '=' separator; skipping pair");
      continue;
    }
    const std::string key(base::trim_ascii(piece.substr(0, eq)));
    const std::string value(base::trim_ascii(piece.substr(eq + 1)));
    if (key.empty()) {
      warnings.emplace_back("OTEL header pair has an empty key; skipping pair");
      continue;
    }
    auto same = std::ranges::find_if(out, [&](const auto& pair) { return pair.first == key; });
    if (same != out.end())
      same->second = value;
    else
      out.emplace_back(key, value);
  }
  return out;
}

std::chrono::milliseconds resolve_timeout(const OtelEnv& env, std::vector<std::string>& warnings) {
  for (std::string_view name : {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"}) {
    const auto raw = env.get(name);
    if (!raw || base::trim_ascii(*raw).empty()) continue;
    const std::string_view value = base::trim_ascii(*raw);
    std::uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec == std::errc() && end == value.data() + value.size() && value.front() != '+' && value.front() != '-') {
      if (ms == 0) return std::chrono::seconds(86'400);
      return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, INT64_MAX / 2)));
    }
    warnings.push_back("invalid OTEL timeout value '" + std::string(value) +
                       "'; must be a non-negative integer in milliseconds; falling through to next candidate");
  }
  return std::chrono::seconds(10);
}

Resolved resolve_exporter_settings(const OtelEnv& env, const config::EffectiveTelemetryConfig& block) {
  Resolved out;
  out.settings.protocol = resolve_protocol(env, block.protocol, out.warnings);
  out.settings.endpoint = resolve_endpoint(env, out.settings.protocol, block.endpoint, out.warnings);
  Headers configured;
  for (const auto& [key, value] : block.headers) configured.emplace_back(key, value);
  out.settings.headers = resolve_headers(env, configured, out.warnings);
  out.settings.timeout = resolve_timeout(env, out.warnings);
  return out;
}

ServiceName resolve_service_name(std::optional<std::string_view> otel_service_name,
                                 std::optional<std::string_view> otel_resource_attributes,
                                 std::string_view configured) {
  if (otel_service_name && !base::trim_ascii(*otel_service_name).empty()) return {std::string(base::trim_ascii(*otel_service_name)), {}};
  if (otel_resource_attributes && !base::trim_ascii(*otel_resource_attributes).empty()) {
    auto pairs = scan_resource_attributes(base::trim_ascii(*otel_resource_attributes));
    if (!pairs) return {std::string(configured), {pairs.error()}};
    for (const auto& [key, value] : *pairs)
      if (key == "service.name") return {std::get<std::string>(value), {}};
  }
  return {std::string(configured), {}};
}

ResourceAttributes resource_attribute_pairs(std::optional<std::string_view> otel_resource_attributes) {
  if (!otel_resource_attributes || base::trim_ascii(*otel_resource_attributes).empty()) return {};
  return scan_resource_attributes(base::trim_ascii(*otel_resource_attributes)).value_or(ResourceAttributes{});
}

ResourceAttributes build_resource(const OtelEnv& env, std::string_view service_name, std::string_view version,
                                  ExecutionMode mode) {
  ResourceAttributes out = {
      {"telemetry.sdk.name", std::string("ostrawind")},
      {"telemetry.sdk.language", std::string("cpp")},
      {"telemetry.sdk.version", std::string(version)},
  };
  auto set = [&](std::string key, std::string value) {
    for (auto& [k, v] : out)
      if (k == key) {
        v = std::move(value);
        return;
      }
    out.emplace_back(std::move(key), std::move(value));
  };
  for (auto& [key, value] : resource_attribute_pairs(env.get("OTEL_RESOURCE_ATTRIBUTES")))
    set(key, std::get<std::string>(value));
  set("service.name", std::string(service_name));
  set("service.version", std::string(version));
  set("ostrawind.execution_mode", mode == ExecutionMode::exec ? "exec" : "daemon");
  return out;
}

}  // namespace ow::telemetry
