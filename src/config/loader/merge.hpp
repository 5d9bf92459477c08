// Folding a higher configuration layer onto a lower one. Objects merge key by key (null
// erases), arrays concatenate with "!" negations, scalars are replaced; top-level `models`
// entries are replaced whole. A provenance table records, for every value of the result,
// the layer and the JSON Pointer it came from.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "config/document/document_value.hpp"
#include "config/error.hpp"

namespace ow::config {

enum class ConfigLayer : std::uint8_t { global, project };

// One value of a merged tree: where it is, and where it came from.
struct ValueOrigin {
  std::string pointer;          // in the merged tree
  ConfigLayer layer = ConfigLayer::global;
  std::string source_pointer;   // in that layer's tree
  friend bool operator==(const ValueOrigin&, const ValueOrigin&) = default;
};
// In document order of the merged tree; a container that both layers contributed to is
// attributed to the overlay.
using ProvenanceTable = std::vector<ValueOrigin>;

struct MergedDocument {
  DocumentValue document;
  ProvenanceTable provenance;
};

std::expected<MergedDocument, Error> merge_layers(DocumentValue base, DocumentValue overlay,
                                                  const std::filesystem::path& overlay_path);
std::expected<DocumentValue, Error> merge_values(DocumentValue base, DocumentValue overlay,
                                                 const std::filesystem::path& overlay_path);
std::expected<DocumentValue, Error> merge_arrays(DocumentValue base, DocumentValue overlay,
                                                 const std::filesystem::path& overlay_path);

// Every value of a single layer's tree, attributed to that layer.
ProvenanceTable layer_provenance(const DocumentValue& document, ConfigLayer layer, const std::string& prefix = {},
                                 const std::string& source_prefix = {});

}  // namespace ow::config
