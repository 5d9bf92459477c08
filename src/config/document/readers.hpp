// Readers of the four configuration document formats. Each turns text into one DocumentValue:
// object members in document order, repeated keys kept (TOML refuses them itself), positions
// from the source, numbers classified as JSON numbers are (u64, i64, f64). Non-finite floats
// (YAML .inf, JSON5 NaN, TOML inf) have no JSON form and read as null.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/document/document_value.hpp"

namespace ow::config {

enum class DocumentFormat { json, json5, toml, yaml };

// "json", "json5", "toml", "yaml" and "yml", compared exactly; anything else has no reader.
std::optional<DocumentFormat> format_for_extension(std::string_view extension);

struct DocumentReadError {
  std::string message;   // the reader's own words
  SourcePos pos;         // line 0 when the reader gives no position
  // The message, then " at line L column C" when there is a position.
  std::string display() const;
  friend bool operator==(const DocumentReadError&, const DocumentReadError&) = default;
};

using DocumentResult = std::expected<DocumentValue, DocumentReadError>;

// Strict JSON (the record layer's parser): exactly one value; empty text fails.
DocumentResult parse_json(std::string_view text);
// JSON5 1.0: comments, trailing commas, unquoted keys, single quotes, hex, +, leading or
// trailing decimal points, line continuations.
DocumentResult parse_json5(std::string_view text);
// YAML 1.2 with core-schema resolution of plain scalars: only true/false (any of three
// spellings) are booleans, so yes, no, on and off stay strings, as do quoted and block scalars.
// An empty stream is null; more than one document fails.
DocumentResult parse_yaml(std::string_view text);
// Whether `member`, a mapping member that parse_yaml read from `text`, has a string key there: a
// quoted or tagged key, or a plain one that the core schema reads as text. parse_yaml gives
// every key as text, so `1`, `true` and `~` keys are told apart only here. A member whose key
// cannot be found at its position counts as a string.
bool yaml_key_is_string(std::string_view text, const DocumentMember& member);
// TOML 1.0; tables keep the order in which their keys first appear. Date and time values
// have no JSON form and fail.
DocumentResult parse_toml(std::string_view text);

DocumentResult parse_document(DocumentFormat format, std::string_view text);

}  // namespace ow::config
