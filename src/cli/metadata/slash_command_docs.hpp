// The slash-command documentation catalog of `print slash-commands`: a documentation table of its
// own (the prompt's table has short labels, not these descriptions) with the aliases taken from
// the prompt's table by canonical name, so the two never disagree on what a person may type.
#pragma once

#include <string>
#include <vector>

#include "base/record/decl.hpp"

namespace ow::cli::metadata {

struct SlashCommandDocsCategorySerial {
  std::string id;
  std::string title;
  friend bool operator==(const SlashCommandDocsCategorySerial&, const SlashCommandDocsCategorySerial&) = default;
};
OW_RL_DECLARE(SlashCommandDocsCategorySerial);

struct SlashCommandDocsEntrySerial {
  std::string canonical;  // with its slash
  std::vector<std::string> aliases;
  std::string category;   // a category id
  std::string description;
  friend bool operator==(const SlashCommandDocsEntrySerial&, const SlashCommandDocsEntrySerial&) = default;
};
OW_RL_DECLARE(SlashCommandDocsEntrySerial);

struct SlashCommandDocsCatalog {
  std::vector<SlashCommandDocsCategorySerial> categories;
  std::vector<SlashCommandDocsEntrySerial> commands;
  friend bool operator==(const SlashCommandDocsCatalog&, const SlashCommandDocsCatalog&) = default;
};
OW_RL_DECLARE(SlashCommandDocsCatalog);

// The three categories and every documented command that is not hidden, in table order.
SlashCommandDocsCatalog slash_command_docs_catalog();

}  // namespace ow::cli::metadata
