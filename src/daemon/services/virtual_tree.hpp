// The built-in read-only virtual tree ("ostrawind://..." files shipped with the program). The
// project-context subsystem supplies the shipped tree; InMemoryVirtualTree serves until it does.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace ow::daemon::services {

class VirtualTree {
 public:
  virtual ~VirtualTree() = default;
  // The file's text, or an error text when there is no such file.
  virtual std::expected<std::string, std::string> read_uri(std::string_view uri) const = 0;
};

class InMemoryVirtualTree final : public VirtualTree {
 public:
  explicit InMemoryVirtualTree(std::map<std::string, std::string, std::less<>> files = {}) : files_(std::move(files)) {}
  void add(std::string uri, std::string text) { files_[std::move(uri)] = std::move(text); }
  std::expected<std::string, std::string> read_uri(std::string_view uri) const override {
    auto found = files_.find(uri);
    if (found == files_.end()) return std::unexpected("no virtual file at " + std::string(uri));
    return found->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

}  // namespace ow::daemon::services
