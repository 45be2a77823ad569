/*
 * Turns the folders under "integrations" into a sorted list of records, each with a status worked
 * out from its manifest, its executable and its configuration file. The scan registers each
 * configuration section it reads in ConfigSections; refresh_status later finds that section by id
 * and recomputes the status and field values from the file on disk. Both go through status_of, so
 * they apply one rule. Executables are checked during the scan, and check_executable offers the
 * same checks for use just before a start. A manifest that cannot be read or parsed costs its own
 * folder only, and the scan goes on.
 */
#include "discovery/scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "discovery/files.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/file_io.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/common/utf8.hpp"

namespace plugbay {
namespace {

using zorvan::unexpected;
namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("plugbay::discovery");
    return log;
}

std::string quoted(const fs::path& path) { return zorvan::debug_quoted(path.string()); }

// Whoever may write to a folder can replace what lies in it, so the same test serves for the file,
// its folder and the folder above. The verdict rests on st alone; path is there for the message.
zorvan::Result<void, std::string> check_owner_and_mode(const fs::path& path, const struct stat& st) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return unexpected(quoted(path) + " belongs to another user");
    }
    if ((st.st_mode & S_IWOTH) != 0) return unexpected(quoted(path) + " is writable by everyone");
    // Group write is accepted for the process's own effective group. With group 1000 in effect,
    // mode 0775 passes for a file of group 1000 and fails for one of group 50.
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid()) {
        return unexpected(quoted(path) + " is writable by another group");
    }
    return {};
}

// The candidate when it is an executable file that passes the checks; a warning when it
// is one that does not.
zorvan::Result<void, std::string> check_executable_in(const fs::path& candidate,
                                                     const struct stat* integrations_dir);

std::optional<fs::path> accept_candidate(const fs::path& candidate, const struct stat* integrations_dir) {
    struct stat st {};
    // Names that do not exist or cannot be run are dropped without a log line, since the scan may
    // try two names per folder. stat follows links, so a link to an executable file gets past this
    // test and is judged by check_executable_in.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
        return std::nullopt;
    }
    if (auto checked = check_executable_in(candidate, integrations_dir); !checked) {
        logger()->warn("Refusing executable {}: {}", quoted(candidate), checked.error());
        return std::nullopt;
    }
    return candidate;
}

}  // namespace

// A second insert under the same id replaces the section, so of two manifests with one id the one
// read later counts.
void ConfigSections::insert(const std::string& id, const McpConfigSection& section) {
    std::lock_guard lock(mutex_);
    sections_.insert_or_assign(id, section);
}

// The copy is made while the lock is held, so the caller can go on using the section while another
// thread inserts.
std::optional<McpConfigSection> ConfigSections::find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = sections_.find(id);
    if (it == sections_.end()) return std::nullopt;
    return it->second;
}

std::size_t ConfigSections::size() const {
    std::lock_guard lock(mutex_);
    return sections_.size();
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

// The first of the four steps drops the file name: /a/b/c/d/app gives /a, and /a/b/c/app gives the
// root.
std::optional<fs::path> base_dir_of(const fs::path& executable) {
    fs::path p = executable;
    for (int i = 0; i < 4; ++i) {
        // The parent of the root is the root itself, so without this test a path that is too short
        // would come out as "/". With /a/b/app three steps reach the root and the fourth gives
        // nullopt.
        if (p.empty() || !p.has_relative_path()) return std::nullopt;
        p = p.parent_path();
    }
    return p;
}

std::optional<fs::path> executable_base_dir() {
    auto exe = executable_path();
    if (!exe) return std::nullopt;
    return base_dir_of(*exe);
}

// The null pointer makes the check look at the integrations directory afresh, so a change of its
// owner or mode since the scan is noticed.
zorvan::Result<void, std::string> check_executable(const fs::path& candidate) {
    return check_executable_in(candidate, nullptr);
}

namespace {

// Judges the file that would run in the end: a link is resolved first, the type, execute bit,
// owner and mode are tested on its target, and then come the folder and the folder above it. The
// first failure ends the check and gives the reason.
zorvan::Result<void, std::string> check_executable_in(const fs::path& candidate,
                                                     const struct stat* integrations_dir) {
    fs::path dir = candidate.parent_path();
    struct stat link {};
    // lstat reports a link as a link, where stat would already have followed it; the branch below
    // depends on that.
    if (::lstat(candidate.c_str(), &link) != 0) return unexpected(quoted(candidate) + ": " + std::strerror(errno));
    fs::path target = candidate;
    if (S_ISLNK(link.st_mode)) {
        // A link may point anywhere: its end must still lie in the integration's folder.
        std::error_code ec;
        fs::path canonical_dir = fs::canonical(dir, ec);
        if (ec) return unexpected(quoted(dir) + ": " + ec.message());
        target = fs::canonical(candidate, ec);
        if (ec) return unexpected(quoted(candidate) + ": " + ec.message());
        // Both sides are canonical here, so a folder that is itself reached through a link still
        // compares equal. Subfolders do not count: a link to "tool" beside it passes, a link to
        // "bin/tool" is refused.
        if (target.parent_path() != canonical_dir) {
            return unexpected(quoted(candidate) + " leads outside its integration folder");
        }
        // Overwrites the link's own data with that of its target, so that from here on link
        // describes target in both cases.
        if (::stat(target.c_str(), &link) != 0) return unexpected(quoted(target) + ": " + std::strerror(errno));
    }
    if (!S_ISREG(link.st_mode)) return unexpected(quoted(target) + " is not a regular file");
    if ((link.st_mode & 0111) == 0) return unexpected(quoted(target) + " is not executable");
    if (auto ok = check_owner_and_mode(target, link); !ok) return ok;
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0) return unexpected(quoted(dir) + ": " + std::strerror(errno));
    if (auto ok = check_owner_and_mode(dir, dst); !ok) return ok;
    fs::path parent = dir.parent_path();
    struct stat pst {};
    if (integrations_dir) {
        pst = *integrations_dir;
    } else if (::stat(parent.c_str(), &pst) != 0) {
        return unexpected(quoted(parent) + ": " + std::strerror(errno));
    }
    return check_owner_and_mode(parent, pst);
}

}  // namespace

