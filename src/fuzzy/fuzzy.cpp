#include "fuzzy/fuzzy.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/utf8.hpp"

namespace ow::fuzzy {

namespace {

constexpr std::int32_t kMatch = 16;
constexpr std::int32_t kGapStart = 3;
constexpr std::int32_t kGapExtension = 1;
constexpr std::int32_t kBoundary = 8;
constexpr std::int32_t kBoundaryWhite = 10;
constexpr std::int32_t kBoundaryDelimiter = 9;
constexpr std::int32_t kCamelDigit = 7;
constexpr std::int32_t kConsecutive = kGapStart + kGapExtension;
constexpr std::int32_t kFirstCharMultiplier = 2;
constexpr std::int32_t kNone = std::numeric_limits<std::int32_t>::min() / 2;
// Above this many cells (term × text) the matrix is skipped for the greedy path, so a
// pasted 5,000-character token costs a scan, not megabytes.
constexpr std::size_t kMaxCells = 1u << 18;

enum Class : std::uint8_t { White, Delimiter, NonWord, Lower, Upper, Letter, Digit };

constexpr std::u32string_view kDelimiters = U"/,:;|";

constexpr Class classify_ascii(char32_t c) {
  if (c >= 'a' && c <= 'z') return Lower;
  if (c >= 'A' && c <= 'Z') return Upper;
  if (c >= '0' && c <= '9') return Digit;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return White;
  if (kDelimiters.find(c) != std::u32string_view::npos) return Delimiter;
  return NonWord;
}

Class classify(char32_t c) {
  if (c < 0x80) return classify_ascii(c);
  if (base::is_unicode_whitespace(c)) return White;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LT: return Upper;
    case UTF8PROC_CATEGORY_LL: return Lower;
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: return Letter;
    case UTF8PROC_CATEGORY_ND: return Digit;
    default: return NonWord;
  }
}

// The ASCII half of `classify`, one lookup per byte on the hot path.
struct AsciiClasses {
  std::array<std::uint8_t, 128> of{};
  constexpr AsciiClasses() {
    for (char32_t c = 0; c < 128; ++c) of[c] = classify_ascii(c);
  }
};
constexpr AsciiClasses kAscii;

std::int32_t bonus_for(Class prev, Class cur) {
  if (cur == White) return kBoundaryWhite;
  if (cur == Delimiter || cur == NonWord) return kBoundary;
  switch (prev) {
    case White: return kBoundaryWhite;
    case Delimiter: return kBoundaryDelimiter;
    case NonWord: return kBoundary;
    default: break;
  }
  if (prev == Lower && cur == Upper) return kCamelDigit;
  if (prev != Digit && cur == Digit) return kCamelDigit;
  return 0;
}

std::int32_t gap_penalty(std::size_t length) {
  return length == 0 ? 0 : kGapStart + static_cast<std::int32_t>(length - 1) * kGapExtension;
}

}  // namespace

std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    i += base::decode_utf8_at(text, i).second;
    ++n;
  }
  return n;
}

char32_t fold_char(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  utf8proc_int32_t out[4];
  utf8proc_int32_t boundclass = 0;
  const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), out, 4,
                                         static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK |
                                                                        UTF8PROC_CASEFOLD),
                                         &boundclass);
  // A mark alone folds to nothing; it then matches only itself.
  if (n < 1) return c;
  return static_cast<char32_t>(out[0]);
}

Pattern::Pattern(std::string_view query) : text_(query) {
  std::u32string term;
  for (std::size_t i = 0; i < query.size();) {
    const auto [c, len] = base::decode_utf8_at(query, i);
    i += len;
    if (base::is_unicode_whitespace(c)) {
      if (!term.empty()) terms_.push_back(std::exchange(term, {}));
      continue;
    }
    term.push_back(fold_char(c));
  }
  if (!term.empty()) terms_.push_back(std::move(term));
}

