#include "cli/tui/quit_preferences/quit_preferences.hpp"

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/ids/directories.hpp"

namespace ow::cli::tui::quit_preferences {

namespace {

std::filesystem::path state_file(const std::filesystem::path& root) { return root / std::string(kFileName); }

}  // namespace

bool parse_confirm_quit(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(text, ec);
  if (ec) return true;
  if (const auto* object = value.if_object()) {
    const auto* field = object->if_contains("confirm_quit");
    if (!field) return true;
    if (const bool* flag = field->if_bool()) return *flag;
    return true;
  }
  // The struct-as-sequence form: one element, the boolean.
  if (const auto* array = value.if_array(); array && array->size() == 1) {
    if (const bool* flag = (*array)[0].if_bool()) return *flag;
  }
  return true;
}

bool load_from(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return true;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return true;
  return parse_confirm_quit(text.str());
}

bool load() {
  auto root = core::data_root();
  if (!root) return true;
  return load_from(state_file(*root));
}

std::expected<void, std::string> disable_confirm_quit_at(const std::filesystem::path& file) {
  const std::filesystem::path parent = file.parent_path();
  if (parent.empty()) return std::unexpected("state path " + file.string() + " has no parent directory");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected("failed to create " + parent.string() + ": " + ec.message());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("failed to write " + file.string() + ": " + std::strerror(errno));
  out << kDisabledForm;
  out.flush();
  if (!out) return std::unexpected("failed to write " + file.string() + ": " + std::strerror(errno));
  return {};
}

std::expected<void, std::string> disable_confirm_quit() {
  auto root = core::data_root();
  if (!root) return std::unexpected(root.error().display());
  return disable_confirm_quit_at(state_file(*root));
}

std::string quit_chord_flash(std::string_view label, bool turn_stopped) {
  if (turn_stopped) return "Assistant turn stopped. Press " + std::string(label) + " again to quit.";
  return "Press " + std::string(label) + " again to quit.";
}

std::string detach_confirmation_flash(std::string_view label) {
  return "press " + std::string(label) + " again to detach this TUI";
}

}  // namespace ow::cli::tui::quit_preferences