// The order of the tests decides. Without fields, the existence of the file is enough. With
// fields, a refresh token in the text outranks missing values. A file with a first value but no
// token gives NeedsAuth, or Connected when no_oauth_step is set.
IntegrationStatus status_of(const McpConfigSection& section, const ConfigFile& file) {
    if (section.fields.empty()) {
        return file.exists ? IntegrationStatus::Connected : IntegrationStatus::SetupNeeded;
    }
    if (!file.exists) return IntegrationStatus::SetupNeeded;
    if (file.text && refresh_token_in(*file.text)) return IntegrationStatus::Connected;
    // The first value alone decides; an empty second one does not hold the status back.
    if (field_values_in(file, section).first.empty()) return IntegrationStatus::SetupNeeded;
    return section.no_oauth_step ? IntegrationStatus::Connected : IntegrationStatus::NeedsAuth;
}

// Without a section there is nothing to set up, so the answer is Connected and no file is read.
IntegrationStatus compute_status(const std::optional<fs::path>& user_folder,
                                 const std::optional<McpConfigSection>& section) {
    if (!section) return IntegrationStatus::Connected;
    return status_of(*section, read_config_file(user_folder, *section));
}

// One read of the file serves both the status and the values, so they describe the same contents.
// When info lies in the shared list, the caller holds the list's lock, and find takes the
// sections' lock inside it.
void refresh_status(IntegrationInfo& info, const ConfigSections& sections,
                    const std::optional<fs::path>& user_folder) {
    auto section = sections.find(info.id);
    if (!section) return;
    auto file = read_config_file(user_folder, *section);
    // The only status that is not the configuration's: no executable was accepted.
    if (info.status != IntegrationStatus::NotInstalled) info.status = status_of(*section, file);
    auto values = field_values_in(file, *section);
    info.field_value_1 = std::move(values.first);
    info.field_value_2 = std::move(values.second);
}

