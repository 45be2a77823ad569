// The working directory and directory listings.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "file_io.hpp"
#include "shell_server.hpp"
#include "text.hpp"

namespace shellbridge {
namespace {

// The key is made once per name, so sorting does not lower-case at each comparison.
struct Name {
    std::string text;
    std::string key;  // lower-cased, for ordering
};

// Names with equal keys, such as "A" and "a", keep the order in which the directory gave them.
void sort_names(std::vector<Name>& names) {
    std::stable_sort(names.begin(), names.end(),
                     [](const Name& a, const Name& b) { return a.key < b.key; });
}

// Avoids a doubled slash at the root: "/" and "etc" give "/etc".
std::string join_path(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace

// The join is purely textual, so ".." and links stay in the result: "../x" in "/a" becomes
// "/a/../x". Absolute paths return before the lock is taken.
std::string ShellServer::resolve_path(const std::string& path) const {
    if (!path.empty() && path.front() == '/') return path;
    std::lock_guard lock(working_dir_mutex_);
    if (!working_dir_.empty() && working_dir_.back() == '/') return working_dir_ + path;
    return working_dir_ + "/" + path;
}

ToolResult ShellServer::get_current_directory() {
    std::lock_guard lock(working_dir_mutex_);
    return ToolResult::success(utf8_lossy(working_dir_));
}

// Stores the canonical path, free of links and "..", as the base for later relative paths. The
// checks come first, so a failed change leaves the old directory in place. The mutex is taken only
// for the assignment, after resolve_path has released it.
ToolResult ShellServer::change_directory(const ChangeDirectoryRequest& request) {
    std::string resolved = resolve_path(request.path);
    auto canonical = canonical_path(resolved);
    if (!canonical) {
        return ToolResult::failure("Error: Cannot access '" + request.path +
                                   "': " + canonical.error());
    }
    auto status = file_status(*canonical);
    if (!status || !S_ISDIR(status->st_mode)) {
        return ToolResult::failure("Error: '" + request.path + "' is not a directory");
    }
    {
        std::lock_guard lock(working_dir_mutex_);
        working_dir_ = *canonical;
    }
    return ToolResult::success("Changed directory to: " + utf8_lossy(*canonical));
}

ToolResult ShellServer::list_directory(const ListDirectoryRequest& request) {
    std::string dir = request.path ? resolve_path(*request.path) : working_dir();
    auto fail = [&](const std::string& error) {
        return ToolResult::failure("Error listing directory '" + utf8_lossy(dir) + "': " + error);
    };
    // opendir would stop at the nul and list a different, shorter path.
    if (dir.find('\0') != std::string::npos) return fail(std::string(kNulInPathText));
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return fail(os_error_text(errno));

    std::vector<Name> directories;
    std::vector<Name> files;
    while (dirent* entry = ::readdir(handle)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        std::string name = entry->d_name;
        // The status follows links, so a link to a directory is listed with the directories. An
        // entry whose status cannot be read, such as a dangling link, goes with the files.
        auto status = file_status(join_path(dir, name));
        std::string text = utf8_lossy(name);
        std::string key = to_lower_unicode(text);
        auto& group = status && S_ISDIR(status->st_mode) ? directories : files;
        group.push_back({std::move(text), std::move(key)});
    }
    ::closedir(handle);
    sort_names(directories);
    sort_names(files);

    // A group without entries gets no heading; when both are empty, a note takes their place.
    std::string out = "Contents of " + utf8_lossy(dir) + ":\n\n";
    if (!directories.empty()) {
        out += "Directories:\n";
        for (const Name& n : directories) out += "  [dir] " + n.text + "/\n";
        out += "\n";
    }
    if (!files.empty()) {
        out += "Files:\n";
        for (const Name& n : files) out += "  [file] " + n.text + "\n";
    }
    if (directories.empty() && files.empty()) out += "(empty directory)";
    return ToolResult::success(std::move(out));
}

}  // namespace shellbridge
