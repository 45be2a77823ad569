/*
 * Creates a uniquely named folder on construction and deletes it on destruction, so the folder
 * lives as long as its TempFolder object. The two free functions take any path and work in binary
 * mode, which keeps CR and LF bytes as they are.
 */
#pragma once
// A private temporary folder for one test, removed with everything in it, and whole-file
// reads and writes for checking what the editor stored.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace scribepad::testsupport {

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "scribepad-test-XXXXXX");
        // mkdtemp writes the chosen name over the X characters, so it needs the string's own
        // buffer.
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category());
        path_ = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ec;
        // A test may have taken away the owner's rights; remove_all needs them back to list and
        // empty the folder.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    // A missing file gives empty text, just like an empty one.
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

}  // namespace scribepad::testsupport
