// From a key press that the stand-in host sends to the first frame rendered after it,
// for an empty document, a 100 KB one and a 1 MB one (opened through the Open-file dialog; the
// guest's own log must show it opened). An idle guest sleeps 1 ms at the end of each
// turn, so a key press waits for that pause first: with an empty document the figure is
// mostly that pause, and it is named so.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>

#include "devhost/host.hpp"
#include "devhost/input_events.hpp"
#include "zorvan/testing/temp_folder.hpp"

namespace {

using namespace std::chrono_literals;
namespace ipc = zorvan::framework::ipc;
namespace fs = std::filesystem;

void write_document(const fs::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    const std::string line =
        "The quick brown fox jumps over the lazy dog, again and again and again.\n";
    std::size_t written = 0;
    while (written + line.size() <= bytes) {
        out << line;
        written += line.size();
    }
    out << std::string(bytes - written, 'x');
}

// The guest logs "Opened file: " and the quoted path once the file has been read in.
bool log_shows_opened(const fs::path& log, const fs::path& document) {
    const std::string text = zorvan::testing::read_file(log);
    const std::string line = "Opened file: \"" + document.string() + "\"";
    return text.find(line) != std::string::npos;
}

bool click(devhost::Host& host, float x, float y) {
    return host.send_input(devhost::pointer_down(x, y, ipc::MouseButton::Left)) &&
           host.send_input(devhost::pointer_up(x, y, ipc::MouseButton::Left)) &&
           host.wait_fresh_frame();
}

void KeyToFrame(benchmark::State& state, std::size_t document_bytes) {
    zorvan::testing::TempFolder temp("scribepad-bench");
    const fs::path docs = temp.path() / "docs";
    fs::create_directories(docs);
    if (document_bytes > 0) write_document(docs / "big.txt", document_bytes);

    devhost::HostOptions options;
    options.guest_argv = {SCRIBEPAD_BINARY};
    options.socket_name = (temp.path() / "host.sock").string();
    options.data_dir = (temp.path() / "data").string();
    // Only the document files log at info: that is how the open is seen.
    options.guest_env = {{"ZORVAN_DOCUMENTS_DIR", docs.string()},
                         {"XDG_RUNTIME_DIR", temp.path().string()},
                         {"HOME", temp.path().string()},
                         {"SPDLOG_LEVEL", "error,scribepad::document_files=info"},
                         {"NO_COLOR", "1"}};
    const fs::path guest_log = temp.path() / "guest.log";
    options.guest_stderr_path = guest_log.string();
    options.timeout = 60s;
    auto host = devhost::Host::create(std::move(options));
    if (!host || !host->start() || !host->wait_fresh_frame()) {
        state.SkipWithError("scribepad did not start");
        return;
    }
    if (document_bytes > 0) {
        // File ▾, Open..., then a double click on the only row.
        bool opened = click(*host, 40, 27) && click(*host, 80, 99) &&
                      host->send_input(devhost::pointer_down(400, 200, ipc::MouseButton::Left)) &&
                      host->send_input(devhost::pointer_up(400, 200, ipc::MouseButton::Left)) &&
                      click(*host, 400, 200);
        if (!opened || !log_shows_opened(guest_log, docs / "big.txt")) {
            state.SkipWithError("the document did not open");
            return;
        }
    }
    if (!click(*host, 400, 300)) {
        state.SkipWithError("no frame after the click");
        return;
    }

    // Alternately type a letter and delete it, so the document keeps its size.
    bool type_letter = true;
    for (auto _ : state) {
        const auto key =
            ipc::KeyCode::of(type_letter ? ipc::KeyCodeName::A : ipc::KeyCodeName::Backspace);
        std::optional<std::string> text;
        if (type_letter) text = "a";
        type_letter = !type_letter;
        if (!host->send_input(devhost::key_down(key, text)) ||
            !host->send_input(devhost::key_up(key)) || !host->wait_fresh_frame()) {
            state.SkipWithError("no frame after the key press");
            return;
        }
    }
    state.SetLabel(document_bytes == 0 ? "mostly the guest's 1 ms idle pause"
                                       : "includes the guest's 1 ms idle pause");
    if (host->close_window()) (void)host->wait_exit();
}

BENCHMARK_CAPTURE(KeyToFrame, empty_document_mostly_1ms_idle_pause, std::size_t{0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK_CAPTURE(KeyToFrame, hundred_kilobyte_document, std::size_t{100} << 10)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK_CAPTURE(KeyToFrame, one_megabyte_document, std::size_t{1} << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

}  // namespace
