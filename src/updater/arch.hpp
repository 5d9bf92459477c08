// The executable format and architecture of an image, read from its first bytes, and the one
// each target ID expects.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "updater/error.hpp"

namespace ow::updater {

struct BinaryArch {
  enum class Kind : std::uint8_t { Elf, Mach, MachFat, Unknown };
  Kind kind = Kind::Unknown;
  // The ELF machine or the Mach-O CPU type (0 for MachFat and Unknown).
  std::uint32_t number = 0;
  // "elf-X86_64", "elf-Aarch64", "elf-Other(40)", "mach-X86_64", "mach-Arm64", "mach-fat", "unknown"
  std::string display() const;
  friend bool operator==(const BinaryArch&, const BinaryArch&) = default;
};

BinaryArch detect_binary_arch(std::string_view image);
// Success when the image's architecture is the one `target_id` expects; UnrecognizedFormat for
// an image too short to tell, UnknownTargetId, or ArchMismatch (expected, found).
std::expected<void, UpdaterError> check_binary_arch(std::string_view image, std::string_view target_id);

}  // namespace ow::updater
