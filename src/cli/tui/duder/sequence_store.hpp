// The sequence numbers of the duder reports: a small set of files under the data root, guarded
// by an advisory lock, holding the highest number handed out under the root and the last one
// handed out per pane. Numbers grow across processes and never fall below the minimum asked.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ow::cli::tui::duder {

class SequenceStore {
 public:
  virtual ~SequenceStore() = default;
  // Blocks on file I/O and on the lock (up to about a second): call it on the blocking pool.
  // The reserved number, or the failure's text.
  virtual std::expected<std::uint64_t, std::string> reserve(std::uint64_t minimum) = 0;
};

// "a/b c" -> "a%2Fb%20c"; the empty id -> "%00".
std::string encode_pane_id(std::string_view pane_id);

class FileSequenceStore final : public SequenceStore {
 public:
  FileSequenceStore(std::filesystem::path root, std::string pane_id)
      : root_(std::move(root)), pane_id_(std::move(pane_id)) {}
  std::expected<std::uint64_t, std::string> reserve(std::uint64_t minimum) override;

  std::filesystem::path directory() const { return root_ / "duder-seq"; }
  std::filesystem::path pane_file() const { return directory() / "panes" / (encode_pane_id(pane_id_) + ".json"); }

 private:
  std::filesystem::path root_;
  std::string pane_id_;
};

}  // namespace ow::cli::tui::duder