// A missing base folder or "integrations" directory gives an empty list, not an error. Sections
// already registered stay; the scan adds or replaces entries and removes none.
std::vector<IntegrationInfo> scan_integrations(const ScanSources& sources, ConfigSections& sections) {
    const IconTable& icons = sources.icons ? *sources.icons : process_icon_table();
    auto disabled = read_disabled_list(sources.user_folder);
    std::vector<IntegrationInfo> list;

    std::optional<fs::path> root;
    if (sources.base_dir) {
        std::error_code ec;
        auto candidate = *sources.base_dir / "integrations";
        if (fs::is_directory(candidate, ec)) root = candidate;
    }
    if (root) {
        logger()->info("Scanning integrations: {}", quoted(*root));
        // The integrations directory is the same for every candidate: looked at once.
        struct stat root_stat {};
        // If this stat fails the pointer is null, and check_executable_in then looks at the
        // directory itself for each candidate.
        const struct stat* root_stat_ptr = ::stat(root->c_str(), &root_stat) == 0 ? &root_stat : nullptr;
        std::error_code ec;
        fs::directory_iterator it(*root, ec);
        // increment with an error code keeps a failure in the middle of the listing from throwing:
        // the loop ends there, and the records gathered so far are still sorted and returned.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path dir = it->path();
            // Kept apart from ec, which the loop condition tests: trouble with one entry must not
            // end the listing.
            std::error_code entry_ec;
            // The listing's own type, unless the entry is a link to be followed.
            if (!it->is_directory(entry_ec)) continue;
            const fs::path manifest_path = dir / "mcp.toml";
            auto bytes = zorvan::read_file_bounded(manifest_path, kMaxFileBytes);
            if (!bytes) {
                const auto& e = bytes.error();
                // A folder without a manifest is simply not an integration, so it is passed over
                // without a warning.
                if (e.kind == zorvan::BoundedReadError::Kind::open && e.error == ENOENT) continue;
                logger()->warn("Read {}: {}", quoted(manifest_path), read_error_text(bytes.error()));
                continue;
            }
            if (!zorvan::valid_utf8(*bytes)) {
                logger()->warn("Read {}: {}", quoted(manifest_path), "stream did not contain valid UTF-8");
                continue;
            }
            auto manifest = read_manifest(*bytes);
            if (!manifest) {
                logger()->warn("Parse {}: {}", quoted(manifest_path), manifest.error());
                continue;
            }
            McpConfig& mcp = manifest->mcp;

            IntegrationInfo info;
            info.id = mcp.id;
            info.name = mcp.name;
            info.description = mcp.description;
            info.tools = mcp.tools.list;
            info.actions = mcp.actions;
            // A candidate must be a regular file, so without `binary` the folder's own
            // name is tried.
            if (!mcp.binary.empty()) info.binary_path = accept_candidate(dir / mcp.binary, root_stat_ptr);
            // Also reached when the manifest's binary was refused, not just when it names none.
            // For a folder "foo" the second try is foo/foo.
            if (!info.binary_path) {
                auto own = dir.filename().string();
                // The name comes from the file system, where it can hold arbitrary bytes, so it is
                // tested before it serves as a file name.
                if (zorvan::valid_utf8(own) && is_plain_file_name(own)) {
                    info.binary_path = accept_candidate(dir / own, root_stat_ptr);
                }
            }
            info.disabled = std::find(disabled.begin(), disabled.end(), info.id) != disabled.end();
            info.icon = icons.glyph(mcp.icon.value_or("dashboard"));
            // With fewer than three numbers the default colour 120, 120, 130 stays; numbers after
            // the third are ignored.
            if (mcp.accent_color && mcp.accent_color->size() >= 3) {
                info.accent_r = (*mcp.accent_color)[0];
                info.accent_g = (*mcp.accent_color)[1];
                info.accent_b = (*mcp.accent_color)[2];
            }
            info.external = mcp.category && *mcp.category == "external";
            info.setup_hint = mcp.setup_hint.value_or("");
            // Read once for both the status and the field values. It stays empty when the manifest
            // has no configuration section, and then nothing below looks at it.
            ConfigFile config_file;
            if (mcp.config) config_file = read_config_file(sources.user_folder, *mcp.config);
            // A missing executable outranks the configuration, even when the file holds a token.
            // refresh_status keeps NotInstalled, so it lasts until another scan.
            info.status = !info.binary_path ? IntegrationStatus::NotInstalled
                          : mcp.config      ? status_of(*mcp.config, config_file)
                                            : IntegrationStatus::Connected;
            if (mcp.config) {
                // Registered even for an integration that is not installed, so that refresh_status
                // can still fill in its values.
                sections.insert(info.id, *mcp.config);
                auto values = field_values_in(config_file, *mcp.config);
                info.field_value_1 = std::move(values.first);
                info.field_value_2 = std::move(values.second);
                const auto& fields = mcp.config->fields;
                info.field_count = fields.size();
                info.has_config = !fields.empty();
                // The record has room for two fields, while field_count keeps the full number:
                // with three fields it is 3 and the third has no label here.
                if (!fields.empty()) {
                    info.field_label_1 = fields[0].label;
                    info.field_secret_1 = fields[0].is_secret;
                }
                if (fields.size() >= 2) {
                    info.field_label_2 = fields[1].label;
                    info.field_secret_2 = fields[1].is_secret;
                }
            }
            list.push_back(std::move(info));
        }
    }
    // External integrations come first, then the higher status, then the name. Subtracting from 3
    // turns the status round: Connected (3) becomes 0 and NotInstalled (0) becomes 3. Names
    // compare byte by byte, so "Zeta" stands before "alpha". Records with equal keys keep the
    // order of the directory listing.
    std::stable_sort(list.begin(), list.end(), [](const IntegrationInfo& a, const IntegrationInfo& b) {
        auto key = [](const IntegrationInfo& i) {
            // The view into the name spares a string copy per comparison; it refers to the record,
            // which outlives the comparison.
            return std::make_tuple(i.external ? 0 : 1, 3 - static_cast<int>(i.status),
                                   std::string_view(i.name));
        };
        return key(a) < key(b);
    });
    logger()->info("Found {} integrations", list.size());
    return list;
}

}  // namespace plugbay
