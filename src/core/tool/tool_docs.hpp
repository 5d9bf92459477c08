// The tool documentation catalog that `print tools` writes: categories and reader-facing
// paragraphs on the built-in tools, for documentation tooling (not for the model).
#pragma once

#include <string>
#include <vector>

#include "base/record/decl.hpp"

namespace ow::core {

struct ToolDocsCategorySerial {
  std::string id;      // the key entries point to
  std::string title;
  friend bool operator==(const ToolDocsCategorySerial&, const ToolDocsCategorySerial&) = default;
};
OW_RL_DECLARE(ToolDocsCategorySerial);

struct ToolDocsEntrySerial {
  std::vector<std::string> names;   // documented together, the main name first
  std::string category;             // a category id
  std::string description;
  friend bool operator==(const ToolDocsEntrySerial&, const ToolDocsEntrySerial&) = default;
};
OW_RL_DECLARE(ToolDocsEntrySerial);

struct ToolDocsCatalog {
  std::vector<ToolDocsCategorySerial> categories;
  std::vector<ToolDocsEntrySerial> tools;
  friend bool operator==(const ToolDocsCatalog&, const ToolDocsCatalog&) = default;
};
OW_RL_DECLARE(ToolDocsCatalog);

// Every category and every published tool row, in table order; a new value per call.
ToolDocsCatalog tool_docs_catalog();

}  // namespace ow::core
