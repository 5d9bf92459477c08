// The legal documents, embedded at build time from legal/ (src/cli/tui/popups/CMakeLists.txt).
#pragma once

#include <span>
#include <string_view>

namespace ow::cli::tui {

struct EmbeddedFile {
  std::string_view path;  // the document's name, e.g. "license-agreement"
  std::string_view text;
};

std::span<const EmbeddedFile> legal_document_files() noexcept;

}  // namespace ow::cli::tui
