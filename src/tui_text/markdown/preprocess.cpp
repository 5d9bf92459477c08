#include "tui_text/markdown/preprocess.hpp"

#include <algorithm>
#include <vector>

#include "base/text_space.hpp"
#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"
#include "tui_text/markdown/md_events.hpp"
#include "tui_text/math_unicode/math_unicode.hpp"

namespace ow::tui_text {

namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kHttp = "http://";

bool is_space_char(std::string_view text, std::size_t pos) {
  return base::is_unicode_whitespace(tui::decode_char(text, pos).code_point);
}

// Byte length of the character at `pos`.
std::size_t char_length(std::string_view text, std::size_t pos) { return tui::decode_char(text, pos).length; }

// The character before `pos`, or nothing at the start.
std::optional<char32_t> char_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return tui::decode_char(text, start).code_point;
}

// Lines cut after each line feed, each keeping it; an empty last piece is no line.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t next = feed == std::string_view::npos ? text.size() : feed + 1;
    if (!f(text.substr(start, next - start), start, next)) return;
    start = next;
  }
}

// find_next_bare_url over one text, remembering where each scheme occurs next and the last
// answer, so that asking again from a later position costs no rescan.
class BareUrlFinder {
 public:
  explicit BareUrlFinder(std::string_view text) : text_(text) {}

  std::optional<std::pair<std::size_t, std::size_t>> next(std::size_t from) {
    if (answered_ && from >= answered_from_ && (!answer_ || answer_->first >= from)) return answer_;
    answered_ = true;
    answered_from_ = from;
    answer_ = search(from);
    return answer_;
  }

 private:
  std::size_t next_scheme(std::string_view scheme, std::size_t& cache, std::size_t from) {
    if (cache == kUnknown || (cache != std::string_view::npos && cache < from)) cache = text_.find(scheme, from);
    return cache;
  }

  std::optional<std::pair<std::size_t, std::size_t>> search(std::size_t from) {
    while (from < text_.size()) {
      std::size_t start = next_scheme(kHttps, https_, from);
      std::size_t scheme = kHttps.size();
      if (start == std::string_view::npos) {
        start = next_scheme(kHttp, http_, from);
        scheme = kHttp.size();
      }
      if (start == std::string_view::npos) return std::nullopt;
      if (accepted_at(start)) return std::pair{start, url_end(start, scheme)};
      from = start + scheme;
    }
    return std::nullopt;
  }

  bool accepted_at(std::size_t start) const {
    if (start >= 2 && text_.substr(start - 2, 2) == "](") return false;
    const std::optional<char32_t> before = char_before(text_, start);
    if (!before) return true;
    if (base::is_unicode_whitespace(*before)) return true;
    return std::u32string_view(U"\"'(*[{~").find(*before) != std::u32string_view::npos;
  }

  std::size_t url_end(std::size_t start, std::size_t scheme) const {
    std::size_t end = start + scheme;
    while (end < text_.size() && text_[end] != '<' && text_[end] != '>' && !is_space_char(text_, end)) {
      end += char_length(text_, end);
    }
    constexpr std::string_view kTrailing = "!\"')*,.:;?]}~";
    while (end > start + scheme && kTrailing.find(text_[end - 1]) != std::string_view::npos) --end;
    const std::string_view url = text_.substr(start, end - start);
    const auto opens = std::count(url.begin(), url.end(), '(');
    const auto closes = std::count(url.begin(), url.end(), ')');
    for (auto missing = opens - closes; missing > 0 && end < text_.size() && text_[end] == ')'; --missing) ++end;
    return end;
  }

  static constexpr std::size_t kUnknown = std::string_view::npos - 1;
  std::string_view text_;
  std::size_t https_ = kUnknown;
  std::size_t http_ = kUnknown;
  bool answered_ = false;
  std::size_t answered_from_ = 0;
  std::optional<std::pair<std::size_t, std::size_t>> answer_;
};

