#include "daemon/jobs/job_labels.hpp"

#include <cstdlib>
#include <random>
#include <vector>

#include <utf8proc.h>

#include "base/random.hpp"
#include "base/utf8.hpp"
#include "core/sync/sync_ids.hpp"
#include "daemon/jobs/handle_words.hpp"

namespace ow::daemon::jobs {
namespace {

constexpr std::string_view kSuffixAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

std::string collapse_hyphens(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '-' && (out.empty() || out.back() == '-')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace

std::size_t parse_max_jobs(std::optional<std::string_view> value) {
  if (!value) return kDefaultMaxJobs;
  const std::optional<std::uint64_t> n = core::parse_decimal_u64(*value);
  if (!n || *n == 0) return kDefaultMaxJobs;
  return static_cast<std::size_t>(*n);
}

std::size_t max_jobs() {
  static const std::size_t limit = [] {
    const char* raw = std::getenv(std::string(kMaxJobsVariable).c_str());
    return parse_max_jobs(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  }();
  return limit;
}

std::string slugify(std::string_view text) {
  // Code points of the first two whitespace-separated words; an invalid byte counts as a
  // character that is not kept.
  std::vector<std::vector<char32_t>> words;
  bool in_word = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0 && words.size() <= 2) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      n = 1;
      c = -1;
    }
    p += n;
    left -= n;
    if (c >= 0 && base::is_unicode_whitespace(static_cast<char32_t>(c))) {
      in_word = false;
      continue;
    }
    if (!in_word) words.emplace_back();
    in_word = true;
    words.back().push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(utf8proc_tolower(c)));
  }
  if (words.empty()) return "task";
  if (words.size() > 2) words.resize(2);
  std::string mapped;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w > 0) mapped.push_back('-');
    for (char32_t c : words[w]) {
      const bool keep = (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z');
      mapped.push_back(keep ? static_cast<char>(c) : '-');
    }
  }
  std::string slug = collapse_hyphens(mapped);
  if (slug.size() > 24) slug = collapse_hyphens(std::string_view(slug).substr(0, 24));
  if (slug.size() < 2) return "task";
  return slug;
}

std::optional<std::string> normalize_job_label(std::string_view label) {
  const std::string_view trimmed = base::trim_unicode_whitespace(label);
  if (trimmed.empty() || trimmed.size() > 32) return std::nullopt;
  bool only_hyphens = true;
  for (char c : trimmed) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
    if (c != '-') only_hyphens = false;
  }
  if (only_hyphens) return std::nullopt;
  return std::string(trimmed);
}

std::string random_handle_suffix() {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(kSuffixAlphabet[base::random_below(kSuffixAlphabet.size())]);
  return out;
}

std::string generate_subagent_handle(std::string_view prefix, const std::optional<std::string>& requested,
                                     const std::function<bool(const std::string&)>& is_taken) {
  const auto words = handle_words();
  auto draw = [&] { return std::string(words[base::random_below(words.size())]); };
  std::string base_name;
  if (requested) {
    base_name = *requested;
  } else {
    for (int attempt = 0; attempt < 32; ++attempt) {
      std::string candidate = std::string(prefix) + ":" + draw();
      if (!is_taken(candidate)) return candidate;
    }
    base_name = draw();
  }
  std::string plain = std::string(prefix) + ":" + base_name;
  if (requested && !is_taken(plain)) return plain;
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = plain + "-" + std::to_string(n);
    if (!is_taken(candidate)) return candidate;
  }
}

}  // namespace ow::daemon::jobs
