// Quoting an inserted argument, and that the tokenizer reads the quoted text back as one word.
#include "cli/tui/prompt_typeahead/parse/quoting.hpp"

#include <gtest/gtest.h>

#include "cli/tui/prompt_typeahead/parse/parse.hpp"

namespace ow::cli::tui::prompt_typeahead::parse {
namespace {

TEST(QuoteIfNeeded, QuotesOnlyForWhiteSpaceQuoteOrBackslash) {
  struct Row {
    std::string_view text, quoted;
  };
  const Row rows[] = {
      {"src/notes.txt", "src/notes.txt"},
      {"", ""},
      {"my notes.md", "\"my notes.md\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"no\u00a0break", "\"no\u00a0break\""},
      {"ideo\u3000space", "\"ideo\u3000space\""},
      {"line\u2028sep", "\"line\u2028sep\""},
      {"ctl\x01only", "ctl\x01only"},  // a control character that is not white space
      {"caf\u00e9", "caf\u00e9"},
  };
  for (const auto& row : rows) EXPECT_EQ(quote_if_needed(row.text), row.quoted) << row.text;
}

TEST(QuoteIfNeeded, TokenizerReadsTheQuotedTextBack) {
  for (std::string_view text : {"my notes.md", "say \"hi\" \\ back", "x\u00a0y"}) {
    const auto words = split_quoted_words(quote_if_needed(text));
    ASSERT_TRUE(words.has_value()) << text;
    ASSERT_EQ(words->size(), 1u) << text;
    EXPECT_EQ(words->front(), text);
  }
}

}  // namespace
}  // namespace ow::cli::tui::prompt_typeahead::parse