bool has_scheme(std::string_view text) {
  return text.find(kHttp) != std::string_view::npos || text.find(kHttps) != std::string_view::npos;
}

// Appends `piece` with its URLs wrapped; true when it wrapped one.
bool wrap_urls_into(std::string_view piece, std::string& output) {
  if (!has_scheme(piece)) {
    output.append(piece);
    return false;
  }
  BareUrlFinder finder(piece);
  std::size_t cursor = 0;
  bool wrapped = false;
  while (const auto url = finder.next(cursor)) {
    output.append(piece.substr(cursor, url->first - cursor));
    output.push_back('<');
    output.append(piece.substr(url->first, url->second - url->first));
    output.push_back('>');
    cursor = url->second;
    wrapped = true;
  }
  output.append(piece.substr(cursor));
  return wrapped;
}

std::size_t backtick_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] == '`') ++end;
  return end - at;
}

// The next run of exactly `length` backticks at or after `from`, or npos.
std::size_t find_backtick_run(std::string_view text, std::size_t from, std::size_t length) {
  for (std::size_t i = text.find('`', from); i != std::string_view::npos; i = text.find('`', i)) {
    const std::size_t run = backtick_run(text, i);
    if (run == length) return i;
    i += run;
  }
  return std::string_view::npos;
}

// A line outside fences: URLs wrapped outside its inline code spans.
bool wrap_line_urls(std::string_view line, std::string& output) {
  bool wrapped = false;
  std::size_t cursor = 0;
  while (cursor < line.size()) {
    const std::size_t open = line.find('`', cursor);
    if (open == std::string_view::npos) break;
    const std::size_t run = backtick_run(line, open);
    wrapped |= wrap_urls_into(line.substr(cursor, open - cursor), output);
    const std::size_t close = find_backtick_run(line, open + run, run);
    if (close == std::string_view::npos) {
      wrapped |= wrap_urls_into(line.substr(open), output);
      return wrapped;
    }
    output.append(line.substr(open, close + run - open));
    cursor = close + run;
  }
  wrapped |= wrap_urls_into(line.substr(cursor), output);
  return wrapped;
}

std::string_view without_leading_space(std::string_view text) {
  std::size_t p = 0;
  while (p < text.size()) {
    const tui::DecodedChar d = tui::decode_char(text, p);
    if (!base::is_unicode_whitespace(d.code_point)) break;
    p += d.length;
  }
  return text.substr(p);
}

bool contains_space(std::string_view text) {
  for (std::size_t p = 0; p < text.size();) {
    const tui::DecodedChar d = tui::decode_char(text, p);
    if (base::is_unicode_whitespace(d.code_point)) return true;
    p += d.length;
  }
  return false;
}

// The fence test of the URL pass is looser than a parser's: no run length, character or
// indentation check.
bool flips_url_fence(std::string_view line) {
  const std::string_view rest = without_leading_space(line);
  return rest.starts_with("```") || rest.starts_with("~~~");
}

}  // namespace

FenceLineKind classify_fence_line(std::string_view line, std::optional<FenceOpener> open) {
  std::size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  if (spaces > 3 || spaces >= line.size()) return {};
  const char c = line[spaces];
  if (c != '`' && c != '~') return {};
  std::size_t end = spaces;
  while (end < line.size() && line[end] == c) ++end;
  const std::size_t run = end - spaces;
  if (run < 3) return {};
  if (!open) return {FenceLineKind::Kind::Opening, {c, run}};
  if (c == open->character && run >= open->length && base::is_unicode_blank(line.substr(end))) {
    return {FenceLineKind::Kind::Closing, {}};
  }
  return {};
}

bool is_setext_underline_pattern(std::string_view line) {
  std::size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  if (spaces > 3) return false;
  std::string_view rest = line.substr(spaces);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.remove_suffix(1);
  if (rest.empty() || (rest[0] != '=' && rest[0] != '-')) return false;
  return std::all_of(rest.begin(), rest.end(), [&](char c) { return c == rest[0]; });
}

