// Discovery over 500 integrations (two fields, two actions, five tools, an executable
// and a configuration file each), beside reading the same files once in-process and
// beside one `cat` of them.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "discovery/files.hpp"
#include "discovery/manifest.hpp"
#include "discovery/scan.hpp"
#include "zorvan/common/child_process.hpp"
#include "zorvan/common/file_io.hpp"
#include "zorvan/common/logging.hpp"

namespace {

namespace fs = std::filesystem;

// Both the number of folders Tree makes and the length a scan has to return, so the check in
// BM_ScanIntegrations follows any change here.
constexpr int kIntegrations = 500;

// The stream closes when this returns, so the text is in the file before the caller sets its mode.
void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Builds the files on construction and removes them on destruction. The files list alternates:
// even indexes hold manifests, odd ones the matching configuration file, and BM_ParseManifestsOnly
// depends on that order.
struct Tree {
    fs::path root;
    std::vector<fs::path> files;  // every manifest and configuration file

    Tree() {
        root = fs::temp_directory_path() / ("plugbay-bench-" + std::to_string(::getpid()));
        // The process id keeps concurrent runs apart, but ids get reused, so leftovers of an
        // earlier run under the same name go first.
        fs::remove_all(root);
        auto folder = root / "home" / ".nuvi";
        fs::create_directories(folder);
        for (int i = 0; i < kIntegrations; ++i) {
            std::string id = "integration-" + std::to_string(i);
            auto dir = root / "integrations" / id;
            fs::create_directories(dir);
            ::chmod(dir.c_str(), 0755);
            // The id also names the configuration file and the credential, which ties this
            // manifest to the yaml file written below. Odd numbers are external and even ones
            // system: integration-7 is external, integration-8 system.
            std::string manifest =
                "[mcp]\nid = \"" + id + "\"\nname = \"Integration " + std::to_string(i) +
                "\"\ndescription = \"A benchmark integration.\"\nbinary = \"run\"\n"
                "icon = \"dashboard\"\naccent_color = [10, 20, 30]\ncategory = \"" +
                (i % 2 ? "external" : "system") +
                "\"\nsetup_hint = \"Paste the key.\"\n\n[mcp.tools]\n"
                "list = [\"one\", \"two\", \"three\", \"four\", \"five\"]\n\n"
                "[mcp.config]\nfile = \"" + id + ".yaml\"\n\n"
                "[[mcp.config.fields]]\nlabel = \"Key\"\nyaml_key = \"api_key\"\nis_secret = true\n"
                "credential_id = \"" + id + "-key\"\n\n"
                "[[mcp.config.fields]]\nlabel = \"Space\"\nyaml_key = \"space\"\n\n"
                "[[mcp.actions]]\nid = \"sync\"\nlabel = \"Sync\"\narg = \"--sync\"\n\n"
                "[[mcp.actions]]\nid = \"check\"\nlabel = \"Check\"\narg = \"--check\"\n";
            write(dir / "mcp.toml", manifest);
            write(dir / "run", "#!/bin/true\n");
            ::chmod((dir / "run").c_str(), 0755);
            write(folder / (id + ".yaml"), "api_key: [configured]\nspace: main\n");
            // Manifest first, then configuration file; swapping the two would hand yaml text to
            // the manifest parser benchmark.
            files.push_back(dir / "mcp.toml");
            files.push_back(folder / (id + ".yaml"));
        }
        ::chmod((root / "integrations").c_str(), 0755);
    }
    ~Tree() { fs::remove_all(root); }
};

// Built on the first call and shared by the benchmarks. Each one calls this ahead of its timing
// loop, so making the files is not measured.
Tree& tree() {
    static Tree t;
    return t;
}

void BM_ScanIntegrations(benchmark::State& state) {
    auto& t = tree();
    // Log output would otherwise be timed along with the scan.
    zorvan::log::get("plugbay::discovery")->set_level(spdlog::level::off);
    plugbay::IconTable icons({{"dashboard", 0xE871}});
    for (auto _ : state) {
        // New for each pass, so no pass starts with sections left by the one before.
        plugbay::ConfigSections sections;
        auto list = plugbay::scan_integrations(
            plugbay::ScanSources{t.root, t.root / "home" / ".nuvi", &icons}, sections);
        // A scan that dropped integrations would do less work and look faster, so a wrong count
        // fails the benchmark.
        if (list.size() != kIntegrations) state.SkipWithError("not every integration was found");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ScanIntegrations)->Unit(benchmark::kMillisecond);

void BM_ReadFilesInProcess(benchmark::State& state) {
    auto& t = tree();
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& path : t.files) {
            auto text = zorvan::read_file_bounded(path, plugbay::kMaxFileBytes);
            // A file that cannot be read adds zero bytes and the pass goes on.
            bytes += text ? text->size() : 0;
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadFilesInProcess)->Unit(benchmark::kMillisecond);

// The share of the scan that is the TOML reader's.
void BM_ParseManifestsOnly(benchmark::State& state) {
    auto& t = tree();
    std::vector<std::string> texts;
    // Steps over the configuration files: 1000 paths give 500 manifest texts, read before timing
    // so that only parsing is measured.
    for (std::size_t i = 0; i < t.files.size(); i += 2) {
        texts.push_back(*zorvan::read_file_bounded(t.files[i], plugbay::kMaxFileBytes));
    }
    for (auto _ : state) {
        for (const auto& text : texts) benchmark::DoNotOptimize(plugbay::read_manifest(text));
    }
}
BENCHMARK(BM_ParseManifestsOnly)->Unit(benchmark::kMillisecond);

void BM_CatFiles(benchmark::State& state) {
    auto& t = tree();
    zorvan::ChildLaunch launch;
    launch.argv = {"/bin/cat"};
    // One command line holds all the paths, so an iteration pays for a single process start, the
    // reads and the wait.
    for (const auto& path : t.files) launch.argv.push_back(path.string());
    launch.search_path = false;
    // The output is discarded, so no pipe has to be drained while the child runs.
    launch.stdout_path = "/dev/null";
    for (auto _ : state) {
        auto child = zorvan::ChildProcess::spawn(launch);
        if (!child) {
            state.SkipWithError(child.error().c_str());
            // Without a child there is nothing to wait for, so the loop ends here.
            break;
        }
        auto status = child->wait(std::chrono::seconds(60));
        if (!status || !status->success()) state.SkipWithError("cat failed");
    }
}
BENCHMARK(BM_CatFiles)->Unit(benchmark::kMillisecond);

}  // namespace
