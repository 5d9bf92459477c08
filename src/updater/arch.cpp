#include "updater/arch.hpp"

#include <optional>

#include <fmt/format.h>

namespace ow::updater {

namespace {

constexpr std::uint32_t kElfX86_64 = 62;
constexpr std::uint32_t kElfAarch64 = 183;
constexpr std::uint32_t kCpuX86_64 = 0x01000007;
constexpr std::uint32_t kCpuArm64 = 0x0100000C;

std::uint32_t le32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

std::optional<BinaryArch> expected_for(std::string_view target_id) {
  if (target_id == "linux-amd64") return BinaryArch{BinaryArch::Kind::Elf, kElfX86_64};
  if (target_id == "linux-arm64") return BinaryArch{BinaryArch::Kind::Elf, kElfAarch64};
  if (target_id == "macos-amd64") return BinaryArch{BinaryArch::Kind::Mach, kCpuX86_64};
  if (target_id == "macos-arm64") return BinaryArch{BinaryArch::Kind::Mach, kCpuArm64};
  return std::nullopt;
}

// The image's architecture, or nothing when it is too short to tell.
std::optional<BinaryArch> detect(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  const std::uint32_t magic = le32(s, 0);
  if (magic == 0xFEEDFACE || magic == 0xFEEDFACF) {
    if (s.size() < 8) return std::nullopt;
    return BinaryArch{BinaryArch::Kind::Mach, le32(s, 4)};
  }
  if (s.starts_with("\xCA\xFE\xBA\xBE")) return BinaryArch{BinaryArch::Kind::MachFat, 0};
  if (s.starts_with("\x7F" "ELF")) {
    if (s.size() < 20) return std::nullopt;
    std::uint16_t machine = static_cast<std::uint16_t>(static_cast<unsigned char>(s[18]) |
                                                       static_cast<unsigned char>(s[19]) << 8);
    if (s[5] == 2) machine = static_cast<std::uint16_t>((machine >> 8) | (machine << 8));
    return BinaryArch{BinaryArch::Kind::Elf, machine};
  }
  return BinaryArch{};
}

}  // namespace

std::string BinaryArch::display() const {
  switch (kind) {
    case Kind::Elf:
      if (number == kElfX86_64) return "elf-X86_64";
      if (number == kElfAarch64) return "elf-Aarch64";
      return fmt::format("elf-Other({})", number);
    case Kind::Mach:
      if (number == kCpuX86_64) return "mach-X86_64";
      if (number == kCpuArm64) return "mach-Arm64";
      return fmt::format("mach-Other({})", number);
    case Kind::MachFat: return "mach-fat";
    case Kind::Unknown: return "unknown";
  }
  return {};
}

BinaryArch detect_binary_arch(std::string_view image) { return detect(image).value_or(BinaryArch{}); }

std::expected<void, UpdaterError> check_binary_arch(std::string_view image, std::string_view target_id) {
  const auto found = detect(image);
  if (!found) return std::unexpected(UpdaterError::make(UpdaterError::Kind::UnrecognizedFormat));
  const auto expected = expected_for(target_id);
  if (!expected) return std::unexpected(UpdaterError::make(UpdaterError::Kind::UnknownTargetId, std::string(target_id)));
  if (*found != *expected)
    return std::unexpected(UpdaterError::make(UpdaterError::Kind::ArchMismatch, expected->display(), found->display()));
  return {};
}

}  // namespace ow::updater
