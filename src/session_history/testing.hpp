// Helpers for tests of the session store and its users: a temporary directory, whole-file
// reads and writes, and small conversation messages. Test code only.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/test_temp_dir.hpp"
#include "core/message/message.hpp"

namespace ow::session_history::testing {

using base::TempDir;

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void spit(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

inline core::PromptId test_prompt() { return *core::PromptId::parse("0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6b"); }

inline core::Message user_message(std::string text) {
  return {core::Message::User{std::move(text), test_prompt(), core::MessageUserKind::human, rl::Timestamp{1700000000, 0}}};
}

inline core::Message image_message(std::string path, std::vector<std::uint8_t> bytes) {
  const auto size = bytes.size();
  return {core::Message::ImageReference{std::move(path), "image/png", rl::Bytes{std::move(bytes)}, size,
                                        test_prompt(), rl::Timestamp{1700000000, 0}}};
}

// A message without a public form: a local command not shared with the agent.
inline core::Message non_public_message(std::string command) {
  return {core::Message::LocalCommand{std::move(command), "", "", std::nullopt, false, test_prompt(),
                                      rl::Timestamp{1700000000, 0}}};
}

}  // namespace ow::session_history::testing
