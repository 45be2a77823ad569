// The application over the recording view: start-up's scan and first fill, the turn's
// scale, child checks and result pickup, and the installed handlers, with real files,
// real child processes (the fake integration) and the generated icon table.
#include "main/application.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "discovery/files.hpp"
#include "fake_integration_tree.hpp"
#include "recording_view.hpp"
#include "stopped_children.hpp"
#include "zorvan/testing/fake_credential_proxy.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace plugbay {
namespace {

using testing::FakeIntegrationTree;
using testing::RecordingView;
using testing::TempTree;
using testing::eventually;
using zorvan::framework::AppMessage;
using zorvan::testing::FakeCredentialProxy;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ipc = zorvan::framework::ipc;

// The two card statuses these tests move between: notes starts at 1 and reaches 2 once its key is
// in notes.yaml.
constexpr int kSetupNeeded = 1;
constexpr int kConnected = 2;

// The extra text follows directly on the [mcp] lines, so its first keys still belong to that table
// until it opens one of its own. Nothing is escaped, so an id or name must not contain a quote.
std::string manifest(const std::string& id, const std::string& name, const std::string& extra) {
    return "[mcp]\nid = \"" + id + "\"\nname = \"" + name + "\"\ndescription = \"about " + id +
           "\"\n" + extra;
}

// A "notes" integration with a key and a plain field that connects once the key is
// saved, its executable the fake integration; "mail" beside it with a sign-in step; and
// a system "index" without configuration.
struct App {
    // Members are built in this order and destroyed in reverse, so the view and the clock exist
    // before the application that is given them and outlast it.
    FakeIntegrationTree fake{"notes"};
    ManualClock clock;
    RecordingView view;
    IntegrationsApp app{view, clock};

    // Only lays out files. The scan happens in start(), so a test can still rewrite a manifest or
    // remove the directory between construction and start.
    App() {
        TempTree::write(fake.dir() / "mcp.toml",
                        manifest("notes", "Notes",
                                 "binary = \"notes\"\nicon = \"sync\"\ncategory = \"external\"\n"
                                 "tools = { list = [\"list_notes\", \"create_note\"] }\n"
                                 "[mcp.config]\nfile = \"notes.yaml\"\nno_oauth_step = true\n"
                                 "[[mcp.config.fields]]\nlabel = \"Key\"\nyaml_key = \"key\"\n"
                                 "[[mcp.config.fields]]\nlabel = \"Book\"\nyaml_key = \"book\"\n"
                                 "[[mcp.actions]]\nid = \"sync\"\nlabel = \"Sync\"\narg = \"--sync\"\n"));
        TempTree::write(integrations() / "mail" / "mcp.toml",
                        manifest("mail", "Mail",
                                 "category = \"external\"\n[mcp.config]\nfile = \"mail.yaml\"\n"
                                 "[[mcp.config.fields]]\nlabel = \"Id\"\nyaml_key = \"id\"\n"));
        TempTree::write(integrations() / "index" / "mcp.toml",
                        manifest("index", "Index", "icon = \"folder\"\n"));
        // copy_file does not create parent directories, so they are made first.
        fs::create_directories(fake.tree().root() / "assets" / "icons");
        fs::copy_file(zorvan::testing::program_relative(PLUGBAY_CODEPOINTS),
                      fake.tree().root() / kCodepointsFile);
        // Loaded in the constructor body, after the generated file has been put where the table is
        // looked for.
        icons = IconTable::load(fake.tree().root());
    }
    // Runs before the members are destroyed. The children the application still tracks are stopped
    // first, then every run the fake integration recorded is killed by its pid, so a failed test
    // leaves none of them behind.
    ~App() {
        testing::stop_children(app.state().children);
        for (auto& run : fake.runs()) ::kill(run.pid, SIGKILL);
    }

