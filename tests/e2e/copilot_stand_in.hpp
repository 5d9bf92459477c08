// For the Copilot e2e tests: the CLI stand-in (tests/peers/fake_copilot.py) placed and verified
// in the pinned directory of an XDG cache by hand, as docs/models.md tells a user to.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "e2e_helpers.hpp"

namespace ow::e2e {

#if defined(__aarch64__)
inline constexpr std::string_view kCopilotPinId = "1.0.121-1-linux-arm64";
#else
inline constexpr std::string_view kCopilotPinId = "1.0.121-1-linux-x64";
#endif

inline std::filesystem::path copilot_pin_dir(const std::filesystem::path& xdg_cache) {
  return xdg_cache / "ostrawind/copilot-runtime/pins" / std::string(kCopilotPinId);
}

inline void seed_copilot_stand_in(const std::filesystem::path& pin) {
  namespace fs = std::filesystem;
  fs::create_directories(pin);
  fs::copy_file(fs::path(OW_SOURCE_DIR) / "tests/peers/fake_copilot.py", pin / "copilot");
  fs::permissions(pin / "copilot", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const auto digest = base::sha256(slurp(pin / "copilot"));
  spit(pin / ".verified.json", R"({"files":{"copilot":")" + base::hex_encode(std::span<const std::uint8_t>(digest)) + R"("}})");
}

}  // namespace ow::e2e
