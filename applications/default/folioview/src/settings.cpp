/*
 * Works out the viewer's start-up settings from environment variables, the password database and
 * built-in defaults. The lookups take the environment as a function, and home_dir() and
 * conversations_dir() also take the password lookup that way, so callers can substitute either.
 * Each one tries its sources in a fixed order and the first usable one wins.
 */
#include "settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "ipc/server_path.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/common/utf8.hpp"

#ifndef FOLIOVIEW_DEFAULT_EVENT_BUS_TOKEN
#error "the build sets FOLIOVIEW_DEFAULT_EVENT_BUS_TOKEN"
#endif

namespace folioview {
namespace fs = std::filesystem;

Environment process_environment() {
    return [](const char* name) { return zorvan::env_utf8(name); };
}

std::optional<fs::path> password_home() {
    long recommended = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(recommended > 0 ? static_cast<std::size_t>(recommended) : 512);
    passwd entry{};
    passwd* result = nullptr;
    // ERANGE means the buffer was too small for the entry, so it doubles, say from 512 to 1024,
    // and the call is repeated.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (result == nullptr || result->pw_dir == nullptr || *result->pw_dir == '\0') {
        return std::nullopt;
    }
    // The entry's strings live in the local buffer, so the directory is copied into a path before
    // returning.
    return fs::path(result->pw_dir);
}

fs::path temporary_dir(const Environment& env) {
    if (auto tmp = env("TMPDIR")) return fs::path(*tmp);
    if (auto dir = zorvan::framework::ipc::runtime_dir(true)) return fs::path(*dir);
    return fs::path("/tmp");
}

fs::path fallback_document(const Environment& env) {
    return temporary_dir(env) / "zorvan_empty.md";
}

std::string default_client_id(const std::optional<std::string>& host_client_id) {
    if (host_client_id) return *host_client_id;
    zorvan::log::get("folioview")->warn("No client_id provided by host, using default");
    return "unknown";
}

std::optional<fs::path> home_dir(const Environment& env,
                                 const std::function<std::optional<fs::path>()>& passwd) {
    if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
    return passwd();
}

// The first two variables name the location directly, while the data folder and the home directory
// get the fixed layout appended. An empty XDG_DATA_HOME counts as unset: with HOME=/home/u and
// nothing else set, the result is /home/u/.local/share followed by kLayout. Without any home it is
// relative to the working directory.
fs::path conversations_dir(const Environment& env,
                           const std::function<std::optional<fs::path>()>& passwd) {
    static const fs::path kLayout = "com.lanthorix.Nuvi/apps/system.markdown/files/conversations";
    if (auto dir = env("CONVERSATIONS_DIR")) return fs::path(*dir);
    if (auto data = env("ZORVAN_APP_DATA_DIR")) return fs::path(*data) / "files/conversations";
    // Application Support is the XDG data folder here.
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return fs::path(*xdg) / kLayout;
    if (auto home = home_dir(env, passwd)) return *home / ".local/share" / kLayout;
    return fs::path("conversations");
}

std::string default_event_bus_url(const std::optional<std::string>& variable) {
    return variable ? *variable : std::string(kDefaultEventBusUrl);
}

CapabilityToken default_capability_token(const std::optional<std::string>& variable) {
    // A variable that is set wins even when empty; the flag is true only for the built-in token.
    if (variable) return {*variable, false};
    return {FOLIOVIEW_DEFAULT_EVENT_BUS_TOKEN, true};
}

fs::path resolve_watch_path(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return path;
    return canonical;
}

std::string path_text(const fs::path& path) {
    const std::string& raw = path.native();
    std::string out;
    out.reserve(raw.size());
    std::string_view rest = raw;
    while (!rest.empty()) {
        if (auto cp = zorvan::decode_utf8(rest)) {
            out.append(rest.substr(0, cp->length));
            rest.remove_prefix(cp->length);
        } else {
            // Each byte that does not start a valid sequence becomes one U+FFFD and decoding
            // resumes at the next byte, so "a", 0xFF, "b" keeps both letters around one
            // replacement character.
            out.append("\xEF\xBF\xBD");
            rest.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace folioview