bool Matcher::load(std::string_view text) {
  // At most one character per byte; filled by index so the ASCII path is a plain loop.
  folded_.resize(text.size());
  classes_.resize(text.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      folded_[n] = (byte >= 'A' && byte <= 'Z') ? byte + 32 : byte;
      classes_[n] = kAscii.of[byte];
      ++n;
      ++i;
      continue;
    }
    const auto [c, len] = base::decode_utf8_at(text, i);
    i += len;
    folded_[n] = fold_char(c);
    classes_[n] = classify(c);
    ++n;
  }
  folded_.resize(n);
  classes_.resize(n);
  return true;
}

namespace {

// An ASCII text holding no subsequence of an ASCII term cannot match it; checked on the raw
// bytes before any folding. Any non-ASCII byte in the text, or in the term, skips the check:
// "é" folds to "e".
bool ascii_rejects(std::string_view text, const std::u32string& term) {
  std::size_t k = 0;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) return false;
    if (k < term.size() && static_cast<char32_t>((b >= 'A' && b <= 'Z') ? b + 32 : b) == term[k]) ++k;
  }
  return k < term.size();
}

bool is_ascii(const std::u32string& term) {
  return std::ranges::all_of(term, [](char32_t c) { return c < 0x80; });
}

}  // namespace

