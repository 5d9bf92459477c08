// Helpers the configuration tests share.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/document/readers.hpp"

namespace ow::config {

// Reads one record from YAML text through the configuration's document reader; the error is
// the reader's text.
template <class T>
std::expected<T, std::string> read_yaml(std::string_view yaml) {
  auto doc = parse_yaml(yaml);
  if (!doc) return std::unexpected(doc.error().display());
  auto value = read_document<T>(*doc);
  if (!value) return std::unexpected(value.error().display());
  return std::move(*value);
}

}  // namespace ow::config
