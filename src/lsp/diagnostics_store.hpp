// The diagnostics a client's server publishes for the documents it has open: the log of
// `textDocument/publishDiagnostics` batches in arrival order, the set of open documents, and
// the key that makes the URI we sent and the URI a server publishes compare equal.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace ow::lsp {

// One batch as the server sent it: the document's URI text and its diagnostics.
struct PublishedDiagnostics {
  std::string uri;
  std::vector<boost::json::value> diagnostics;
  friend bool operator==(const PublishedDiagnostics&, const PublishedDiagnostics&) = default;
};

// The file path of a URL with a path whose host is absent or `localhost` (percent-decoded, bytes
// that are not UTF-8 replaced); nothing for any other text.
std::optional<std::string> uri_file_path(std::string_view uri);
// The path above; else the normalised URL; else the text unchanged.
std::string diagnostic_uri_key(std::string_view uri);
// The URI and the list of a publish notification's parameters; nothing without a string "uri".
std::optional<PublishedDiagnostics> parse_publish_diagnostics(const boost::json::value& params);

class DiagnosticsStore {
 public:
  // Appends the batch when its document is open; false when it was dropped.
  bool record(const boost::json::value& params);
  // Marks the document open and runs `hand_over` (the didOpen notification) under the lock;
  // the baseline of the new cycle, or nothing when `hand_over` failed (the mark is undone).
  // When no other document is open, the batches of closed documents are discarded first.
  std::optional<std::uint64_t> register_document(std::string_view uri, const std::function<bool()>& hand_over);
  void unregister_document(std::string_view uri);
  // The batches appended since a cycle's baseline, in order.
  std::vector<PublishedDiagnostics> since(std::uint64_t baseline) const;
  // Every batch kept.
  std::vector<PublishedDiagnostics> snapshot() const;

 private:
  struct Entry {
    std::uint64_t seq = 0;
    std::string key;
    PublishedDiagnostics batch;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> events_;
  std::multiset<std::string> open_documents_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace ow::lsp
