// The linked encoders against the published ones: the pinned tiktoken package's own encoder,
// run by node, counts the same texts (special tokens allowed) and every count must be equal.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/record/api.hpp"
#include "base/record/builtin_ops.hpp"
#include "base/record/define.hpp"  // codecs of std::vector<std::string>
#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "base/utf8.hpp"
#include "compaction_core/token_estimate.hpp"

namespace ow::compaction_core {
namespace {

namespace fs = std::filesystem;

struct Counts {
  std::uint64_t cl100k = 0;
  std::uint64_t o200k = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

struct OracleCounts {
  std::vector<Counts> texts;
  std::vector<Counts> files;
};

bool oracle_present() {
  return fs::exists(fs::path(OW_TIKTOKEN_DIR) / "package.json") && std::system("node --version >/dev/null 2>&1") == 0;
}

std::vector<Counts> read_counts(const boost::json::value& v) {
  std::vector<Counts> out;
  for (const auto& pair : v.as_array())
    out.push_back({pair.as_array()[0].to_number<std::uint64_t>(), pair.as_array()[1].to_number<std::uint64_t>()});
  return out;
}

OracleCounts oracle(const std::vector<std::string>& texts, const std::vector<std::string>& files) {
  base::TempDir dir;
  const fs::path input = dir.path() / "input.json";
  std::ofstream(input) << "{\"texts\":" << rl::to_json(texts) << ",\"files\":" << rl::to_json(files) << "}";
  const std::string command = "node '" + (fs::path(OW_SOURCE_DIR) / "src/compaction_core/testdata/tiktoken_counts.js").string() +
                              "' '" + OW_TIKTOKEN_DIR + "' '" + input.string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  const boost::json::value parsed = boost::json::parse(out);
  return {read_counts(parsed.at("texts")), read_counts(parsed.at("files"))};
}

Counts ours(std::string_view text) {
  return {process_encoder("cl100k_base")->count_tokens(text), process_encoder("o200k_base")->count_tokens(text)};
}

std::string excerpt(std::string_view text) {
  std::string out = rl::to_json(std::string(text.substr(0, 160)));
  if (text.size() > 160) out += "...";
  return out;
}

// Each named text against the oracle; returns how many differed.
int compare(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<std::string> texts;
  for (const auto& row : rows) texts.push_back(row.second);
  const OracleCounts expected = oracle(texts, {});
  EXPECT_EQ(expected.texts.size(), rows.size());
  int differed = 0;
  for (std::size_t i = 0; i < rows.size() && i < expected.texts.size(); ++i) {
    const Counts got = ours(rows[i].second);
    if (got == expected.texts[i]) continue;
    ++differed;
    ADD_FAILURE() << rows[i].first << ": cl100k " << got.cl100k << " (oracle " << expected.texts[i].cl100k << "), o200k "
                  << got.o200k << " (oracle " << expected.texts[i].o200k << ") for " << excerpt(rows[i].second);
  }
  return differed;
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(BpeOracle, EdgeRows) {
  OW_SKIP_WITHOUT_PEER(oracle_present(), "node or the pinned tiktoken package at " << OW_TIKTOKEN_DIR);
  EXPECT_EQ(ours(""), (Counts{0, 0}));
  EXPECT_EQ(ours("hello world"), (Counts{2, 2}));
  std::vector<std::pair<std::string, std::string>> rows = {
      {"empty", ""},
      {"hello world", "hello world"},
      {"prose",
       "The estimator runs on every request and every threshold check over the whole visible history, so "
       "repeated texts must not be re-encoded. It's what we'd expect: nothing's lost, and the terminal "
       "is always given back (even on bad input)."},
      {"c++ with CRLF and tabs",
       "#include <vector>\r\n\r\nint main(int argc, char** argv) {\r\n\tstd::vector<int> v{1, 2, 3};\r\n"
       "\tfor (auto& x : v) x *= 2;   // doubled\r\n\treturn v.size() == 3 ? 0 : 1;\r\n}\r\n"},
      {"python with CRLF and tabs",
       "def main():\r\n\tfor i in range(10):\r\n\t\tif i % 2 == 0:\r\n\t\t\tprint(f\"{i:>3}\")  \r\n\r\n"
       "if __name__ == '__main__':\r\n    main()\r\n"},
      {"contractions in any case",
       "I'LL we'Re 'S they'VE she'd HE'D it's IT'S 'll 'LL you'rE 'M 'm don't DON'T o'clock '"},
      {"long s after an apostrophe", "it'\xC5\xBF fine, 'ſt"},
      {"digit runs", "1 12 123 1234 12345 123456 1234567 x1234567y 3.14159 2026-01-31"},
      {"other numbers", "\xC2\xB2\xC2\xB3 \xE2\x85\xAB \xC2\xBD \xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6"},
      {"spaces before a word and at the end", "a  b   c    d\tword     \n   tail   "},
      {"spaces only", "     "},
      {"one space before a digit", "x 1 y  2"},
      {"no-break space", "a\xC2\xA0word \xC2\xA0\xC2\xA0 b\xC2\xA0"},
      {"next line", "one\xC2\x85two \xC2\x85 three\xC2\x85"},
      {"separators U+001C to U+001F", "a\x1C" "b\x1D" "c\x1E" "d\x1F" "e \x1C\x1D\x1E\x1F f"},
      {"line separator", "first\xE2\x80\xA8second \xE2\x80\xA8 third\xE2\x80\xA9"},
      {"ideographic space", "\xE3\x80\x80word\xE3\x80\x80\xE3\x80\x80x"},
      {"emoji with ZWJ and skin tones",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 "
       "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD \xF0\x9F\xA7\x91\xF0\x9F\x8F\xBF\xE2\x80\x8D\xF0\x9F\x9A\x80 ok"},
      {"CJK", "\xE6\xBC\xA2\xE5\xAD\x97\xE3\x81\xAF\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA\xE3\x81\xA8"
              "\xE4\xB8\x80\xE7\xB7\x92\xE3\x81\xAB\xE4\xBD\xBF\xE3\x81\x86\xE3\x80\x82 \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},
      {"Arabic", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85\xD8\x8C "
                 "\xD9\x83\xD9\x8A\xD9\x81 \xD8\xAD\xD8\xA7\xD9\x84\xD9\x83\xD8\x9F"},
      {"combining marks", "e\xCC\x81 a\xCC\x80\xCC\x81\xCC\x82 \xCC\x81\xCC\x82 x \xCC\x88word Zalgo\xCC\xB7\xCC\xA2"},
      {"endoftext alone", "<|endoftext|>"},
      {"endoftext inside text", "before<|endoftext|>after <|endoftext|><|endoftext|> and <|fim_prefix|>x<|endofprompt|>"},
      {"endoftext cut short", "text <|endoftext and <|endoftext| and <|"},
      {"mixed case words", "HELLOWorld camelCaseWords XMLHttpRequest ABCdef iOS McDONALD'S"},
      {"slashes after punctuation", "a // b /// c ;/\n/ end\r\n//"},
      {"newline runs", "a\n\n\nb \n \n c\r\n\r\n  d  \n"},
      {"a long letter run", repeated("abcdefghij", 2000)},
      {"a long base64-like run", repeated("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0123+/", 500)},
      {"a long space run", repeated(" ", 5000) + "x"},
      {"a long digit run", repeated("0123456789", 300)},
      // Overlapping pairs of equal rank: the leftmost merges first.
      {"a long run of one letter", repeated("a", 1001)},
      {"a long run of one symbol", repeated("=", 257) + " " + repeated("-", 1000) + "\n" + repeated("*", 999)},
      {"short runs of one letter", "aaa aaaaa aaaaaaa zzzzzzzzz"},
  };
  EXPECT_EQ(compare(rows), 0);
}

// A few megabytes of text generated from a fixed seed out of the pieces the patterns treat
// differently, compared in documents of a few kilobytes.
std::vector<std::string> generated_corpus() {
  std::mt19937_64 random(20260131);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<std::string> spaces = {" ", "  ", "   ", "\t", "\n", "\r\n", "\n\n", " \n ", "\xC2\xA0", "\xC2\x85",
                                           "\xE2\x80\xA8", "\xE3\x80\x80", "\x1C", "\x1F", "\v", "\f", " \t\n"};
  const std::vector<std::string> punctuation = {".", ",", "!", "?", "...", "()", "{}", "[]", "<", ">", "//", "/*", "*/",
                                                "#", "@", "&&", "||", "->", "::", "\"", "'", "`", "$", "%", "^", "~",
                                                "\xE2\x80\x94", "\xC2\xAB", "\xE2\x82\xAC", "\xC2\xA9", "_", "-", "="};
  const std::vector<std::string> scripts = {
      "\xE6\xBC\xA2\xE5\xAD\x97", "\xE3\x81\xB2\xE3\x82\x89", "\xE3\x82\xAB\xE3\x82\xBF", "\xED\x95\x9C\xEA\xB8\x80",
      "\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A", "\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1",
      "\xD0\xA0\xD1\x83\xD1\x81\xD1\x8C", "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\x82\xE0\xA4\xA6\xE0\xA5\x80", "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2",
      "\xC3\x9F\xC3\xB6\xC3\xA9", "\xC7\x85", "\xCA\xB0\xCB\x90"};
  const std::vector<std::string> marks = {"\xCC\x81", "\xCC\x88", "\xE0\xA5\x8D", "\xD9\x8B", "\xE2\x83\x9D"};
  const std::vector<std::string> emoji = {"\xF0\x9F\x98\x80", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBB",
                                          "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", "\xE2\x9D\xA4\xEF\xB8\x8F",
                                          "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"};
  const std::vector<std::string> specials = {"<|endoftext|>", "<|endoftext", "<|fim_middle|>", "<|endofprompt|>", "<|", "|>"};
  const std::vector<std::string> contractions = {"'s", "'T", "'re", "'VE", "'m", "'Ll", "'d", "'x", "'"};
  const auto word = [&] {
    std::string w;
    const std::size_t n = 1 + pick(12);
    const int shape = static_cast<int>(pick(4));   // lower, upper, title, mixed
    for (std::size_t i = 0; i < n; ++i) {
      const char c = static_cast<char>('a' + pick(26));
      const bool upper = shape == 1 || (shape == 2 && i == 0) || (shape == 3 && pick(3) == 0);
      w += upper ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return w;
  };
  std::vector<std::string> documents;
  std::size_t total = 0;
  while (total < 3'000'000) {
    std::string doc;
    const std::size_t size = 1000 + pick(6000);
    while (doc.size() < size) {
      switch (pick(14)) {
        case 0: case 1: case 2: case 3: doc += word(); break;
        case 4: case 5: doc += spaces[pick(spaces.size())]; break;
        case 6: doc += punctuation[pick(punctuation.size())]; break;
        case 7: doc += std::to_string(random() % 100000000); break;
        case 8: doc += scripts[pick(scripts.size())]; break;
        case 9: doc += marks[pick(marks.size())]; break;
        case 10: doc += emoji[pick(emoji.size())]; break;
        case 11: doc += contractions[pick(contractions.size())]; break;
        case 12: if (pick(8) == 0) doc += specials[pick(specials.size())]; break;
        case 13: doc += " " + word(); break;
      }
    }
    total += doc.size();
    documents.push_back(std::move(doc));
  }
  return documents;
}

TEST(BpeOracle, GeneratedCorpus) {
  OW_SKIP_WITHOUT_PEER(oracle_present(), "node or the pinned tiktoken package at " << OW_TIKTOKEN_DIR);
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::string& doc : generated_corpus()) rows.emplace_back("document " + std::to_string(rows.size()), std::move(doc));
  EXPECT_EQ(compare(rows), 0);
}

TEST(BpeOracle, TheRepositorySourcesFileByFile) {
  OW_SKIP_WITHOUT_PEER(oracle_present(), "node or the pinned tiktoken package at " << OW_TIKTOKEN_DIR);
  std::vector<std::string> files;
  std::vector<std::string> texts;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(OW_SOURCE_DIR) / "src")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!base::is_valid_utf8(text)) continue;   // the oracle would read a replacement character
    files.push_back(entry.path().string());
    texts.push_back(std::move(text));
  }
  ASSERT_GT(files.size(), 1000u);
  const OracleCounts expected = oracle({}, files);
  ASSERT_EQ(expected.files.size(), files.size());
  int differed = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Counts got = ours(texts[i]);
    if (got == expected.files[i]) continue;
    if (++differed > 10) continue;
    ADD_FAILURE() << files[i] << ": cl100k " << got.cl100k << " (oracle " << expected.files[i].cl100k << "), o200k "
                  << got.o200k << " (oracle " << expected.files[i].o200k << ")";
  }
  EXPECT_EQ(differed, 0) << "of " << files.size() << " files";
}

}  // namespace
}  // namespace ow::compaction_core