Rewritten sanitize_streaming_markdown(std::string_view text) {
  if (text.empty() || text.back() == '\n') return Rewritten::unchanged(text);
  const std::size_t feed = text.rfind('\n');
  const std::size_t last = feed == std::string_view::npos ? 0 : feed + 1;
  if (!is_setext_underline_pattern(text.substr(last))) return Rewritten::unchanged(text);
  return Rewritten::changed(std::string(text.substr(0, last)));
}

std::optional<std::pair<std::size_t, std::size_t>> find_next_bare_url(std::string_view text, std::size_t from) {
  return BareUrlFinder(text).next(from);
}

void wrap_urls_in_segment(std::string_view piece, std::string& output) { wrap_urls_into(piece, output); }

Rewritten wrap_bare_urls_for_autolinking(std::string_view text) {
  if (!has_scheme(text)) return Rewritten::unchanged(text);
  std::string out;
  out.reserve(text.size() + 16);
  bool in_fence = false;
  bool wrapped = false;
  for_each_line(text, [&](std::string_view line, std::size_t, std::size_t) {
    if (flips_url_fence(line)) {
      in_fence = !in_fence;
      out.append(line);
    } else if (in_fence) {
      out.append(line);
    } else {
      wrapped |= wrap_line_urls(line, out);
    }
    return true;
  });
  if (!wrapped) return Rewritten::unchanged(text);
  return Rewritten::changed(std::move(out));
}

Rewritten normalize_user_prompt_markdown(std::string_view text, bool math) {
  if (text.find('~') == std::string_view::npos) return Rewritten::unchanged(text);
  std::string lossy;
  if (!base::is_valid_utf8(text)) lossy = base::utf8_lossy(text);
  const std::string_view input = lossy.empty() ? text : std::string_view(lossy);
  const Rewritten normalized = math ? normalize_math_delimiters(input) : Rewritten::unchanged(input);
  const std::string_view working = normalized.view();
  const CodeMask mask = mask_code_regions(working);

  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const MdEvent& e : parse_markdown_events(working)) {
    switch (e.kind) {
      case MdEventKind::Code:
      case MdEventKind::InlineMath:
      case MdEventKind::DisplayMath:
      case MdEventKind::Html:
      case MdEventKind::InlineHtml:
        ranges.emplace_back(e.start, e.end);
        break;
      default:
        break;
    }
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }

  std::string out;
  out.reserve(working.size() + 8);
  bool changed = normalized.is_changed() || !lossy.empty();
  BareUrlFinder urls(working);
  std::size_t next_range = 0;
  std::size_t next_close = 0;  // the next ">" at or after the position, once looked up
  bool close_known = false;
  for (std::size_t p = 0; p < working.size();) {
    if (mask[p]) {
      const std::size_t n = char_length(working, p);
      out.append(working.substr(p, n));
      p += n;
      continue;
    }
    while (next_range < merged.size() && merged[next_range].second <= p) ++next_range;
    if (next_range < merged.size() && merged[next_range].first <= p) {
      const std::size_t end = std::min(merged[next_range].second, working.size());
      out.append(working.substr(p, end - p));
      p = end;
      continue;
    }
    const char c = working[p];
    if (c == '<') {
      if (!close_known || (next_close != std::string_view::npos && next_close <= p)) {
        next_close = working.find('>', p + 1);
        close_known = true;
      }
      if (next_close != std::string_view::npos) {
        const std::string_view inside = working.substr(p + 1, next_close - p - 1);
        const bool autolink =
            (inside.starts_with(kHttps) || inside.starts_with(kHttp)) && !contains_space(inside);
        if (autolink) {
          out.append(working.substr(p, next_close + 1 - p));
          p = next_close + 1;
          continue;
        }
      }
    }
    if (c == '\\') {
      std::size_t n = 1;
      if (p + 1 < working.size()) n += char_length(working, p + 1);
      out.append(working.substr(p, n));
      p += n;
      continue;
    }
    if (c == '~') {
      std::size_t run = p;
      while (run < working.size() && working[run] == '~') ++run;
      if (run - p == 1) {
        out.append("\\~");
        changed = true;
      } else {
        out.append(working.substr(p, run - p));
      }
      p = run;
      continue;
    }
    if (const auto url = urls.next(p); url && url->first == p) {
      out.push_back('<');
      out.append(working.substr(url->first, url->second - url->first));
      out.push_back('>');
      p = url->second;
      changed = true;
      continue;
    }
    const std::size_t n = char_length(working, p);
    out.append(working.substr(p, n));
    p += n;
  }
  if (!changed) return Rewritten::unchanged(text);
  return Rewritten::changed(std::move(out));
}