    fs::path integrations() const { return fake.tree().root() / "integrations"; }
    StartOptions options(float scale = 1.0f) const {
        StartOptions o;
        o.sources.base_dir = fake.tree().root();
        o.sources.user_folder = fake.user_folder();
        // Points into this App, which therefore has to stay in place while the started application
        // uses the table.
        o.sources.icons = &icons;
        o.scale = scale;
        return o;
    }
    // Clears the recorded calls but not the recorded values, so a later count() covers only what
    // the test itself causes while the grids filled at start-up can still be read.
    void start(float scale = 1.0f) {
        app.start(options(scale));
        app.enter_loop();
        view.calls.clear();
    }
    // Selects through the real handler and then forgets the writes this made, so counts begin
    // after the detail is filled.
    void show(const std::string& id) {
        app.handlers().select_integration(id);
        view.calls.clear();
    }
    void turn(std::vector<AppMessage> messages = {}) { app.turn(messages); }

    // The card of one id in either grid.
    std::optional<IntegrationItem> card(const std::string& id) const {
        // Both grids are searched, so a test need not know in which section a card landed.
        for (const auto* rows : {&view.external_rows_value, &view.system_rows_value}) {
            for (const auto& row : *rows) {
                for (const auto* item : {&row.item_1, &row.item_2, &row.item_3, &row.item_4}) {
                    if (item->id == id) return *item;
                }
            }
        }
        // No card with that id is a normal answer, used to show that an integration is absent; a
        // caller that goes straight to a field must know the card is there.
        return std::nullopt;
    }

    IconTable icons;
};

// Takes from the calling thread, and the threads it starts, the power to read any file
// whatever its mode, so that a test run as root meets the modes as a user does.
class WithoutFileOverride {
  public:
    // If either system call fails, active_ stays false and the destructor leaves the thread's
    // capabilities alone.
    WithoutFileOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        // Version 3 of the interface splits the capability bits over two 32-bit words, hence two
        // elements.
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // The two capabilities are bits 1 and 2, so both fall in word 0 and the masks clear binary
        // 110 there. Only the effective set shrinks; the permitted set keeps the bits, and that is
        // what lets the destructor raise them again.
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            reduced[cap / 32].effective &= ~(1u << (cap % 32));
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutFileOverride() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    // A copy would restore the saved sets a second time, perhaps while another guard is still
    // meant to hold.
    WithoutFileOverride(const WithoutFileOverride&) = delete;
    WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

