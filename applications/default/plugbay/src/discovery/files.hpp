#pragma once
// The per-user files: the disabled list and the integrations' configuration files in
// the user's ".nuvi" folder. Without a home directory nothing is read and every write
// fails; no path is ever taken relative to the working directory.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/manifest.hpp"
#include "zorvan/common/file_io.hpp"
#include "zorvan/common/result.hpp"

namespace plugbay {

// Files above this size count as unreadable.
inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;
inline constexpr std::string_view kNoHomeDirectory = "No home directory";
inline constexpr std::string_view kConfiguredMarker = "[configured]";

// HOME when set and not empty, else the user database's home; nullopt without either.
std::optional<std::filesystem::path> home_directory();
// The home directory joined with ".nuvi".
std::optional<std::filesystem::path> user_folder();
std::optional<std::filesystem::path> user_folder_of(const std::optional<std::filesystem::path>& home);

// Creates the folder with mode 0700 (and missing parents likewise).
zorvan::Result<void, std::string> ensure_user_folder(const std::filesystem::path& folder);

// Unicode white space removed at both ends.
std::string_view trim(std::string_view text);
// A configuration file's lines: split at LF, a CR before the LF dropped, no empty line
// after a final LF.
std::vector<std::string_view> config_lines(std::string_view text);
// (key, value) of one line, both trimmed; a line without ':' is all key.
std::pair<std::string, std::string> split_config_line(std::string_view line);

// Why a bounded read failed, in words.
std::string read_error_text(const zorvan::BoundedReadError& e);
// The whole file as UTF-8 text, at most kMaxFileBytes; nullopt otherwise.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

std::optional<std::filesystem::path> disabled_list_path(
    const std::optional<std::filesystem::path>& folder);
// The ids of the disabled list; empty on any problem.
std::vector<std::string> read_disabled_list(const std::optional<std::filesystem::path>& folder);
// Writes the compact JSON array, replacing the file as a whole (mode 0600).
zorvan::Result<void, std::string> write_disabled_list(
    const std::optional<std::filesystem::path>& folder, const std::vector<std::string>& ids);

// One configuration file, read once: whether it exists (its metadata can be read) and
// its text when it is readable UTF-8 of at most kMaxFileBytes.
struct ConfigFile {
    bool exists = false;
    std::optional<std::string> text;
};
ConfigFile read_config_file(const std::filesystem::path& path);
ConfigFile read_config_file(const std::optional<std::filesystem::path>& folder,
                            const McpConfigSection& section);
std::optional<std::string> config_value_in(std::string_view text, std::string_view key);
bool refresh_token_in(std::string_view text);
std::pair<std::string, std::string> field_values_in(const ConfigFile& file,
                                                    const McpConfigSection& section);

// The trimmed value of the first line whose trimmed text starts with key + ":".
std::optional<std::string> read_config_value(const std::filesystem::path& path,
                                             std::string_view key);
// A line starting at its first byte with "refresh_token:" and a non-blank value.
bool has_refresh_token(const std::filesystem::path& path);
// The first two fields' values ("" where none).
std::pair<std::string, std::string> read_field_values(
    const std::optional<std::filesystem::path>& folder, const McpConfigSection& section);

// The file's text with the field's value set: the first line for the key changes, its
// indentation and line ending kept, or one line is appended; every other byte stays.
zorvan::Result<std::string, std::string> edit_config_text(std::string_view text,
                                                          std::string_view key,
                                                          std::string_view value);
// Sets the field's value (trimmed) in the configuration file, creating the folder and
// the file as needed; the file is replaced through a 0600 temporary file. A file that
// exists but cannot be read as UTF-8 text of at most kMaxFileBytes is left alone and
// the failure names it.
//
// before_replace, when given, runs once the new text is on disk beside the file, when
// only the rename is left; a failure text it returns leaves the old file as it was and
// is the write's failure.
using BeforeReplace = std::function<std::optional<std::string>()>;
zorvan::Result<void, std::string> write_config_file(
    const std::optional<std::filesystem::path>& folder, const std::string& file,
    const McpConfigField& field, std::string_view value, const BeforeReplace& before_replace = {});

}  // namespace plugbay
