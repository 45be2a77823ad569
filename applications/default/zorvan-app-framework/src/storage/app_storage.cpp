/*
 * Picks the folders an application stores its data in and creates them. Environment variables come
 * first, then the user's home, then a place under /tmp or inside the data directory.
 * resolve_data_dir settles the data directory, and an AppStorage built on such a directory derives
 * its files, cache, database and documents paths from it. Folder creation through
 * create_private_dirs reports nothing, so a folder that could not be made shows up only when it is
 * used; named_documents_dir does report such errors.
 */
#include "storage/app_storage.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "zorvan/common/logging.hpp"
#include "zorvan/common/utf8.hpp"

namespace zorvan::framework {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("zorvan_app_framework::storage");
    return log;
}

// A fallback under /tmp is shared with every user: use it only when it is a real
// directory that we own; otherwise pick a folder of our own beside it.
std::filesystem::path private_tmp_base(const std::filesystem::path& wanted) {
    // Creation may fail silently; the walk below decides by looking at what is really there.
    create_private_dirs(wanted);
    // Every ancestor up to /tmp must be ours and not a link.
    std::filesystem::path check;
    bool ok = true;
    for (const auto& part : wanted) {
        check /= part;
        // The system's own directories do not belong to the user and are skipped. For
        // /tmp/nuvi/apps the loop tests /tmp/nuvi and then /tmp/nuvi/apps.
        if (check == "/" || check == "/tmp") continue;
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link fails the directory test even when
        // it points to a directory.
        if (::lstat(check.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            ok = false;
            break;
        }
    }
    if (ok) return wanted;
    std::filesystem::path own = "/tmp/zorvan-" + std::to_string(::geteuid());
    std::string rest = wanted.lexically_relative("/tmp").string();
    // For user 1000, /tmp/nuvi/apps becomes /tmp/zorvan-1000/nuvi/apps.
    std::filesystem::path replacement = own / rest;
    logger()->warn("{} is not a private directory of this user; using {}", wanted.string(),
                   replacement.string());
    create_private_dirs(replacement);
    return replacement;
}

}  // namespace

// Meant for names about to be joined to a directory: ".." would climb out of it, and a name
// starting with "/" would replace the whole path.
bool is_safe_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Collects the missing levels from the innermost outwards, then creates them in reverse, because
// mkdir makes one level at a time. Directories that already exist keep their mode.
void create_private_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::vector<std::filesystem::path> missing;
    for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        // The root is its own parent, so without this the walk could not end there.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        ::mkdir(it->c_str(), 0700);
    }
}

std::optional<std::filesystem::path> home_dir() {
    if (auto home = env_utf8("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    long limit = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit; 512 bytes is then a starting size that the
    // loop doubles for as long as the entry does not fit.
    std::vector<char> buffer(limit > 0 ? static_cast<std::size_t>(limit) : 512);
    passwd entry{};
    passwd* result = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(result->pw_dir);
}

std::optional<std::filesystem::path> user_data_dir() {
    // XDG_DATA_HOME names an absolute path or nothing: a relative one is ignored.
    if (auto xdg = env_utf8("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        return std::filesystem::path(*xdg);
    }
    if (auto home = home_dir()) return *home / ".local/share";
    return std::nullopt;
}

Result<std::filesystem::path, std::string> resolve_data_dir() {
    std::filesystem::path dir;
    if (auto explicit_dir = env_utf8("ZORVAN_APP_DATA_DIR")) {
        dir = *explicit_dir;
        create_private_dirs(dir);
    } else if (auto app_id = env_utf8("ZORVAN_APP_ID")) {
        if (!is_safe_component(*app_id)) {
            return unexpected("ZORVAN_APP_ID must be a single path component, got \"" + *app_id +
                              "\"");
        }
        if (auto data_home = user_data_dir()) {
            dir = *data_home / "com.lanthorix.Nuvi/apps" / *app_id;
            create_private_dirs(dir);
        } else {
            // Only the shared base is checked here; the application's own folder below it is made
            // by the loop at the end, which creates missing parents too.
            dir = private_tmp_base("/tmp/nuvi/apps") / *app_id;
        }
    } else {
        dir = private_tmp_base("/tmp/zorvan/apps") / "unknown";
    }
    for (const char* folder : {"databases", "files", "cache"}) create_private_dirs(dir / folder);
    logger()->info("App data directory: \"{}\"", dir.string());
    return dir;
}

AppStorage AppStorage::new_storage(std::filesystem::path base_dir) {
    for (const char* folder : {"files", "cache"}) create_private_dirs(base_dir / folder);
    return AppStorage(std::move(base_dir));
}

Result<std::filesystem::path, std::string> AppStorage::documents_dir() {
    // The first successful choice is kept, so later changes to the environment have no effect on
    // this object. An error is not kept, and the next call tries again.
    if (documents_dir_) return *documents_dir_;
    std::filesystem::path dir;
    auto app_name = env_utf8("ZORVAN_APP_NAME");
    if (auto explicit_dir = env_utf8("ZORVAN_DOCUMENTS_DIR")) {
        dir = *explicit_dir;
    } else if (auto home = home_dir(); app_name && home) {
        if (!is_safe_component(*app_name)) {
            return unexpected("ZORVAN_APP_NAME must be a single path component, got \"" +
                              *app_name + "\"");
        }
        dir = *home / "Documents/Nuvi/documents" / *app_name;
    } else {
        dir = base_dir_ / "documents";
    }
    create_private_dirs(dir);
    logger()->info("Documents directory enabled: \"{}\"", dir.string());
    documents_dir_ = dir;
    return dir;
}

// Static and uncached: the environment is read on each call, and unlike documents_dir an empty
// ZORVAN_DOCUMENTS_DIR counts as unset.
Result<std::filesystem::path, std::string> AppStorage::named_documents_dir(
    std::string_view folder_name) {
    std::filesystem::path dir;
    if (auto explicit_dir = env_utf8("ZORVAN_DOCUMENTS_DIR");
        explicit_dir && !explicit_dir->empty()) {
        dir = *explicit_dir;
    } else {
        dir = home_dir().value_or("/tmp") / "Documents" / "Nuvi" / "documents" / folder_name;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return unexpected(dir.string() + ": " + ec.message());
    if (!std::filesystem::is_directory(dir, ec))
        return unexpected(dir.string() + ": not a directory");
    return dir;
}

std::filesystem::path AppStorage::database_path(std::string_view name) const {
    return base_dir_ / "databases" / (std::string(name) + ".db");
}

}  // namespace zorvan::framework
