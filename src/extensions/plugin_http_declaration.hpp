// The HTTP declaration a serve_http plugin hands over during initialization, checked against a
// closed grammar and fixed limits and compiled into an immutable generation of operations with
// their schema validators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "extensions/plugin_config_validation.hpp"

namespace ow::extensions {

inline constexpr std::size_t kPluginHttpDeclarationMaxBytes = 2'097'152;
inline constexpr std::size_t kPluginHttpMaxOperations = 256;
inline constexpr std::size_t kPluginHttpOperationMaxBytes = 65'536;
inline constexpr std::size_t kPluginHttpSchemaMaxBytes = 524'288;
inline constexpr std::size_t kPluginHttpPathMaxBytes = 1024;
inline constexpr std::size_t kPluginHttpNameMaxBytes = 128;
inline constexpr std::size_t kPluginHttpSummaryMaxBytes = 512;
inline constexpr std::size_t kPluginHttpDescriptionMaxBytes = 4096;
inline constexpr std::size_t kPluginHttpTagMaxBytes = 128;
inline constexpr std::size_t kPluginHttpMaxTags = 32;
inline constexpr std::size_t kPluginHttpMaxStatusKeys = 32;
inline constexpr std::size_t kPluginHttpMaxMediaVariants = 16;
inline constexpr std::size_t kPluginHttpMaxStreamEvents = 64;

// Declaration order is the sort order.
enum class PluginHttpMethodV1 : std::uint8_t { GET, POST, PUT, PATCH, DELETE };
std::optional<PluginHttpMethodV1> parse_plugin_http_method(std::string_view text);
std::string_view plugin_http_method_name(PluginHttpMethodV1 m);         // "GET"
std::string_view plugin_http_method_openapi_key(PluginHttpMethodV1 m);  // "get"

struct PluginHttpPathSegmentV1 {
  bool parameter = false;
  std::string text;  // the literal, or the parameter name without braces
  friend bool operator==(const PluginHttpPathSegmentV1&, const PluginHttpPathSegmentV1&) = default;
};

struct PluginHttpInputV1 {
  boost::json::value schema;  // as declared, references unchanged
  std::shared_ptr<const CompiledPluginSchemaV1> compiled;
  std::optional<PluginConfigValidationErrorV1> validate(const boost::json::value& value) const;
};

struct PluginHttpResponseV1 {
  std::uint16_t status = 0;
  std::string media_type;  // lower-cased
  boost::json::value schema;
  std::shared_ptr<const CompiledPluginSchemaV1> compiled;
  std::optional<PluginConfigValidationErrorV1> validate(const boost::json::value& value) const;
};

struct PluginHttpStreamEventV1 {
  std::string name;
  boost::json::value schema;
};

struct PluginHttpOperationV1 {
  PluginHttpMethodV1 method = PluginHttpMethodV1::GET;
  std::string path;
  std::vector<PluginHttpPathSegmentV1> segments;
  std::string callback;
  std::string operation_id;
  std::string summary;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  PluginHttpInputV1 path_input, query_input, headers_input;
  std::optional<PluginHttpInputV1> body_input;
  std::vector<PluginHttpResponseV1> responses;
  std::optional<std::string> stream_media_type;
  std::vector<PluginHttpStreamEventV1> stream_events;

  // Parameter name -> the piece as received (never decoded), or nothing when the path differs.
  std::optional<boost::json::object> match_path(std::string_view request_path) const;
  boost::json::object openapi_value() const;
  const std::optional<PluginHttpInputV1>& body_schema() const { return body_input; }
};

struct PluginHttpGenerationV1 {
  std::vector<PluginHttpOperationV1> operations;
  boost::json::object component_schemas;

  struct Resolved {
    const PluginHttpOperationV1* operation = nullptr;
    boost::json::object parameters;
  };
  std::optional<Resolved> resolve(PluginHttpMethodV1 method, std::string_view request_path) const;
  const PluginHttpOperationV1* find(PluginHttpMethodV1 method, std::string_view template_path) const;
  boost::json::object openapi_paths() const;
};

struct PluginHttpDeclarationErrorV1 {
  enum class Kind : std::uint8_t {
    PayloadNotObject, TooManyOperations, InvalidDeclaration, InvalidOperationSchema, RouteConflict,
    DuplicateOperationId, DeclarationTooLarge
  };
  Kind kind = Kind::PayloadNotObject;
  std::uint64_t location = 0;
  std::string reason;        // InvalidDeclaration
  std::string schema_name;   // InvalidOperationSchema
  std::optional<PluginConfigValidationErrorV1> schema_error;
  PluginHttpMethodV1 method = PluginHttpMethodV1::GET;  // RouteConflict
  std::string text;          // RouteConflict: the path; DuplicateOperationId: the id
  std::string display() const;
};

// Pure; callable from any thread. `payload` is the declaration document as bytes.
std::expected<PluginHttpGenerationV1, PluginHttpDeclarationErrorV1> compile_plugin_http_v1(std::string_view payload);

}  // namespace ow::extensions
