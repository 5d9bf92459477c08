// Folding a higher configuration layer onto a lower one. Objects merge key by key (null
// erases), arrays concatenate with "!" negations, scalars are replaced; top-level `models`
// entries are replaced whole. A provenance table records, for every value of the result,
// the layer and the JSON Pointer it came from.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "config/document/document_value.hpp"
#include "config/error.hpp"
#include "config/loader/substitution.hpp"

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

// A negation of the overlay left unapplied because its operand holds an unresolved reference.
struct SkippedNegation {
  std::string pointer;   // of the negation entry, in the overlay
  std::string operand;   // the text after "!"
};

struct MergedDocument {
  DocumentValue document;
  ProvenanceTable provenance;
  std::vector<SkippedNegation> skipped_negations;
};

// `overlay_warnings` (lenient loads) are the overlay's unresolved references: a negation whose
// operand holds one is skipped, since what it would remove cannot be known.
std::expected<MergedDocument, Error> merge_layers(DocumentValue base, DocumentValue overlay,
                                                  const std::filesystem::path& overlay_path,
                                                  std::span<const SubstitutionWarning> overlay_warnings = {});
std::expected<DocumentValue, Error> merge_values(DocumentValue base, DocumentValue overlay,
                                                 const std::filesystem::path& overlay_path);
std::expected<DocumentValue, Error> merge_arrays(DocumentValue base, DocumentValue overlay,
                                                 const std::filesystem::path& overlay_path);

// The warnings of both layers that still have their value in the merged tree, repointed to
// where that value now sits; the base layer's first.
std::vector<SubstitutionWarning> surviving_warnings(const ProvenanceTable& provenance,
                                                    std::span<const SubstitutionWarning> base_warnings,
                                                    std::span<const SubstitutionWarning> overlay_warnings);

// Every value of a single layer's tree, attributed to that layer.
ProvenanceTable layer_provenance(const DocumentValue& document, ConfigLayer layer, const std::string& prefix = {},
                                 const std::string& source_prefix = {});

}  // namespace ow::config
