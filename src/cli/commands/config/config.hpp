// `ostrawind config`: `validate` loads the user layer, the project layer or both and prints a
// verdict; `edit` opens one layer's file in the developer's editor through a private copy that
// must validate before it replaces the file, keeping timestamped backups. The file operations
// at the bottom are shared with the configurator's save.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_types.hpp"
#include "cli/report.hpp"

namespace ow::cli::commands::config_command {

// `edit` and `validate`; `ui` is the dispatcher's (it sets up the configurator's log first).
// `config_dir` is the root `--config-dir`, which wins over `config --global-config-dir`.
CommandOutcome run(const ConfigArgs& args, const std::optional<std::filesystem::path>& config_dir);

// The one directory option of the config commands.
std::optional<std::filesystem::path> config_dir_option(const ConfigArgs& args,
                                                       const std::optional<std::filesystem::path>& config_dir);

// The file `config edit` works on and how its new content is validated.
struct EditTarget {
  std::filesystem::path file;
  std::filesystem::path dir;
  bool project_layer = true;  // false: validated as the user layer alone
};

// The user layer's file: in the given directory, else the loader's user directory.
std::expected<EditTarget, std::string> resolve_user_config_dir(const std::optional<std::filesystem::path>& dir);

std::string_view format_extension(ConfigFormat format);
// The three comment lines a new file starts with.
std::string placeholder_text(ConfigFormat format);

// True only when there is old content and the new one differs from it.
bool config_content_differs(const std::optional<std::string>& old_content, std::string_view new_content);

// "YYYYMMDDTHHMMSSZ" of the time's whole UTC seconds.
std::string backup_stamp(std::chrono::system_clock::time_point when);

// A name "{file}.{stamp}.bak" or "{file}.{stamp}.{n}.bak" (n from 2, no leading zero, 32 bits).
struct BackupName {
  std::string stamp;
  std::uint32_t sequence = 1;  // 1 for the name without a number
  friend bool operator==(const BackupName&, const BackupName&) = default;
};
std::optional<BackupName> parse_backup_name(std::string_view file_name, std::string_view entry_name);

// The backups of `file_name` among `entry_names` that pruning deletes: all but the 10 newest
// by stamp, then number, descending. Other names are never in the result.
std::vector<std::string> backups_to_prune(std::string_view file_name, const std::vector<std::string>& entry_names);

// Copies the file to a new backup beside it (mode 0600) and prunes the old ones. None when the
// file does not exist. Pruning problems are only logged.
std::expected<std::optional<std::filesystem::path>, std::string> archive_config_file(
    const std::filesystem::path& path, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes the file through a private sibling and a rename; the file ends with mode 0600.
std::expected<void, std::string> write_config_file_atomically(const std::filesystem::path& path, std::string_view bytes);
std::expected<void, std::string> set_private_config_permissions(const std::filesystem::path& path);
// Flushes a file or a directory to stable storage.
std::expected<void, std::string> sync_file(const std::filesystem::path& path);

}  // namespace ow::cli::commands::config_command
