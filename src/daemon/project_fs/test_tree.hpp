// For tests: a fresh directory tree under the system temporary directory, removed when the
// object goes away, with helpers that make files, directories, links and FIFOs in it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ow::daemon::project_fs {

class TestTree {
 public:
  TestTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ow-tree-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = std::filesystem::canonical(pattern);
  }
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;
  ~TestTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(std::string_view relative) const { return root_ / std::string(relative); }

  // Creates missing parent directories.
  std::filesystem::path write(std::string_view relative, std::string_view content) const {
    std::filesystem::path p = path(relative);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }
  std::filesystem::path mkdir(std::string_view relative) const {
    std::filesystem::create_directories(path(relative));
    return path(relative);
  }
  std::filesystem::path symlink(std::string_view relative, const std::filesystem::path& target) const {
    std::filesystem::path p = path(relative);
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
    return p;
  }
  std::filesystem::path fifo(std::string_view relative) const {
    std::filesystem::path p = path(relative);
    std::filesystem::create_directories(p.parent_path());
    if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    return p;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace ow::daemon::project_fs
