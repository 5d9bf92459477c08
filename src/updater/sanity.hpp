// Whether a file on disk is an acceptable executable of the expected release, decided without
// running it: its mode, the version text somewhere in its bytes, its architecture, and (when a
// team identifier is expected) its code signature as `codesign -dv --verbose=4` reports it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updater/error.hpp"

namespace ow::updater {

std::expected<void, UpdaterError> sanity_check(const std::filesystem::path& path, std::string_view expected_version,
                                               std::string_view target_id,
                                               const std::optional<std::string>& expected_team);

// The signature test on `codesign`'s outcome: its exit (true: status 0) and standard error.
std::expected<void, UpdaterError> check_codesign_output(bool succeeded, std::string_view standard_error,
                                                        std::string_view expected_team);

}  // namespace ow::updater
