// For tests only: the quick-start examples of the README and the user guide, read from the
// checkout, so that a test runs exactly what a newcomer copies. An example is the text between
// "<!-- quick-start:NAME -->" and "<!-- /quick-start:NAME -->"; its fenced code blocks are taken
// in order.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ow::base {

// README.md, then the user guide's pages under docs/ in name order (not HACKING.md, and not
// plugins.md, whose examples its own tests run), so an example may move from the README to the
// page that explains it without its test noticing.
inline std::string read_readme() {
  const std::filesystem::path root(OW_SOURCE_DIR);
  auto slurp = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::string text = slurp(root / "README.md");
  std::vector<std::filesystem::path> pages;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root / "docs", ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".md" && name != "HACKING.md" && name != "plugins.md") pages.push_back(entry.path());
  }
  std::sort(pages.begin(), pages.end());
  for (const auto& page : pages) text += "\n" + slurp(page);
  return text;
}

struct ReadmeExample {
  std::string name;
  std::vector<std::string> blocks;   // each fenced block's lines, without the fences
};

// Every marked example, in README order. An opening marker without its closing one, or a fence
// left open, yields an example with no blocks, which the callers report.
inline std::vector<ReadmeExample> readme_examples(std::string_view text) {
  constexpr std::string_view open = "<!-- quick-start:", close_open = "<!-- /quick-start:", end = " -->";
  std::vector<ReadmeExample> out;
  for (std::size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
    const std::size_t name_begin = at + open.size();
    const std::size_t name_end = text.find(end, name_begin);
    if (name_end == std::string_view::npos) break;
    ReadmeExample example{std::string(text.substr(name_begin, name_end - name_begin)), {}};
    const std::string closing = std::string(close_open) + example.name + std::string(end);
    const std::size_t body_begin = name_end + end.size();
    const std::size_t body_end = text.find(closing, body_begin);
    if (body_end != std::string_view::npos) {
      const std::string_view body = text.substr(body_begin, body_end - body_begin);
      std::string block;
      bool inside = false;
      std::vector<std::string> blocks;
      for (std::size_t line_at = 0; line_at < body.size();) {
        std::size_t line_end = body.find('\n', line_at);
        if (line_end == std::string_view::npos) line_end = body.size();
        const std::string_view line = body.substr(line_at, line_end - line_at);
        line_at = line_end + 1;
        if (line.starts_with("```")) {
          if (inside) blocks.push_back(std::exchange(block, std::string()));
          inside = !inside;
        } else if (inside) {
          block.append(line).push_back('\n');
        }
      }
      if (!inside) example.blocks = std::move(blocks);
    }
    out.push_back(std::move(example));
  }
  return out;
}

// The body of the first here-document of a shell block written as `<<'EOF'` ... `EOF`: the
// configuration a quick-start block writes. Empty when there is none.
inline std::string heredoc_body(std::string_view block) {
  constexpr std::string_view start = "<<'EOF'\n", stop = "\nEOF\n";
  const std::size_t begin = block.find(start);
  if (begin == std::string_view::npos) return {};
  const std::size_t body = begin + start.size();
  const std::size_t finish = block.find(stop, body - 1);
  if (finish == std::string_view::npos) return {};
  return std::string(block.substr(body, finish + 1 - body));
}

}  // namespace ow::base
