/*
 * Finds the user's folder and reads, edits and replaces the small text files in it. Reads go
 * through a size-bounded read and a UTF-8 check, and the parsing helpers work on text already in
 * memory, so one read can serve several lookups. Writes first make the folder, then swap in a
 * complete new file atomically. A missing home directory travels as an empty optional from
 * home_directory through the path helpers: readers answer with empty results, writers with an
 * error text. The line helpers return views into the caller's text, which must outlive them.
 */
#include "discovery/files.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "zorvan/common/file_io.hpp"
#include "zorvan/common/utf8.hpp"

namespace plugbay {
namespace {

using zorvan::unexpected;
namespace fs = std::filesystem;

// Takes a decoded code point, not a byte: 0xA0 and 0x3000 take several bytes in UTF-8, so callers
// decode first.
bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85:
        case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string errno_text(int error) { return std::strerror(error); }

std::string replace_error_text(const zorvan::AtomicReplaceError& e) { return errno_text(e.error); }

}  // namespace

std::optional<fs::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return fs::path(home);
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no fixed limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry also gives return value 0, with found left null, so both are tested.
    // pw_dir points into buffer, hence the copy into a path before returning.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<fs::path> user_folder_of(const std::optional<fs::path>& home) {
    if (!home) return std::nullopt;
    return *home / ".nuvi";
}

std::optional<fs::path> user_folder() { return user_folder_of(home_directory()); }

// Walks up from the folder to the nearest level that exists, collecting the missing ones, then
// creates them from the outside in.
zorvan::Result<void, std::string> ensure_user_folder(const fs::path& folder) {
    // Each missing level is made private; existing ones are left as they are.
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            // The nearest existing level has to be a directory, or nothing could be created below
            // it.
            if (!S_ISDIR(st.st_mode)) return unexpected(errno_text(ENOTDIR));
            break;
        }
        // Only "does not exist" means the level may be created; a failure such as a denied
        // permission is reported instead.
        if (errno != ENOENT) return unexpected(errno_text(errno));
        missing.push_back(p);
        // The root is its own parent, so the walk would not end without this.
        if (p == p.parent_path()) break;
    }
    // The list runs from the innermost level outwards; mkdir needs the parent first, so it is
    // taken in reverse.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may have made the level since the stat.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return unexpected(errno_text(errno));
        }
    }
    return {};
}

// Returns a view into text. Bytes that do not decode count as content, so they are never trimmed
// away.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto c = zorvan::decode_utf8(text.substr(begin));
        if (!c || !is_unicode_space(c->value)) break;
        begin += c->length;
    }
    std::size_t end = begin;
    // Moves forward only past content, so inner spaces stay and trailing ones fall off. For " a b
    // " begin is 1 and content_end finishes at 4, which gives "a b"; blank text leaves both equal
    // and gives an empty view.
    std::size_t content_end = begin;
    while (end < text.size()) {
        auto c = zorvan::decode_utf8(text.substr(end));
        std::size_t length = c ? c->length : 1;
        if (!c || !is_unicode_space(c->value)) content_end = end + length;
        end += length;
    }
    return text.substr(begin, content_end - begin);
}

// The views point into text. "a\r\nb\n" gives "a" and "b"; a CR at the very end without an LF
// after it stays in the line.
std::vector<std::string_view> config_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        auto line = text.substr(start, lf - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = lf + 1;
    }
    return lines;
}

std::pair<std::string, std::string> split_config_line(std::string_view line) {
    // Only the first colon splits, so "at: 10:30" gives "at" and "10:30".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return {std::string(trim(line)), {}};
    return {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))};
}

// The kinds without an errno of their own get fixed words; the rest are described by the error
// number carried in e.
std::string read_error_text(const zorvan::BoundedReadError& e) {
    switch (e.kind) {
        case zorvan::BoundedReadError::Kind::too_large:
            return "file larger than " + std::to_string(kMaxFileBytes) + " bytes";
        case zorvan::BoundedReadError::Kind::directory:
            return std::strerror(EISDIR);
        case zorvan::BoundedReadError::Kind::not_regular:
            return "not a regular file";
        default:
            return std::strerror(e.error);
    }
}