LineCommentScan strip_comments_in_line(std::string_view line, std::size_t offset, std::string_view after) {
  LineCommentScan scan;
  std::size_t i = 0;
  while (true) {
    const std::size_t open = line.find("<!--", i);
    if (open == std::string_view::npos) {
      scan.cleaned.append(line.substr(i));
      return scan;
    }
    scan.cleaned.append(line.substr(i, open - i));
    const std::size_t close = line.find("-->", open + 4);
    if (close == std::string_view::npos) {
      if (after.find("-->") != std::string_view::npos) {
        scan.kind = LineCommentScan::Kind::OpenComment;
      } else {
        scan.kind = LineCommentScan::Kind::Unterminated;
        scan.offset = offset + open;
      }
      return scan;
    }
    i = close + 3;
  }
}

Rewritten strip_html_comments(std::string_view text) {
  if (text.find("<!--") == std::string_view::npos) return Rewritten::unchanged(text);
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  bool wrote = false;
  bool in_comment = false;
  std::optional<FenceOpener> fence;

  const auto flush_pending_newline = [&] {
    if (wrote && pending_blank) out.push_back('\n');
    pending_blank = false;
  };
  const auto push_cleaned_line = [&](std::string_view s) {
    if (base::is_unicode_blank(s)) {
      pending_blank = true;
      return;
    }
    flush_pending_newline();
    out.append(s);
    wrote = true;
  };
  // False when the output is final.
  const auto act = [&](const LineCommentScan& scan) {
    switch (scan.kind) {
      case LineCommentScan::Kind::Complete:
        push_cleaned_line(scan.cleaned);
        in_comment = false;
        return true;
      case LineCommentScan::Kind::OpenComment:
        push_cleaned_line(scan.cleaned);
        in_comment = true;
        return true;
      case LineCommentScan::Kind::Unterminated:
        flush_pending_newline();
        out.append(scan.cleaned);
        out.append(text.substr(scan.offset));
        return false;
    }
    return false;
  };

  for_each_line(text, [&](std::string_view line, std::size_t offset, std::size_t next) {
    const std::string_view after = text.substr(next);
    if (in_comment) {
      const std::size_t close = line.find("-->");
      if (close == std::string_view::npos) return true;
      return act(strip_comments_in_line(line.substr(close + 3), offset + close + 3, after));
    }
    if (fence) {
      if (classify_fence_line(line, fence).kind == FenceLineKind::Kind::Closing) fence.reset();
      out.append(line);
      return true;
    }
    const FenceLineKind kind = classify_fence_line(line, std::nullopt);
    if (kind.kind == FenceLineKind::Kind::Opening) {
      flush_pending_newline();
      out.append(line);
      wrote = true;
      fence = kind.opening;
      return true;
    }
    return act(strip_comments_in_line(line, offset, after));
  });
  if (out == text) return Rewritten::unchanged(text);
  return Rewritten::changed(std::move(out));
}

}  // namespace ow::tui_text
