#pragma once
// Per-application data folders and the documents directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorvan/common/result.hpp"

namespace zorvan::framework {

class AppStorage {
  public:
    // Creates "files" and "cache" inside base_dir (failures ignored).
    static AppStorage new_storage(std::filesystem::path base_dir);

    // Chooses and creates the documents directory on first use. Fails only when
    // ZORVAN_APP_NAME is set but is not one safe path component.
    Result<std::filesystem::path, std::string> documents_dir();

    // An application's own documents folder: ZORVAN_DOCUMENTS_DIR when set and not
    // empty, else <home>/Documents/Nuvi/documents/<folder_name> (home: HOME, else the
    // user database, else /tmp). Created with its parents on every call; an error says
    // why it cannot be used.
    static Result<std::filesystem::path, std::string> named_documents_dir(
        std::string_view folder_name);

    std::filesystem::path database_path(std::string_view name) const;
    std::filesystem::path databases_dir() const { return base_dir_ / "databases"; }
    std::filesystem::path files_dir() const { return base_dir_ / "files"; }
    std::filesystem::path cache_dir() const { return base_dir_ / "cache"; }
    const std::filesystem::path& base_dir() const { return base_dir_; }

  private:
    explicit AppStorage(std::filesystem::path base_dir) : base_dir_(std::move(base_dir)) {}

    std::optional<std::filesystem::path> documents_dir_;
    std::filesystem::path base_dir_;
};

// The data directory: ZORVAN_APP_DATA_DIR, else
// <user data folder>/com.lanthorix.Nuvi/apps/<ZORVAN_APP_ID>, else a private fallback
// under /tmp; its "databases", "files" and "cache" folders are created (mode 0700).
// Fails when ZORVAN_APP_ID is not one safe path component.
Result<std::filesystem::path, std::string> resolve_data_dir();

// Where macOS keeps Application Support, on Linux: XDG_DATA_HOME when it is an absolute
// path, else <home>/.local/share; none without a home directory.
std::optional<std::filesystem::path> user_data_dir();

// The user's home directory: HOME when set and not empty, else the password database.
std::optional<std::filesystem::path> home_dir();

// True for a single path component: not empty, no "/", not "." or "..", no NUL.
bool is_safe_component(std::string_view name);

// Creates dir and its missing parents with mode 0700; errors are ignored.
void create_private_dirs(const std::filesystem::path& dir);

}  // namespace zorvan::framework
