#include "lsp/diagnostics_store.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

#include "base/utf8.hpp"

namespace ow::lsp {
namespace json = boost::json;

namespace {

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> uri_file_path(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || !valid_scheme(uri.substr(0, colon))) return std::nullopt;
  std::string_view rest = uri.substr(colon + 1);
  // Only a URL with an authority has path segments (an opaque "scheme:text" has none).
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const auto cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (const auto port = authority.rfind(':'); port != std::string_view::npos && authority.find(']') == std::string_view::npos)
    authority = authority.substr(0, port);
  if (!authority.empty() && !equals_ignoring_case(authority, "localhost")) return std::nullopt;
  return base::utf8_lossy(percent_decoded(path));
}

std::string diagnostic_uri_key(std::string_view uri) {
  if (auto path = uri_file_path(uri)) return std::move(*path);
  if (auto parsed = boost::urls::parse_uri_reference(uri); parsed && parsed->has_scheme()) {
    boost::urls::url normal(*parsed);
    normal.normalize();
    return std::string(normal.buffer());
  }
  return std::string(uri);
}

std::optional<PublishedDiagnostics> parse_publish_diagnostics(const json::value& params) {
  const auto* object = params.if_object();
  if (!object) return std::nullopt;
  const auto* uri = object->if_contains("uri");
  if (!uri || !uri->is_string()) return std::nullopt;
  PublishedDiagnostics batch{std::string(uri->as_string()), {}};
  if (const auto* list = object->if_contains("diagnostics"); list && list->is_array())
    batch.diagnostics.assign(list->as_array().begin(), list->as_array().end());
  return batch;
}

bool DiagnosticsStore::record(const json::value& params) {
  auto batch = parse_publish_diagnostics(params);
  if (!batch) return false;
  std::string key = diagnostic_uri_key(batch->uri);
  std::lock_guard lock(mutex_);
  if (!open_documents_.contains(key)) return false;
  events_.push_back(Entry{next_seq_++, std::move(key), std::move(*batch)});
  return true;
}

std::optional<std::uint64_t> DiagnosticsStore::register_document(std::string_view uri,
                                                                  const std::function<bool()>& hand_over) {
  std::string key = diagnostic_uri_key(uri);
  std::lock_guard lock(mutex_);
  // Nothing is open, so no cycle can still read the log: keep it from growing without end.
  if (open_documents_.empty()) events_.clear();
  const std::uint64_t baseline = next_seq_;
  const auto it = open_documents_.insert(key);
  if (hand_over && !hand_over()) {
    open_documents_.erase(it);
    return std::nullopt;
  }
  return baseline;
}

void DiagnosticsStore::unregister_document(std::string_view uri) {
  const std::string key = diagnostic_uri_key(uri);
  std::lock_guard lock(mutex_);
  if (auto it = open_documents_.find(key); it != open_documents_.end()) open_documents_.erase(it);
}

std::vector<PublishedDiagnostics> DiagnosticsStore::since(std::uint64_t baseline) const {
  std::lock_guard lock(mutex_);
  std::vector<PublishedDiagnostics> out;
  for (const auto& entry : events_)
    if (entry.seq >= baseline) out.push_back(entry.batch);
  return out;
}

std::vector<PublishedDiagnostics> DiagnosticsStore::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<PublishedDiagnostics> out;
  out.reserve(events_.size());
  for (const auto& entry : events_) out.push_back(entry.batch);
  return out;
}

}  // namespace ow::lsp
