/*
 * Builds a temporary folder with links to five font files and a fontconfig file that names only
 * that folder, then sets FONTCONFIG_FILE for the process. The variable has to be set before a
 * TextSystem is created, so test_text_system does both in that order. The folder is removed at
 * exit.
 */
#include "test_fonts.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace folioview::quillet::test {

namespace {
std::filesystem::path& folder() {
  static std::filesystem::path path;
  return path;
}

void remove_folder() {
  // The error_code overload does not throw on a file system error; an exception leaving an exit
  // handler would end the process. Links are removed, not the fonts they point to.
  std::error_code ignored;
  std::filesystem::remove_all(folder(), ignored);
}
}  // namespace

void use_test_fonts() {
  static std::once_flag once;
  // If the lambda throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    // mkdtemp writes the final name over the X characters, so it needs a buffer it can change.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillet-fonts-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make the test font folder");
    }
    folder() = pattern;
    // Registered after the static path is built, so the handler runs before that path is
    // destroyed.
    std::atexit(remove_folder);
    const auto fonts = folder() / "fonts";
    std::filesystem::create_directories(fonts);
    const char* files[] = {
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
        "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
    };
    for (const char* file : files) {
      const std::filesystem::path source(file);
      if (!std::filesystem::exists(source)) {
        throw std::runtime_error(std::string("test font missing: ") + file);
      }
      std::filesystem::create_symlink(source, fonts / source.filename());
    }
    const auto conf = folder() / "fonts.conf";
    std::ofstream out(conf);
    out << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
        << "  <dir>" << fonts.string() << "</dir>\n"
        << "  <cachedir>" << (folder() / "cache").string() << "</cachedir>\n"
        << "  <alias binding=\"strong\"><family>sans-serif</family><prefer>"
           "<family>DejaVu Sans</family><family>Noto Color Emoji</family></prefer></alias>\n"
        << "  <alias binding=\"strong\"><family>monospace</family><prefer>"
           "<family>DejaVu Sans Mono</family><family>Noto Color Emoji</family></prefer></alias>\n"
        << "</fontconfig>\n";
    // Closing writes out the buffered text before anything can read the file.
    out.close();
    setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  });
}

TextSystem test_text_system() {
  use_test_fonts();
  return TextSystem::create();
}

}  // namespace folioview::quillet::test
