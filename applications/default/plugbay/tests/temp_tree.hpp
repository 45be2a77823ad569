/*
 * The constructor makes an empty folder under the system's temporary directory and the destructor
 * deletes it with its contents. The process id and a process-wide counter in the name keep
 * parallel test processes, and several trees in one process, apart. Tests build paths with the
 * slash operator and pass them to the static helpers, which take whole paths.
 */
#pragma once
// A temporary folder for one test, removed again afterwards.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace plugbay::testing {

class TempTree {
  public:
    TempTree() {
        // Folders made by the tests are writable by their owner only, whatever the
        // runner's mask, so that the executable checks accept them.
        ::umask(022);
        static std::atomic<int> counter{0};
        root_ = std::filesystem::temp_directory_path() /
                ("plugbay-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // A leftover from an earlier process with the same id would otherwise bring its files into
        // this test.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        ::chmod(root_.c_str(), 0755);
    }
    ~TempTree() {
        std::error_code ec;
        // A test may have taken the owner's rights from the root, which would block the removal.
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(root_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path operator/(const std::string& name) const { return root_ / name; }

    static void write(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Drops the file type: 0100755 gives 0755.
    static unsigned mode(const std::filesystem::path& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

  private:
    std::filesystem::path root_;
};

}  // namespace plugbay::testing
