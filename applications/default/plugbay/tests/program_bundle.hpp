/*
 * Lays out a bundle on disk for tests and reads back what the fake integrations did in it. The
 * sample functions build manifests, and adding a sample writes its folder, with a copy of the fake
 * integration and its plan where wanted. Each fake integration keeps a record beside its binary,
 * from which the runs are parsed and the process ids taken for killing. The folder, the binary and
 * the manifest's binary key all use the integration's id, and the paths depend on that.
 */
#pragma once
// A temporary stand-in bundle for the real program: the binary copied to
// <root>/plugbay.app/Contents/MacOS/plugbay, the icon table under assets/icons, and one
// folder per integration under integrations/ with its manifest and, when it has one, a
// copy of the fake integration with its plan. Also the program under the stand-in host.

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "devhost/host.hpp"
#include "devhost/input_events.hpp"
#include "devhost/testing/frame_pixels.hpp"
#include "temp_tree.hpp"

namespace plugbay::testing {

namespace ipc = zorvan::framework::ipc;

struct SampleIntegration {
    std::string id;
    std::string manifest;
    // When false, add writes the manifest alone and the plan is ignored.
    bool executable = true;
    std::string plan;  // the fake integration's rules, one a line
};

inline std::string manifest_text(const std::string& id, const std::string& name,
                                 const std::string& rest) {
    // The rest lands inside the [mcp] table, so its plain keys must come before any table header
    // in it. The id and name are inserted unescaped and must not hold quotes or backslashes.
    return "[mcp]\nid = \"" + id + "\"\nname = \"" + name + "\"\ndescription = \"" + name +
           " for the tests.\"\nbinary = \"" + id + "\"\n" + rest;
}

// An external integration whose key goes to the credential proxy and whose second field
// stays in the file; the saved key alone connects it.
inline SampleIntegration notes_sync(std::string plan = "", const std::string& id = "notes-sync") {
    // The id changes just the folder and the binary. Samples made with different ids still share
    // the config file name and the credential id.
    return {id,
            manifest_text(id, "Notes Sync",
                          "icon = \"sync\"\naccent_color = [66, 133, 244]\ncategory = \"external\"\n"
                          "setup_hint = \"Paste the access key of your notebook account below.\"\n"
                          "tools = { list = [\"list_notes\", \"create_note\", \"search_notes\"] }\n"
                          "[mcp.config]\nfile = \"notes-sync.yaml\"\nno_oauth_step = true\n"
                          "[[mcp.config.fields]]\nlabel = \"Access key\"\nyaml_key = \"access_key\"\n"
                          "is_secret = true\ncredential_id = \"notes-sync-access-key\"\n"
                          "[[mcp.config.fields]]\nlabel = \"Notebook\"\nyaml_key = \"notebook\"\n"
                          "[[mcp.actions]]\nid = \"sync\"\nlabel = \"Sync now\"\narg = \"--sync\"\n"
                          "[[mcp.actions]]\nid = \"rebuild\"\nlabel = \"Rebuild index\"\narg = \"--rebuild\"\n"),
            true, std::move(plan)};
}

// An external integration with a sign-in step after its one plain field.
inline SampleIntegration mail_bridge(std::string plan = "") {
    // Leaves out no_oauth_step and offers an "auth" action, the opposite of the notes sample on
    // both points.
    return {"mail-bridge",
            manifest_text("mail-bridge", "Mail Bridge",
                          "icon = \"mail\"\naccent_color = [219, 68, 55]\ncategory = \"external\"\n"
                          "tools = { list = [\"search_mail\"] }\n"
                          "[mcp.config]\nfile = \"mail-bridge.yaml\"\n"
                          "[[mcp.config.fields]]\nlabel = \"Client ID\"\nyaml_key = \"client_id\"\n"
                          "[[mcp.actions]]\nid = \"auth\"\nlabel = \"Sign in\"\narg = \"--auth\"\n"),
            true, std::move(plan)};
}

// A system integration without configuration.
inline SampleIntegration file_index(std::string plan = "") {
    return {"file-index",
            manifest_text("file-index", "File Index",
                          "icon = \"folder\"\ncategory = \"system\"\n"
                          "tools = { list = [\"find_files\"] }\n"
                          "[[mcp.actions]]\nid = \"reindex\"\nlabel = \"Reindex\"\narg = \"--reindex\"\n"),
            true, std::move(plan)};
}

// Numbered external integrations without configuration, for lists of any length.
inline SampleIntegration numbered(int n, bool external = true) {
    // The number 7 gives the id "item-0007", and skipping the five characters of "item-" gives the
    // name "Item 0007". The zero padding keeps text order equal to number order up to 9999. No
    // binary is copied, although the manifest names one.
    char id[32];
    std::snprintf(id, sizeof id, "item-%04d", n);
    return {id,
            manifest_text(id, std::string("Item ") + (id + 5),
                          std::string("icon = \"dashboard\"\ncategory = \"") +
                              (external ? "external" : "system") + "\"\n"),
            false, ""};
}

// Holds paths only and has no destructor: the files stay until the owner of the root removes them,
// and recorded processes run on until kill_runs is called.
class TestBundle {
  public:
    TestBundle(const std::filesystem::path& root, const std::string& binary,
               const std::string& codepoints, const std::string& fake_integration)
        : root_(root), fake_integration_(fake_integration) {
        namespace fs = std::filesystem;
        // The folders must exist first, as copy_file does not create them. Overwriting lets a
        // second bundle be set up over the same root.
        fs::create_directories(executable().parent_path());
        fs::copy_file(binary, executable(), fs::copy_options::overwrite_existing);
        fs::create_directories(root_ / "assets" / "icons");
        fs::copy_file(codepoints, root_ / "assets" / "icons" / "MaterialIconsRound-Regular.codepoints",
                      fs::copy_options::overwrite_existing);
    }