  private:
    // Pid 0 names the calling thread. Capabilities belong to a thread, so a guard must be
    // destroyed on the thread that made it.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// The sizes are the same in every message, so two of them differ only in their scale.
AppMessage resized(float scale) {
    return AppMessage{AppMessage::Resized{450, 290, 900, 580, scale}};
}

// Calls the application's own start() rather than the helper, because the helper clears the record
// that is compared here.
TEST(Application, StartScansFillsBothGridsAndThenSetsTheScale) {
    App a;
    ASSERT_GT(a.icons.size(), 2000u) << "the generated table has every icon of the font";
    a.app.start(a.options(2.0f));
    // Comparing the whole list checks the order and also that start-up writes nothing else, such
    // as a selection.
    EXPECT_EQ(a.view.calls, (std::vector<std::string>{"external_rows", "system_rows", "ui_scale"}));
    EXPECT_FLOAT_EQ(a.view.ui_scale_value, 2.0f);
    ASSERT_EQ(a.view.external_rows_value.size(), 1u);
    // notes and mail are both external and share one grid row, so there is one row with a count of
    // 2.
    EXPECT_EQ(a.view.external_rows_value[0].count, 2);
    ASSERT_EQ(a.view.system_rows_value.size(), 1u);
    // The index manifest names no category and still lands in the system grid.
    EXPECT_EQ(a.view.system_rows_value[0].item_1.id, "index");
    EXPECT_EQ(a.card("notes")->icon, "\xEE\x98\xA7");  // sync, U+E627
    EXPECT_EQ(a.card("index")->icon, "\xEE\x8B\x87");  // folder, U+E2C7
    EXPECT_EQ(a.card("notes")->status, kSetupNeeded);
    EXPECT_EQ(a.app.state().list.size(), 3u);
    EXPECT_EQ(a.app.state().sections.size(), 2u);

    // The one scan: a manifest added later waits for the next start.
    TempTree::write(a.integrations() / "late" / "mcp.toml", manifest("late", "Late", ""));
    // The toggle gives the application a reason to refresh its grids; had that scanned again, late
    // would now have a card and the list would hold four.
    a.app.handlers().toggle_enabled("index");
    EXPECT_FALSE(a.card("late"));
    EXPECT_EQ(a.app.state().list.size(), 3u);
}

TEST(Application, WithoutAnIntegrationsDirectoryBothGridsStartEmpty) {
    App a;
    // Removed after construction and before start, so the scan meets a missing directory. Both
    // grids are still written, with no rows, in the usual order.
    fs::remove_all(a.integrations());
    a.app.start(a.options());
    EXPECT_EQ(a.view.calls, (std::vector<std::string>{"external_rows", "system_rows", "ui_scale"}));
    EXPECT_TRUE(a.view.external_rows_value.empty());
    EXPECT_TRUE(a.view.system_rows_value.empty());
    EXPECT_TRUE(a.app.state().list.empty());
}

// With 1.5 and then 2.0 in one turn, the view gets a single write of 2.0. A turn without a resize
// writes no scale at all, not even the unchanged one.
TEST(Application, TheTurnSetsTheScaleOnceFromItsLastResize) {
    struct Case {
        const char* name;
        std::vector<AppMessage> messages;
        // Writes of ui_scale during the one turn; those of start-up are already cleared.
        std::size_t writes;
        float scale;
    };
    const ipc::HidEvent move = ipc::PointerMove{0, ipc::Point{10, 10}, {}, std::nullopt, 0};
    const std::vector<Case> cases = {
        {"no message", {}, 0, 1.0f},
        {"input and host messages", {AppMessage{AppMessage::Hid{move}}}, 0, 1.0f},
        {"one resize", {resized(1.5f)}, 1, 1.5f},
        {"two resizes", {resized(1.5f), AppMessage{AppMessage::Hid{move}}, resized(2.0f)}, 1, 2.0f},
    };
    for (const Case& c : cases) {
        // A new App for each case puts the scale back to 1.0 and the count back to zero.
        App a;
        a.start();
        a.turn(c.messages);
        EXPECT_EQ(a.view.count("ui_scale"), c.writes) << c.name;
        EXPECT_FLOAT_EQ(a.view.ui_scale_value, c.scale) << c.name;
    }
}

TEST(Application, AResultForTheShownIntegrationIsShownAndRefreshesIt) {
    App a;
    a.start();
    a.show("notes");
    // Set by hand because no save handler runs here: the result is pushed straight into the queue,
    // and the turn has to lower the flag.
    a.view.saving_value = true;
    // Written before the turn, since the refresh takes the status and both field values from this
    // file.
    TempTree::write(a.fake.user_folder() / "notes.yaml", "key: [configured]\nbook: drafts\n");
    a.app.state().results.push(ConfigResult{"notes", "Configuration saved.", true});
    a.turn();
    EXPECT_FALSE(a.view.saving_value);
    EXPECT_TRUE(a.view.config_ok_value);
    EXPECT_EQ(a.view.config_status_value, "Configuration saved.");
    EXPECT_EQ(a.view.selected_value.status, kConnected);
    // Key is not a secret field in this manifest, and the marker comes back as plain text,
    // brackets included.
    EXPECT_EQ(a.view.config_value_1_value, "[configured]");
    EXPECT_EQ(a.view.config_value_2_value, "drafts");
    EXPECT_EQ(a.view.tools_value, (std::vector<std::string>{"list_notes", "create_note"}));
    EXPECT_EQ(a.card("notes")->status, kConnected);
}

TEST(Application, AResultForAnotherIntegrationLeavesTheShownOneAlone) {
    struct Case {
        const char* name;
        bool ok;
        int status_after;  // of the other integration's card
    };
    // A success refreshes the card of notes behind the open detail of mail; a failure refreshes
    // nothing.
    for (const Case& c : {Case{"saved", true, kConnected}, Case{"failed", false, kSetupNeeded}}) {
        App a;
        a.start();
        a.show("mail");
        a.view.saving_value = true;  // mail's own save is on its way
        // A full copy, so the later comparison notices a change in any compared field of the
        // selection.
        const IntegrationItem shown = a.view.selected_value;
        // The key is written in the failed case too. The card staying at 1 there shows that a
        // failed result does not read the file again, as a refresh would have given 2.
        TempTree::write(a.fake.user_folder() / "notes.yaml", "key: k\n");
        a.app.state().results.push(ConfigResult{"notes", c.ok ? "Configuration saved." : "Error: no", c.ok});
        a.turn();
        EXPECT_TRUE(a.view.saving_value) << c.name;
        EXPECT_EQ(a.view.config_status_value, "") << c.name;
        EXPECT_EQ(a.view.count("config_ok"), 0u) << c.name;
        EXPECT_EQ(a.view.selected_value, shown) << c.name;
        // Counts cannot be negative, so a sum of zero means that none of the three was written.
        EXPECT_EQ(a.view.count("selected") + a.view.count("tools") + a.view.count("config_value_1"), 0u)
            << c.name;
        EXPECT_EQ(a.view.count("external_rows"), c.ok ? 1u : 0u) << c.name;
        EXPECT_EQ(a.card("notes")->status, c.status_after) << c.name;
    }
}

TEST(Application, EveryResultOfATurnIsAppliedInOrder) {
    App a;
    a.start();
    a.show("notes");
    a.view.saving_value = true;
    TempTree::write(a.fake.user_folder() / "notes.yaml", "key: k\n");
    TempTree::write(a.fake.user_folder() / "mail.yaml", "id: me\n");
    // All three results wait in the queue before the single turn. The two for notes disagree, so
    // the order in which they are applied decides what the view shows at the end.
    auto& results = a.app.state().results;
    results.push(ConfigResult{"mail", "Configuration saved.", true});
    results.push(ConfigResult{"notes", "Configuration saved.", true});
    results.push(ConfigResult{"notes", "Error: Failed to write config: disk full", false});
    a.turn();
    EXPECT_EQ(results.size(), 0u);
    // The result for mail writes no status, because notes is the integration on show.
    EXPECT_EQ(a.view.count("config_status"), 2u) << "the two results of the shown integration";
    // The failure was queued last, so its text and its false flag replace those of the success.
    EXPECT_EQ(a.view.config_status_value, "Error: Failed to write config: disk full");
    EXPECT_FALSE(a.view.config_ok_value);
    EXPECT_FALSE(a.view.saving_value);
    EXPECT_EQ(a.view.selected_value.status, kConnected) << "the successful one refreshed it";
    // mail has no executable, so only its values move; they reached the grid.
    EXPECT_EQ(a.card("mail")->field_value_1, "me");
    EXPECT_EQ(a.card("notes")->status, kConnected);
}

// The "notes" integration with a secret Key field, stored through the credential proxy,
// and a plain Book field.
void write_notes_with_a_secret(App& a) {
    // Replaces the manifest the App constructor wrote, so it must be called before start(), which
    // reads the manifests once.
    TempTree::write(a.fake.dir() / "mcp.toml",
                    manifest("notes", "Notes",
                             "binary = \"notes\"\ncategory = \"external\"\n"
                             "[mcp.config]\nfile = \"notes.yaml\"\nno_oauth_step = true\n"
                             "[[mcp.config.fields]]\nlabel = \"Key\"\nyaml_key = \"key\"\n"
                             "is_secret = true\ncredential_id = \"notes-key\"\n"
                             "[[mcp.config.fields]]\nlabel = \"Book\"\nyaml_key = \"book\"\n"));
}

TEST(Application, TheHandlersSaveThroughTheProxyAndTheTurnShowsTheOutcome) {
    App a;
    auto proxy = FakeCredentialProxy::start();
    ASSERT_TRUE(proxy) << proxy.error();
    // The application must know the fake proxy's address before a save has a secret to store.
    a.app.state().proxy.base_url = (*proxy)->url();
    write_notes_with_a_secret(a);
    a.start();
    a.show("notes");
    a.app.handlers().save_config("notes", "s3cret", "drafts");
    EXPECT_TRUE(a.view.saving_value);
    // Saving ends only when a turn picks up the result, so the wait has to run turns; sleeping
    // alone would never lower the flag.
    ASSERT_TRUE(eventually([&] {
        a.turn();
        return !a.view.saving_value;
    }));
    EXPECT_EQ(a.view.config_status_value, "Configuration saved.");
    ASSERT_EQ((*proxy)->requests().size(), 1u);
    EXPECT_EQ((*proxy)->requests()[0].target, "/credentials/store");
    EXPECT_EQ((*proxy)->requests()[0].body, R"({"credential_id":"notes-key","value":"s3cret"})");
    // The secret itself goes to the proxy, and the file gets the marker in its place. The plain
    // book value is written as typed.
    EXPECT_EQ(TempTree::read(a.fake.user_folder() / "notes.yaml"), "key: [configured]\nbook: drafts\n");
    // Owner read and write only, checked on a file that this save created.
    EXPECT_EQ(TempTree::mode(a.fake.user_folder() / "notes.yaml"), 0600u);
    EXPECT_EQ(a.card("notes")->status, kConnected);

    a.app.handlers().close_detail();
    EXPECT_FALSE(a.view.detail_open_value);
    a.app.handlers().toggle_enabled("notes");
    // The disabled ids are kept in a JSON list of their own, so notes.yaml is not needed to tell
    // that notes is off.
    EXPECT_EQ(TempTree::read(a.fake.user_folder() / "disabled-integrations.json"), R"(["notes"])");
    EXPECT_TRUE(a.card("notes")->disabled);
}

// A sign-in and an action run side by side, and each must report to its own status without
// disturbing the other.
TEST(Application, TheTurnWatchesTheChildrenTheHandlersStart) {
    App a;
    const fs::path config = a.fake.user_folder() / "notes.yaml";
    // Scripts the fake executable by argument. The --sync run ends with exit status 2, the number
    // that appears in the action's error text below.
    a.fake.plan("--auth late 0 \"" + config.string() + "\"\n--sync exit 2\n");
    TempTree::write(config, "key: k\n");
    a.start();
    a.show("notes");
    a.app.handlers().connect("notes");
    EXPECT_EQ(a.view.auth_status_value, "pending");
    a.app.handlers().run_action("notes", "sync");
    EXPECT_EQ(a.view.action_status_value, "running");
    // Waits for the token without running a turn, so the turns that follow find the sign-in's
    // outcome already in the file.
    ASSERT_TRUE(eventually([&] { return has_refresh_token(config); }));
    ASSERT_TRUE(eventually([&] {
        // The application's clock moves only by these 100 ms steps, while the children run in real
        // time; each try therefore advances the clock and then gives the application a turn to
        // look.
        a.clock.advance(100ms);
        a.turn();
        // Both conditions are needed, as the two children may be noticed in different turns.
        return a.view.auth_status_value.empty() && a.view.action_status_value != "running";
    }));
    EXPECT_EQ(a.view.action_status_value, "Error: process exited with exit status: 2.");
    EXPECT_FALSE(a.view.action_ok_value);
    EXPECT_EQ(a.view.selected_value.status, kConnected);
    // The two children start at once; either may write its record first.
    std::vector<std::vector<std::string>> args;
    for (const auto& run : a.fake.runs()) args.push_back(run.args);
    std::sort(args.begin(), args.end());
    EXPECT_EQ(args, (std::vector<std::vector<std::string>>{{"--auth"}, {"--sync"}}));
}

// A configuration file that is there but cannot be read is not replaced by the fields
// being saved: the save names the reason and changes no byte. Only a missing file
// starts empty.
TEST(Application, ASaveLeavesAConfigurationFileItCannotReadAsItWas) {
    App a;
    a.start();
    const fs::path file = a.fake.user_folder() / "notes.yaml";
    std::string large;
    // Stops at the first line that takes the text past the limit. Every line is a plain key and
    // value, so size is the only thing wrong with the file.
    for (int i = 0; large.size() <= kMaxFileBytes; ++i)
        large += "line_" + std::to_string(i) + ": note\n";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string reason;
    };
    // Each reason is the text expected after the common "could not read" prefix. In the UTF-8 case
    // the byte E9 opens a three-byte sequence, but a newline follows it, so the text cannot be
    // decoded.
    const std::vector<Case> cases = {
        {"over the size limit", [&] { TempTree::write(file, large); },
         "file larger than 1048576 bytes"},
        {"not UTF-8", [&] { TempTree::write(file, "key: old\nbook: caf\xe9\n"); },
         "not valid UTF-8"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
        {"unreadable for its mode",
         [&] {
             // Mode 0200 lets the owner write but not read, so a save that skipped reading could
             // still have overwritten the file.
             TempTree::write(file, "key: old\n");
             ::chmod(file.c_str(), 0200);
         },
         std::strerror(EACCES)},
    };
    // Shows notes first so that the result's status reaches the view. Returns false if saving has
    // not ended within the wait.
    const auto save = [&](const std::string& key, const std::string& book) {
        a.show("notes");
        a.app.handlers().save_config("notes", key, book);
        return eventually([&] {
            a.turn();
            return !a.view.saving_value;
        });
    };
    const auto folder_names = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(a.fake.user_folder())) {
            names.push_back(entry.path().filename().string());
        }
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    };
    // Without this, a run as root would read the mode 0200 file and the save would succeed.
    WithoutFileOverride as_a_user;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a file depends on the folder's mode and not on its own, so this works after
        // each kind of case, the FIFO included.
        fs::remove(file);
        // An ASSERT inside the lambda leaves only the lambda; if the FIFO could not be made, the
        // lstat below is what ends the test.
        c.make();
        struct stat before {};
        ASSERT_EQ(::lstat(file.c_str(), &before), 0);
        // Opening a FIFO for reading would block without a writer, and the mode 0200 file refuses
        // to be read, so bytes are compared only for a regular file its owner can read.
        const bool readable = S_ISREG(before.st_mode) && (before.st_mode & S_IRUSR) != 0;
        const std::string bytes = readable ? TempTree::read(file) : "";
        const auto names = folder_names();
        ASSERT_TRUE(save("new key", "new book"));
        EXPECT_EQ(a.view.config_status_value, "Error: could not read notes.yaml: " + c.reason);
        EXPECT_FALSE(a.view.config_ok_value);
        struct stat after {};
        ASSERT_EQ(::lstat(file.c_str(), &after), 0);
        // A save that writes a temporary file and renames it over the old one would give the name
        // a new inode, even with equal contents.
        EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, not a replacement";
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        // The modification time, down to the nanosecond, shows a rewrite that put the same bytes
        // back.
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        if (readable) {
            // Compared inside EXPECT_TRUE so that a failure does not print more than a megabyte of
            // text.
            EXPECT_TRUE(TempTree::read(file) == bytes) << "the same bytes";
        }
        EXPECT_EQ(folder_names(), names) << "no temporary file is left";
    }
    ::chmod(file.c_str(), 0600);
    // The last case left the file write-only; with its mode restored, its contents can be checked
    // after all.
    EXPECT_EQ(TempTree::read(file), "key: old\n");

    fs::remove(file);
    // With no file there is nothing to preserve, so the save starts one. The empty book value adds
    // no line, and the key stands alone.
    ASSERT_TRUE(save("new key", ""));
    EXPECT_EQ(a.view.config_status_value, "Configuration saved.");
    EXPECT_TRUE(a.view.config_ok_value);
    EXPECT_EQ(TempTree::read(file), "key: new key\n");
}