std::optional<std::uint32_t> Matcher::match(const Pattern& pattern, std::string_view text,
                                            std::vector<std::uint32_t>* positions) {
  if (pattern.empty()) return 0u;
  for (const auto& term : pattern.terms_) {
    if (is_ascii(term) && ascii_rejects(text, term)) return std::nullopt;
  }
  load(text);
  std::uint64_t total = 0;
  for (const auto& term : pattern.terms_) {
    const auto score = match_term(term, positions);
    if (!score) return std::nullopt;
    total += *score;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<std::uint32_t> Matcher::match_term(const std::u32string& term, std::vector<std::uint32_t>* positions) {
  const std::size_t m = term.size();
  const std::size_t n = folded_.size();
  if (m == 0) return 0u;
  if (m > n) return std::nullopt;

  // Greedy forward scan: rejects a non-match and bounds where the first character can sit.
  std::size_t first = n;
  {
    std::size_t k = 0;
    for (std::size_t j = 0; j < n && k < m; ++j) {
      if (folded_[j] == term[k]) {
        if (k == 0) first = j;
        ++k;
      }
    }
    if (k < m) return std::nullopt;
  }
  const auto bonus_at = [&](std::size_t j) {
    return bonus_for(j == 0 ? White : static_cast<Class>(classes_[j - 1]), static_cast<Class>(classes_[j]));
  };

  const std::size_t width = n - first;
  if (m * width > kMaxCells) {
    // The greedy positions, scored along the path.
    std::int32_t score = 0;
    std::size_t k = 0, prev = 0;
    std::int32_t run_bonus = 0;
    for (std::size_t j = first; j < n && k < m; ++j) {
      if (folded_[j] != term[k]) continue;
      const std::int32_t b = bonus_at(j);
      if (k == 0) {
        score += kMatch + b * kFirstCharMultiplier;
        run_bonus = b;
      } else if (j == prev + 1) {
        score += kMatch + std::max({b, run_bonus, kConsecutive});
        if (b >= kBoundary && b > run_bonus) run_bonus = b;
      } else {
        score += kMatch + b - gap_penalty(j - prev - 1);
        run_bonus = b;
      }
      if (positions) positions->push_back(static_cast<std::uint32_t>(j));
      prev = j;
      ++k;
    }
    return static_cast<std::uint32_t>(std::max(score, 0));
  }

  // score_[i][j]: the best score with term[0..i] matched and term[i] at text position first+j.
  score_.assign(m * width, kNone);
  run_.assign(m * width, 0);
  back_.assign(m * width, -1);
  for (std::size_t i = 0; i < m; ++i) {
    std::int32_t best_gap = kNone;  // best score[i-1][k] - gap(j-k-1) over k <= j-2
    std::int32_t best_gap_k = -1;
    for (std::size_t j = 0; j < width; ++j) {
      const std::size_t t = first + j;
      if (i > 0 && j >= 2) {
        const std::int32_t prev = score_[(i - 1) * width + (j - 2)];
        if (best_gap != kNone) best_gap -= kGapExtension;
        if (prev != kNone && prev - kGapStart > best_gap) {
          best_gap = prev - kGapStart;
          best_gap_k = static_cast<std::int32_t>(j - 2);
        }
      }
      if (folded_[t] != term[i]) continue;
      const std::int32_t b = bonus_at(t);
      const std::size_t cell = i * width + j;
      if (i == 0) {
        score_[cell] = kMatch + b * kFirstCharMultiplier;
        run_[cell] = b;
        continue;
      }
      std::int32_t best = kNone;
      if (j >= 1 && score_[(i - 1) * width + j - 1] != kNone) {
        const std::size_t prev = (i - 1) * width + j - 1;
        const std::int32_t run = run_[prev];
        best = score_[prev] + kMatch + std::max({b, run, kConsecutive});
        run_[cell] = (b >= kBoundary && b > run) ? b : run;
        back_[cell] = static_cast<std::int32_t>(j - 1);
      }
      if (best_gap != kNone && best_gap + kMatch + b > best) {
        best = best_gap + kMatch + b;
        run_[cell] = b;
        back_[cell] = best_gap_k;
      }
      score_[cell] = best;
    }
  }
  std::int32_t best = kNone;
  std::size_t best_j = 0;
  for (std::size_t j = 0; j < width; ++j) {
    const std::int32_t s = score_[(m - 1) * width + j];
    if (s > best) {
      best = s;
      best_j = j;
    }
  }
  if (best == kNone) return std::nullopt;
  if (positions) {
    const std::size_t base = positions->size();
    positions->resize(base + m);
    std::size_t j = best_j;
    for (std::size_t i = m; i-- > 0;) {
      (*positions)[base + i] = static_cast<std::uint32_t>(first + j);
      if (i > 0) j = static_cast<std::size_t>(back_[i * width + j]);
    }
  }
  return static_cast<std::uint32_t>(std::max(best, 0));
}

std::vector<Range> merge_positions(std::vector<std::uint32_t>& positions, std::optional<std::size_t> clip_chars) {
  std::ranges::sort(positions);
  const auto dup = std::ranges::unique(positions);
  positions.erase(dup.begin(), dup.end());
  std::vector<Range> out;
  for (const std::uint32_t p : positions) {
    if (!out.empty() && out.back().end == p) {
      ++out.back().end;
    } else {
      out.push_back(Range{p, p + 1});
    }
  }
  if (clip_chars) {
    const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(*clip_chars, std::numeric_limits<std::uint32_t>::max()));
    std::erase_if(out, [&](const Range& r) { return r.start >= limit; });
    for (auto& r : out) r.end = std::min(r.end, limit);
  }
  return out;
}

void rank(std::vector<Scored>& results) {
  std::ranges::stable_sort(results, [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.index < b.index;
  });
}

std::vector<Scored> filter(std::string_view query, std::span<const std::string_view> texts,
                           std::span<const std::size_t> clip_chars) {
  const Pattern pattern(query);
  Matcher matcher;
  std::vector<std::uint32_t> positions;
  std::vector<Scored> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    positions.clear();
    const auto score = matcher.match(pattern, texts[i], &positions);
    if (!score) continue;
    std::optional<std::size_t> clip;
    if (i < clip_chars.size()) clip = clip_chars[i];
    out.push_back(Scored{i, *score, merge_positions(positions, clip)});
  }
  if (!pattern.empty()) rank(out);
  return out;
}

}  // namespace ow::fuzzy
