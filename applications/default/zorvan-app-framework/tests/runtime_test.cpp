/*
 * Checks what an application works out at start-up: its window size, its capability constants, and
 * its data and documents directories. apply_window_size edits the InitData it is given and returns
 * a log line, or nothing when the capabilities name no size. The directory functions read
 * environment variables and create folders, so their tests use the Environment fixture, which
 * clears those variables and provides a temporary root. The environment belongs to the whole
 * process, so these tests must not run at the same time on several threads of it.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "runtime/guest_runtime.hpp"
#include "storage/app_storage.hpp"

namespace zorvan::framework {
namespace {

namespace fs = std::filesystem;

TEST(WindowSize, ScalesAndRoundsUp) {
    struct Case {
        std::optional<ipc::Size> native, initial;
        float scale;
        std::uint32_t w, h, pw, ph;
        const char* log;
    };
    // Fractions round up: 961 * 1.5 = 1441.5 gives 1442 and 601 * 1.5 = 901.5 gives 902, while 900
    // * 1.25 = 1125 is exact. When both sizes are present the native resolution wins. A negative
    // scale gives a physical size of 0 but leaves the logical size alone.
    const Case cases[] = {
        {std::nullopt, ipc::Size{900, 580}, 2.0f, 900, 580, 1800, 1160,
         "Using initial_window_size 900x580 -> physical 1800x1160 (scale=2)"},
        {std::nullopt, ipc::Size{900, 500}, 1.25f, 900, 500, 1125, 625,
         "Using initial_window_size 900x500 -> physical 1125x625 (scale=1.25)"},
        {std::nullopt, ipc::Size{961, 601}, 1.5f, 961, 601, 1442, 902,
         "Using initial_window_size 961x601 -> physical 1442x902 (scale=1.5)"},
        {ipc::Size{640, 480}, ipc::Size{900, 580}, 2.0f, 640, 480, 1280, 960,
         "Using native_resolution 640x480 -> physical 1280x960 (scale=2)"},
        {std::nullopt, ipc::Size{900, 580}, -1.0f, 900, 580, 0, 0,
         "Using initial_window_size 900x580 -> physical 0x0 (scale=-1)"},
    };
    for (const auto& c : cases) {
        // Starts from values that differ from the expected ones, so a field that is not
        // overwritten fails its check.
        ipc::InitData data;
        data.width = 800;
        data.height = 600;
        data.physical_width = 1600;
        data.physical_height = 1200;
        data.scale_factor = c.scale;
        ipc::GuestCapabilities caps = capabilities::kScribepad;
        caps.native_resolution = c.native;
        caps.initial_window_size = c.initial;
        auto line = apply_window_size(data, caps);
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, c.log);
        EXPECT_EQ(data.width, c.w);
        EXPECT_EQ(data.height, c.h);
        EXPECT_EQ(data.physical_width, c.pw);
        EXPECT_EQ(data.physical_height, c.ph);
    }
    // kScribepad names neither size, so there is no log line and the data stays as it was.
    ipc::InitData untouched;
    untouched.physical_width = 1600;
    EXPECT_FALSE(apply_window_size(untouched, capabilities::kScribepad));
    EXPECT_EQ(untouched.physical_width, 1600u);
    // The product, 8000000000, does not fit in 32 bits and is held at the maximum; NaN becomes 0.
    // A plain cast from float would be undefined behaviour in both cases.
    EXPECT_EQ(scale_up(4000000000u, 2.0f), 0xFFFFFFFFu);
    EXPECT_EQ(scale_up(10, std::numeric_limits<float>::quiet_NaN()), 0u);
}

TEST(Capabilities, LiteralsOfEveryApplication) {
    struct Case {
        const ipc::GuestCapabilities* caps;
        std::uint32_t side;
        std::optional<ipc::Size> initial;
        std::uint8_t ring;
    };
    // Only the side length, the initial window size and the ring size vary between these
    // applications; the values checked in the loop as plain literals are common to them.
    const Case cases[] = {
        {&capabilities::kJumpboard, 4096, std::nullopt, 1},
        {&capabilities::kFolioview, 8192, std::nullopt, 3},
        {&capabilities::kPlugbay, 8192, ipc::Size{900, 580}, 3},
        {&capabilities::kTaskloom, 8192, ipc::Size{900, 500}, 3},
        {&capabilities::kTeamhall, 8192, ipc::Size{960, 600}, 3},
        {&capabilities::kScribepad, 8192, std::nullopt, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.caps->flag_1, 1);
        EXPECT_EQ(c.caps->flag_2, 0);
        EXPECT_EQ(c.caps->flag_3, 0);
        EXPECT_EQ(c.caps->number, 1u);
        EXPECT_EQ(c.caps->size, (ipc::Size{c.side, c.side}));
        EXPECT_EQ(c.caps->native_resolution, std::nullopt);
        EXPECT_EQ(c.caps->initial_window_size, c.initial);
        EXPECT_EQ(c.caps->ring_size, c.ring);
    }
}

// Runs with a clean set of the variables start-up reads, restored afterwards.
class Environment : public ::testing::Test {
  protected:
    // A variable that start-up reads but that is absent from this list would leak in from the
    // developer's shell, so extend it along with the code under test.
    static constexpr const char* kVars[] = {
        "ZORVAN_APP_DATA_DIR",  "ZORVAN_APP_ID",   "HOME",
        "ZORVAN_DOCUMENTS_DIR", "ZORVAN_APP_NAME", "XDG_DATA_HOME"};
    void SetUp() override {
        for (const char* v : kVars) {
            // The value is copied into a string before unsetenv, which may invalidate the pointer
            // from getenv. Variables that were not set are not recorded and so stay unset after
            // the test.
            if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
            unsetenv(v);
        }
        // mkdtemp replaces the six X characters in place, so this must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/zorvan-storage-XXXXXX";
        root_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        // Clears everything first, so a variable that only the test had set does not survive the
        // restore.
        for (const char* v : kVars) unsetenv(v);
        for (auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing out of the teardown.
        fs::remove_all(root_, ec);
    }
    fs::path root_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(Environment, DataDirectoryFromTheVariables) {
    setenv("ZORVAN_APP_DATA_DIR", (root_ / "x").c_str(), 1);
    // The explicit data directory takes priority over the id. Once that variable is removed below,
    // the same id becomes the last folder of the path.
    setenv("ZORVAN_APP_ID", "ignored", 1);
    auto dir = resolve_data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, root_ / "x");
    for (const char* f : {"databases", "files", "cache"}) {
        auto st = fs::status(root_ / "x" / f);
        EXPECT_TRUE(fs::is_directory(st)) << f;
        // Masking leaves just the permission bits, which must be exactly 0700: full access for the
        // owner and none for others.
        EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms::owner_all) << f;
    }
    unsetenv("ZORVAN_APP_DATA_DIR");

    setenv("HOME", (root_ / "home").c_str(), 1);
    dir = resolve_data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, root_ / "home/.local/share/com.lanthorix.Nuvi/apps/ignored");
    EXPECT_TRUE(fs::is_directory(*dir / "databases"));
}

// Application Support is the XDG data folder, with the same layout below it.
TEST_F(Environment, AppIdDataDirectoryIsInTheXdgDataFolder) {
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("ZORVAN_APP_ID", "notes", 1);
    const struct {
        // An unset variable or a relative path falls back to .local/share under HOME; an absolute
        // path is used as given.
        std::optional<std::string> xdg_data_home;  // none: unset
        fs::path expected;
    } cases[] = {
        {std::nullopt, root_ / "home/.local/share/com.lanthorix.Nuvi/apps/notes"},
        {"", root_ / "home/.local/share/com.lanthorix.Nuvi/apps/notes"},
        {"relative/data", root_ / "home/.local/share/com.lanthorix.Nuvi/apps/notes"},
        {(root_ / "xdg").string(), root_ / "xdg/com.lanthorix.Nuvi/apps/notes"},
    };
    for (const auto& c : cases) {
        if (c.xdg_data_home) {
            setenv("XDG_DATA_HOME", c.xdg_data_home->c_str(), 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
        auto dir = resolve_data_dir();
        ASSERT_TRUE(dir) << dir.error();
        EXPECT_EQ(*dir, c.expected) << c.xdg_data_home.value_or("unset");
        for (const char* f : {"databases", "files", "cache"}) {
            EXPECT_TRUE(fs::is_directory(c.expected / f)) << c.expected << " " << f;
        }
    }
    // The macOS location must not be created alongside the XDG one.
    EXPECT_FALSE(fs::exists(root_ / "home/Library"));
}

TEST_F(Environment, UnsafeAppIdIsRefused) {
    setenv("HOME", (root_ / "home").c_str(), 1);
    for (const char* bad : {"", "..", ".", "a/b", "../../etc"}) {
        setenv("ZORVAN_APP_ID", bad, 1);
        auto dir = resolve_data_dir();
        ASSERT_FALSE(dir) << bad;
        // The message has to name the variable, so the user knows which setting to correct.
        EXPECT_NE(dir.error().find("ZORVAN_APP_ID"), std::string::npos);
    }
    // The id is checked before any folder is made, so a refusal leaves not even the home directory
    // behind.
    EXPECT_FALSE(fs::exists(root_ / "home"));
}

TEST_F(Environment, NotUtf8CountsAsUnset) {
    // The byte 0xFF cannot occur in UTF-8, so this value is skipped without an error and the
    // lookup goes on to the id.
    setenv("ZORVAN_APP_DATA_DIR", "/tmp/\xFF", 1);
    setenv("ZORVAN_APP_ID", "notes", 1);
    setenv("HOME", (root_ / "h").c_str(), 1);
    auto dir = resolve_data_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->filename(), "notes");
}

TEST_F(Environment, DocumentsDirectory) {
    setenv("HOME", (root_ / "u").c_str(), 1);
    {
        AppStorage storage = AppStorage::new_storage(root_ / "base");
        EXPECT_TRUE(fs::is_directory(root_ / "base/files"));
        EXPECT_TRUE(fs::is_directory(root_ / "base/cache"));
        // Set after the storage was built, and still used: the documents directory is worked out
        // on the first call to documents_dir, not in new_storage.
        setenv("ZORVAN_APP_NAME", "Notes", 1);
        auto docs = storage.documents_dir();
        ASSERT_TRUE(docs);
        EXPECT_EQ(*docs, root_ / "u/Documents/Nuvi/documents/Notes");
        EXPECT_TRUE(fs::is_directory(*docs));
        // Chosen once: later changes to the environment do not move it.
        setenv("ZORVAN_DOCUMENTS_DIR", (root_ / "elsewhere").c_str(), 1);
        EXPECT_EQ(*storage.documents_dir(), *docs);
    }
    {
        AppStorage storage = AppStorage::new_storage(root_ / "base");
        // A new storage object makes its own choice and sees the variable. The explicit directory
        // wins over the application name and gets no subfolder for it.
        EXPECT_EQ(*storage.documents_dir(), root_ / "elsewhere");
    }
    unsetenv("ZORVAN_DOCUMENTS_DIR");
    unsetenv("ZORVAN_APP_NAME");
    {
        AppStorage storage = AppStorage::new_storage(root_ / "base");
        // With neither variable set the documents go below the storage's own base, even though
        // HOME is still set.
        EXPECT_EQ(*storage.documents_dir(), root_ / "base/documents");
    }
    setenv("ZORVAN_APP_NAME", "../escape", 1);
    {
        AppStorage storage = AppStorage::new_storage(root_ / "base");
        auto docs = storage.documents_dir();
        // A bad name is an error; it does not fall back to the base directory as a missing name
        // does.
        ASSERT_FALSE(docs);
        EXPECT_NE(docs.error().find("ZORVAN_APP_NAME"), std::string::npos);
    }
}

TEST(SafeComponent, Table) {
    EXPECT_TRUE(is_safe_component("notes"));
    EXPECT_TRUE(is_safe_component("com.example.app"));
    // Only the exact names "." and ".." are refused, not every name that begins with dots.
    EXPECT_TRUE(is_safe_component("..hidden"));
    // The NUL case needs its explicit length of 3, since a view made from the bare literal would
    // be just "a" and never test the NUL.
    for (std::string_view bad : std::initializer_list<std::string_view>{
             "", ".", "..", "a/b", "/abs", std::string_view("a\0b", 3)}) {
        EXPECT_FALSE(is_safe_component(bad)) << bad;
    }
}

}  // namespace
}  // namespace zorvan::framework
