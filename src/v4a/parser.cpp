#include "base/try.hpp"
#include "v4a/parser.hpp"

#include <span>

#include "base/utf8.hpp"

namespace ow::v4a {
namespace {

constexpr std::string_view kBeginPatch = "*** Begin Patch";
constexpr std::string_view kEndPatch = "*** End Patch";
constexpr std::string_view kAddFile = "*** Add File: ";
constexpr std::string_view kDeleteFile = "*** Delete File: ";
constexpr std::string_view kUpdateFile = "*** Update File: ";
constexpr std::string_view kMoveTo = "*** Move to: ";
constexpr std::string_view kEndOfFile = "*** End of File";
constexpr std::string_view kNoLines = "Update hunk does not contain any lines";

using Lines = std::span<const std::string_view>;

std::unexpected<ParseError> patch_error(std::string message) {
  return std::unexpected(ParseError{InvalidPatchError{std::move(message)}});
}
std::unexpected<ParseError> hunk_error(std::string message, std::size_t line_number) {
  return std::unexpected(ParseError{InvalidHunkError{std::move(message), line_number}});
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::expected<void, ParseError> check_boundaries(Lines lines) {
  if (!lines.empty() && base::trim_unicode_whitespace(lines.front()) != kBeginPatch)
    return patch_error("The first line of the patch must be '*** Begin Patch'");
  if (lines.empty() || base::trim_unicode_whitespace(lines.back()) != kEndPatch)
    return patch_error("The last line of the patch must be '*** End Patch'");
  return {};
}

// The accepted lines: the patch itself, or its body inside a here-document wrapper.
std::expected<Lines, ParseError> accepted_lines(Lines lines) {
  auto checked = check_boundaries(lines);
  if (checked) return lines;
  const bool wrapped = lines.size() >= 4 &&
                       (lines.front() == "<<EOF" || lines.front() == "<<'EOF'" || lines.front() == "<<\"EOF\"") &&
                       lines.back().ends_with("EOF");
  if (!wrapped) return std::unexpected(std::move(checked.error()));
  Lines inner = lines.subspan(1, lines.size() - 2);
  OW_TRY(check_boundaries(inner));
  return inner;
}

struct ParsedChunk {
  UpdateChunk chunk;
  std::size_t consumed = 0;
};

// `lines` starts at the chunk's first line, which is line `number` of the patch.
std::expected<ParsedChunk, ParseError> parse_chunk(Lines lines, std::size_t number, bool first_in_hunk) {
  ParsedChunk out;
  const std::string_view head = lines.front();
  std::size_t start = 0;
  if (head == "@@") {
    start = 1;
  } else if (head.starts_with("@@ ")) {
    out.chunk.anchor = std::string(head.substr(3));
    start = 1;
  } else if (!first_in_hunk) {
    return hunk_error("Expected update hunk to start with a @@ context marker, got: '" + std::string(head) + "'",
                      number);
  }
  if (start == 1 && lines.size() < 2) return hunk_error(std::string(kNoLines), number + 1);

  std::size_t at = start;
  for (; at < lines.size(); ++at) {
    const std::string_view line = lines[at];
    const bool first_body_line = at == start;
    if (line == kEndOfFile) {
      if (first_body_line) return hunk_error(std::string(kNoLines), number + at);
      out.chunk.at_end_of_file = true;
      ++at;
      break;
    }
    auto& chunk = out.chunk;
    if (line.empty()) {
      chunk.before_lines.emplace_back();
      chunk.after_lines.emplace_back();
      continue;
    }
    const std::string_view rest = line.substr(1);
    if (line[0] == ' ') {
      chunk.before_lines.emplace_back(rest);
      chunk.after_lines.emplace_back(rest);
    } else if (line[0] == '-') {
      chunk.before_lines.emplace_back(rest);
    } else if (line[0] == '+') {
      chunk.after_lines.emplace_back(rest);
    } else if (first_body_line) {
      return hunk_error("Unexpected line found in update hunk: '" + std::string(line) +
                            "'. Every line should start with ' ' (context line), '+' (added line), or '-' "
                            "(removed line)",
                        number + at);
    } else {
      break;   // the next chunk's "@@" or the next hunk's header
    }
  }
  out.consumed = at;
  return out;
}

struct ParsedHunk {
  Hunk hunk;
  std::size_t consumed = 0;
};

std::expected<ParsedHunk, ParseError> parse_hunk(Lines lines, std::size_t number) {
  const std::string_view header = base::trim_unicode_whitespace(lines.front());
  if (header.starts_with(kAddFile)) {
    AddFile add{std::string(header.substr(kAddFile.size())), {}};
    std::size_t at = 1;
    for (; at < lines.size() && lines[at].starts_with('+'); ++at) {
      add.contents.append(lines[at].substr(1));
      add.contents.push_back('\n');
    }
    return ParsedHunk{Hunk{std::move(add)}, at};
  }
  if (header.starts_with(kDeleteFile))
    return ParsedHunk{Hunk{DeleteFile{std::string(header.substr(kDeleteFile.size()))}}, 1};
  if (header.starts_with(kUpdateFile)) {
    UpdateFile update{std::string(header.substr(kUpdateFile.size())), std::nullopt, {}};
    std::size_t at = 1;
    if (at < lines.size() && lines[at].starts_with(kMoveTo)) {
      update.move_to = std::string(lines[at].substr(kMoveTo.size()));
      ++at;
    }
    while (at < lines.size()) {
      if (base::trim_unicode_whitespace(lines[at]).empty()) {
        ++at;
        continue;
      }
      if (lines[at].starts_with("***")) break;
      auto chunk = OW_TRY(parse_chunk(lines.subspan(at), number + at, update.chunks.empty()));
      update.chunks.push_back(std::move(chunk.chunk));
      at += chunk.consumed;
    }
    if (update.chunks.empty())
      return hunk_error("Update file hunk for path '" + update.path + "' is empty", number);
    return ParsedHunk{Hunk{std::move(update)}, at};
  }
  return hunk_error("'" + std::string(header) +
                        "' is not a valid hunk header. Valid hunk headers: '*** Add File: {path}', '*** Delete File: "
                        "{path}', '*** Update File: {path}'",
                    number);
}

}  // namespace

const std::string& Hunk::path() const {
  if (const auto* update = std::get_if<UpdateFile>(&v); update && update->move_to) return *update->move_to;
  return std::visit([](const auto& h) -> const std::string& { return h.path; }, v);
}

std::filesystem::path Hunk::resolve_path(const std::filesystem::path& working_directory) const {
  const std::filesystem::path written = std::visit([](const auto& h) { return std::filesystem::path(h.path); }, v);
  return written.is_absolute() ? written : working_directory / written;
}

std::string ParseError::display() const {
  if (const auto* patch = std::get_if<InvalidPatchError>(&v)) return "invalid patch: " + patch->message;
  const auto& hunk = std::get<InvalidHunkError>(v);
  return "invalid hunk at line " + std::to_string(hunk.line_number) + ", " + hunk.message;
}

std::expected<std::vector<Hunk>, ParseError> parse_patch(std::string_view text) {
  const std::vector<std::string_view> all = split_lines(base::trim_unicode_whitespace(text));
  auto accepted = OW_TRY(accepted_lines(all));
  const Lines body = accepted.subspan(1, accepted.size() - 2);
  std::vector<Hunk> hunks;
  for (std::size_t at = 0; at < body.size();) {
    auto parsed = OW_TRY(parse_hunk(body.subspan(at), at + 2));
    hunks.push_back(std::move(parsed.hunk));
    at += parsed.consumed;
  }
  return hunks;
}

std::vector<std::string> patch_target_paths(std::string_view text) {
  std::vector<std::string> out;
  auto hunks = parse_patch(text);
  if (!hunks) return out;
  for (const Hunk& hunk : *hunks) {
    std::visit([&](const auto& h) { out.push_back(h.path); }, hunk.v);
    if (const auto* update = std::get_if<UpdateFile>(&hunk.v); update && update->move_to)
      out.push_back(*update->move_to);
  }
  return out;
}

}  // namespace ow::v4a