    std::filesystem::path root() const { return root_; }
    std::filesystem::path executable() const {
        return root_ / "plugbay.app" / "Contents" / "MacOS" / "plugbay";
    }
    std::filesystem::path integrations() const { return root_ / "integrations"; }
    std::filesystem::path binary(const std::string& id) const { return integrations() / id / id; }
    // The suffix is added to the full file name, giving for example notes-sync/notes-sync.record,
    // and kill_runs builds the same path from the folder name.
    std::filesystem::path record(const std::string& id) const {
        return binary(id).string() + ".record";
    }

    void add(const SampleIntegration& sample) const {
        namespace fs = std::filesystem;
        const fs::path dir = integrations() / sample.id;
        // The mode of new folders depends on the umask, so both are set to 0755 explicitly
        // afterwards.
        fs::create_directories(dir);
        ::chmod(integrations().c_str(), 0755);
        ::chmod(dir.c_str(), 0755);
        TempTree::write(dir / "mcp.toml", sample.manifest);
        if (!sample.executable) return;
        fs::copy_file(fake_integration_, binary(sample.id), fs::copy_options::overwrite_existing);
        ::chmod(binary(sample.id).c_str(), 0755);
        if (!sample.plan.empty()) TempTree::write(binary(sample.id).string() + ".plan", sample.plan);
    }

    // The arguments of each run the fake integration recorded.
    std::vector<std::vector<std::string>> runs(const std::string& id) const {
        std::vector<std::vector<std::string>> out;
        std::string text = TempTree::read(record(id));
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            // The last line may lack its newline.
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            at = end + 1;
            if (!line.starts_with("args=")) continue;
            // Takes the text between "args=" and the first tab: "args=--sync", a tab and "pid=41"
            // give "--sync". Without a tab the count is huge and the rest of the line is taken.
            std::string args = line.substr(5, line.find('\t') - 5);
            std::vector<std::string> run;
            std::size_t from = 0;
            // The condition only sorts out a run without arguments, which gives an empty list
            // instead of one empty string. Otherwise the loop ends at the break, after the last
            // separator, so an empty final argument is kept.
            while (!args.empty()) {
                std::size_t sep = args.find('\x1f', from);
                run.push_back(args.substr(from, sep == std::string::npos ? std::string::npos : sep - from));
                if (sep == std::string::npos) break;
                from = sep + 1;
            }
            out.push_back(std::move(run));
        }
        return out;
    }

    // Ends every run the fake integrations recorded: an authorisation flow stays until it
    // is killed, and children outlive the program by design.
    void kill_runs() const {
        namespace fs = std::filesystem;
        // With the error code a missing folder means there is nothing to kill, rather than an
        // exception during a test's teardown.
        std::error_code ec;
        if (!fs::is_directory(integrations(), ec)) return;
        for (const auto& dir : fs::directory_iterator(integrations(), ec)) {
            const std::string text = TempTree::read(dir.path() / (dir.path().filename().string() + ".record"));
            // The leading tab ties the match to the start of a field, so "pid=" inside an ordinary
            // argument is passed over. The 5 below skips the tab and "pid=".
            for (std::size_t at = text.find("\tpid="); at != std::string::npos; at = text.find("\tpid=", at + 1)) {
                const int pid = std::atoi(text.c_str() + at + 5);
                // Zero or a negative number would signal whole groups of processes, including the
                // test itself, and atoi gives 0 when no number follows.
                if (pid > 0) ::kill(pid, SIGKILL);
            }
        }
    }

  private:
    std::filesystem::path root_;
    // Copied anew for each executable sample, so the file must stay in place while samples are
    // added.
    std::string fake_integration_;
};

using devhost::testing::digest_of;
using devhost::testing::pixel_of;
using devhost::testing::Rgb;

}  // namespace plugbay::testing