// A secret goes to the proxy only once its configuration file can take the marker: a save
// that fails on the file stores nothing, however often it is tried.
TEST(Application, ASecretIsNotStoredWhileItsConfigurationFileCannotBeRead) {
    App a;
    auto proxy = FakeCredentialProxy::start();
    ASSERT_TRUE(proxy) << proxy.error();
    a.app.state().proxy.base_url = (*proxy)->url();
    write_notes_with_a_secret(a);
    a.start();
    const fs::path file = a.fake.user_folder() / "notes.yaml";
    const auto save = [&](const std::string& key, const std::string& book) {
        a.show("notes");
        a.app.handlers().save_config("notes", key, book);
        return eventually([&] {
            a.turn();
            return !a.view.saving_value;
        });
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string message;
    };
    const std::string unreadable = "Error: could not read notes.yaml: ";
    // The first three cases fail while reading. In the last the file can be read but its folder,
    // at mode 0500, accepts no new entry, so the message is the bare system error without the
    // "could not read" prefix.
    const std::vector<Case> cases = {
        {"not UTF-8", [&] { TempTree::write(file, "book: caf\xe9\n"); },
         unreadable + "not valid UTF-8"},
        {"a folder", [&] { fs::create_directories(file / "inside"); },
         unreadable + std::strerror(EISDIR)},
        {"unreadable for its mode",
         [&] {
             TempTree::write(file, "book: drafts\n");
             ::chmod(file.c_str(), 0);
         },
         unreadable + std::strerror(EACCES)},
        {"in a folder that takes no new file",
         [&] {
             TempTree::write(file, "book: drafts\n");
             ::chmod(a.fake.user_folder().c_str(), 0500);
         },
         std::string("Error: ") + std::strerror(EACCES)},
    };
    WithoutFileOverride as_a_user;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::chmod(a.fake.user_folder().c_str(), 0700);
        ::chmod(file.c_str(), 0700);
        // The modes are put back first because a folder at 0500 would refuse the removal.
        // remove_all is needed for the case in which notes.yaml is a folder with something inside.
        fs::remove_all(file);
        c.make();
        // The second attempt shows that a failed save does not leave behind anything that would
        // let the next one reach the proxy.
        for (int attempt = 0; attempt < 2; ++attempt) {
            ASSERT_TRUE(save("s3cret", "drafts"));
            EXPECT_EQ(a.view.config_status_value, c.message);
            EXPECT_FALSE(a.view.config_ok_value);
            // The marker never reached the file, so the card must still ask for its setup.
            EXPECT_EQ(a.view.selected_value.status, kSetupNeeded);
        }
        // The proxy is shared by all cases and its record is not cleared, so zero here also covers
        // the cases before this one.
        EXPECT_EQ((*proxy)->requests().size(), 0u) << "no store request reached the proxy";
    }

    ::chmod(a.fake.user_folder().c_str(), 0700);
    ::chmod(file.c_str(), 0600);
    // A readable file in a writable folder: the same save must now go through, which shows that
    // the earlier failures came from the file and folder alone.
    TempTree::write(file, "book: drafts\n");
    ASSERT_TRUE(save("s3cret", "drafts"));
    EXPECT_EQ(a.view.config_status_value, "Configuration saved.");
    EXPECT_TRUE(a.view.config_ok_value);
    const auto requests = (*proxy)->requests();
    // Four cases with two attempts each came before, and only this ninth save stored the secret.
    ASSERT_EQ(requests.size(), 1u) << "stored once";
    EXPECT_EQ(requests[0].target, "/credentials/store");
    EXPECT_EQ(requests[0].body, R"({"credential_id":"notes-key","value":"s3cret"})");
    // The line already in the file keeps its place and the new key is added after it, whereas a
    // file made from nothing lists key before book.
    EXPECT_EQ(TempTree::read(file), "book: drafts\nkey: [configured]\n");
    EXPECT_EQ(a.view.selected_value.status, kConnected);
}

}  // namespace
}  // namespace plugbay
