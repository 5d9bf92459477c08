#include "config/document/readers.hpp"

namespace ow::config {

std::optional<DocumentFormat> format_for_extension(std::string_view extension) {
  if (extension == "json") return DocumentFormat::json;
  if (extension == "json5") return DocumentFormat::json5;
  if (extension == "toml") return DocumentFormat::toml;
  if (extension == "yaml" || extension == "yml") return DocumentFormat::yaml;
  return std::nullopt;
}

std::string DocumentReadError::display() const {
  if (pos.line == 0) return message;
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

DocumentResult parse_json(std::string_view text) {
  auto tree = rl::parse_json_text(text);
  if (!tree) return std::unexpected(DocumentReadError{tree.error().message, tree.error().pos});
  return from_json_node(tree->root());
}

DocumentResult parse_document(DocumentFormat format, std::string_view text) {
  switch (format) {
    case DocumentFormat::json: return parse_json(text);
    case DocumentFormat::json5: return parse_json5(text);
    case DocumentFormat::toml: return parse_toml(text);
    case DocumentFormat::yaml: return parse_yaml(text);
  }
  return std::unexpected(DocumentReadError{"unknown document format", {}});
}

}  // namespace ow::config
