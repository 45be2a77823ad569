#pragma once
// Discovery: one manifest per folder of the integrations directory becomes one
// IntegrationInfo; the status rule over the configuration file; the registry of
// configuration sections that the save and disconnect tasks read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/files.hpp"
#include "discovery/icons.hpp"
#include "discovery/manifest.hpp"
#include "zorvan/common/result.hpp"

namespace plugbay {

enum class IntegrationStatus : std::uint8_t {
    NotInstalled = 0,
    SetupNeeded = 1,
    NeedsAuth = 2,
    Connected = 3,
};

struct IntegrationInfo {
    std::string id;
    std::string name;
    std::string description;
    std::vector<std::string> tools;
    std::string icon;
    std::string setup_hint;
    std::vector<McpAction> actions;
    std::string field_label_1;
    std::string field_value_1;
    std::string field_label_2;
    std::string field_value_2;
    std::optional<std::filesystem::path> binary_path;
    std::size_t field_count = 0;
    bool external = false;
    bool has_config = false;
    bool disabled = false;
    bool field_secret_1 = false;
    bool field_secret_2 = false;
    IntegrationStatus status = IntegrationStatus::NotInstalled;
    std::uint8_t accent_r = 120;
    std::uint8_t accent_g = 120;
    std::uint8_t accent_b = 130;
    friend bool operator==(const IntegrationInfo&, const IntegrationInfo&) = default;
};

// Integration id to configuration section; each call locks for one map operation only.
// Lock order where two are held: the integration list first, this second.
class ConfigSections {
  public:
    void insert(const std::string& id, const McpConfigSection& section);
    std::optional<McpConfigSection> find(const std::string& id) const;
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, McpConfigSection, std::less<>> sections_;
};

// /proc/self/exe as the system gives it, and the folder four levels above it.
std::optional<std::filesystem::path> executable_path();
std::optional<std::filesystem::path> executable_base_dir();
std::optional<std::filesystem::path> base_dir_of(const std::filesystem::path& executable);

// An executable that may run: a regular file with an execute bit whose canonical path lies
// inside the integration's folder; the file, that folder and the integrations directory
// belong to the user or root and are writable by nobody else (a group may write only when
// it is the user's own). The failure's reason otherwise.
zorvan::Result<void, std::string> check_executable(const std::filesystem::path& candidate);

struct ScanSources {
    std::optional<std::filesystem::path> base_dir;     // holds "integrations" and the icons
    std::optional<std::filesystem::path> user_folder;  // the ".nuvi" folder, none without home
    const IconTable* icons = nullptr;                  // the process table when null
};

IntegrationStatus compute_status(const std::optional<std::filesystem::path>& user_folder,
                                 const std::optional<McpConfigSection>& section);
// The same rule over a file already read.
IntegrationStatus status_of(const McpConfigSection& section, const ConfigFile& file);
// Recomputes status and the two values when the id has a section; else nothing changes.
void refresh_status(IntegrationInfo& info, const ConfigSections& sections,
                    const std::optional<std::filesystem::path>& user_folder);

// The sorted list; never fails (problems are logged and the entry skipped).
std::vector<IntegrationInfo> scan_integrations(const ScanSources& sources,
                                               ConfigSections& sections);

}  // namespace plugbay