std::optional<std::string> read_text_file(const fs::path& path) {
    auto text = zorvan::read_file_bounded(path, kMaxFileBytes);
    if (!text || !zorvan::valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

std::optional<fs::path> disabled_list_path(const std::optional<fs::path>& folder) {
    if (!folder) return std::nullopt;
    return *folder / "disabled-integrations.json";
}

std::vector<std::string> read_disabled_list(const std::optional<fs::path>& folder) {
    auto path = disabled_list_path(folder);
    if (!path) return {};
    auto text = read_text_file(*path);
    if (!text) return {};
    // With exceptions turned off, bad JSON comes back as a discarded value, which is tested next.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_array()) return {};
    std::vector<std::string> ids;
    for (const auto& item : json) {
        // One entry that is not a string voids the whole list; the ids gathered so far are not
        // returned.
        if (!item.is_string()) return {};
        ids.push_back(item.get<std::string>());
    }
    return ids;
}

zorvan::Result<void, std::string> write_disabled_list(const std::optional<fs::path>& folder,
                                                      const std::vector<std::string>& ids) {
    // Checked first because both the folder and the path made from it are dereferenced below.
    if (!folder) return unexpected(std::string(kNoHomeDirectory));
    if (auto made = ensure_user_folder(*folder); !made) return made;
    auto text = nlohmann::json(ids).dump();
    zorvan::AtomicReplaceOptions options;
    options.create_mode = 0600;
    auto written = zorvan::replace_file_atomically(*disabled_list_path(folder), text, options);
    if (!written) return unexpected(replace_error_text(written.error()));
    return {};
}

ConfigFile read_config_file(const fs::path& path) {
    ConfigFile file;
    auto bytes = zorvan::read_file_bounded(path, kMaxFileBytes);
    if (!bytes) {
        const auto& e = bytes.error();
        // Only an open that failed with ENOENT means the file is absent. One that is too large or
        // denied still exists, with no text, so callers can tell the two apart.
        file.exists = !(e.kind == zorvan::BoundedReadError::Kind::open && e.error == ENOENT);
        return file;
    }
    file.exists = true;
    // Text that is not UTF-8 leaves the optional empty while exists stays true.
    if (zorvan::valid_utf8(*bytes)) file.text = std::move(*bytes);
    return file;
}

ConfigFile read_config_file(const std::optional<fs::path>& folder, const McpConfigSection& section) {
    if (!folder) return {};
    return read_config_file(*folder / section.file);
}

std::optional<std::string> config_value_in(std::string_view text, std::string_view key) {
    for (auto line : config_lines(text)) {
        auto trimmed = trim(line);
        // The character after the key has to be the colon, so the key "space" matches "  space:
        // main" but not "spaces: main". The size test keeps the index within the line.
        if (trimmed.size() > key.size() && trimmed.starts_with(key) && trimmed[key.size()] == ':') {
            return std::string(trim(trimmed.substr(key.size() + 1)));
        }
    }
    return std::nullopt;
}

bool refresh_token_in(std::string_view text) {
    constexpr std::string_view prefix = "refresh_token:";
    for (auto line : config_lines(text)) {
        // Tested on the untrimmed line, so an indented refresh_token does not count. A blank value
        // does not end the search; a later line may still match.
        if (line.starts_with(prefix) && !trim(line.substr(prefix.size())).empty()) return true;
    }
    return false;
}

// Values follow the order of section.fields, and fields past the second are ignored. A key that is
// not found gives an empty string, the same as a key with a blank value.
std::pair<std::string, std::string> field_values_in(const ConfigFile& file,
                                                    const McpConfigSection& section) {
    if (!file.exists || !file.text || section.fields.empty()) return {};
    std::pair<std::string, std::string> values;
    values.first = config_value_in(*file.text, section.fields[0].yaml_key).value_or("");
    if (section.fields.size() >= 2) {
        values.second = config_value_in(*file.text, section.fields[1].yaml_key).value_or("");
    }
    return values;
}

std::optional<std::string> read_config_value(const fs::path& path, std::string_view key) {
    auto text = read_text_file(path);
    if (!text) return std::nullopt;
    return config_value_in(*text, key);
}

bool has_refresh_token(const fs::path& path) {
    auto text = read_text_file(path);
    return text && refresh_token_in(*text);
}

std::pair<std::string, std::string> read_field_values(const std::optional<fs::path>& folder,
                                                      const McpConfigSection& section) {
    // A section without fields needs no values, so the file is not opened.
    if (!folder || section.fields.empty()) return {};
    return field_values_in(read_config_file(folder, section), section);
}

zorvan::Result<std::string, std::string> edit_config_text(std::string_view text,
                                                          std::string_view key,
                                                          std::string_view value) {
    for (std::string_view part : {key, value}) {
        // A line break would let one value add further lines to the file. The length 3 is given
        // because the set itself contains a NUL, where a plain literal would be cut short.
        if (part.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
            return unexpected(std::string("A configuration value may not hold a line break or NUL"));
        }
    }
    std::size_t start = 0;
    while (start < text.size()) {
        auto lf = text.find('\n', start);
        // end stops before the LF, and ending remembers what followed the line, so the rewritten
        // line gets the same one back; a last line without an LF gets none.
        std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        auto line = text.substr(start, end - start);
        std::string_view ending = lf == std::string_view::npos ? "" : "\n";
        if (line.ends_with('\r') && !ending.empty()) {
            line.remove_suffix(1);
            ending = "\r\n";
        }
        // The whole key is compared, so "api_key2: x" is passed over when setting "api_key". Only
        // the first match is rewritten, since the function returns from inside the loop.
        if (split_config_line(line).first == key) {
            auto content = trim(line);
            // trim returns a view into line, so the distance between the two pointers is the
            // length of the indentation.
            auto indentation = line.substr(0, static_cast<std::size_t>(content.data() - line.data()));
            std::string out(text.substr(0, start));
            out.append(indentation).append(key).append(": ").append(value).append(ending);
            // Skips the old LF, which ending has already supplied; without one, end is the text's
            // size and nothing is appended.
            out.append(text.substr(end + (lf == std::string_view::npos ? 0 : 1)));
            return out;
        }
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    std::string out(text);
    // An unterminated last line is closed first, or the new field would run on from it: "a: 1"
    // with b set to 2 becomes "a: 1\nb: 2\n". CRLF is used for this if the text has it anywhere.
    if (!out.empty() && !out.ends_with('\n')) out += out.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    out.append(key).append(": ").append(value).append("\n");
    return out;
}

zorvan::Result<void, std::string> write_config_file(const std::optional<fs::path>& folder,
                                                    const std::string& file,
                                                    const McpConfigField& field,
                                                    std::string_view value,
                                                    const BeforeReplace& before_replace) {
    if (!folder) return unexpected(std::string(kNoHomeDirectory));
    // The name is joined to the folder below, so it is checked before anything is created or
    // opened.
    if (!is_plain_file_name(file)) return unexpected("Not a plain file name: " + file);
    if (auto made = ensure_user_folder(*folder); !made) return made;
    auto path = *folder / file;
    // Only a missing file starts empty: one that could not be read would otherwise be
    // replaced by the single field.
    std::string old_text;
    if (auto bytes = zorvan::read_file_bounded(path, kMaxFileBytes); bytes) {
        if (!zorvan::valid_utf8(*bytes))
            return unexpected("could not read " + file + ": not valid UTF-8");
        old_text = std::move(*bytes);
    } else if (const auto& e = bytes.error();
               e.kind != zorvan::BoundedReadError::Kind::open || e.error != ENOENT) {
        return unexpected("could not read " + file + ": " + read_error_text(e));
    }
    // The edit is made in memory before the replacement starts, so a refused value leaves the file
    // untouched.
    auto new_text = edit_config_text(old_text, field.yaml_key, trim(value));
    if (!new_text) return unexpected(std::move(new_text).error());
    zorvan::AtomicReplaceOptions options;
    options.create_mode = 0600;
    // Carries the hook's own words out of the callback, which can itself return only an error
    // number.
    std::optional<std::string> refused;
    auto written = zorvan::replace_file_atomically(
        path,
        [&](int fd) {
            if (int error = zorvan::write_all(fd, *new_text); error != 0) return error;
            // Without a hook the callback ends here and this extra fsync is skipped.
            if (!before_replace) return 0;
            // On disk first, so that what follows the hook can hardly fail.
            if (::fsync(fd) != 0) return errno;
            refused = before_replace();
            // A nonzero result makes the replacement fail, so the old file stays in place.
            return refused ? ECANCELED : 0;
        },
        options);
    // Looked at before written, because a refusal also shows up there as a bare ECANCELED, and the
    // hook's text says more.
    if (refused) return unexpected(std::move(*refused));
    if (!written) return unexpected(replace_error_text(written.error()));
    return {};
}

}  // namespace plugbay
