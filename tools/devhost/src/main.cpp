// devhost: starts a guest program under the stand-in host and drives it from a script, a
// window or not at all; prints what the guest sent.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "devhost/command_line.hpp"
#include "devhost/host.hpp"
#include "devhost/png_file.hpp"
#include "devhost/script.hpp"
#include "sdl_window.hpp"
#include "zorvan/common/logging.hpp"

namespace {

using devhost::Host;
using devhost::Millis;

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("devhost::main");
    return log;
}

// Scripts are small; this bounds what a wrong file name can make us read.
constexpr std::size_t kMaxScriptBytes = 16 * 1024 * 1024;

// The frames directory is created private when missing and must be a real directory.
zorvan::Result<void, std::string> prepare_frames_dir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return zorvan::unexpected("cannot create " + dir + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return zorvan::unexpected(dir + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return zorvan::unexpected(dir + " is not a directory");
    return {};
}

bool run_line(devhost::script::Runner& runner, std::string_view line, std::size_t number) {
    auto command = devhost::script::parse_line(line);
    if (!command) {
        logger()->error("script line {}: {}", number, command.error());
        return false;
    }
    if (!command->has_value()) return true;
    if (auto ok = runner.run(**command); !ok) {
        logger()->error("script line {}: {}", number, ok.error());
        return false;
    }
    return true;
}

// A file is checked as a whole before anything runs; standard input runs line by line,
// handling the guest's messages while it waits for the next line.
bool run_script(Host& host, const std::string& source) {
    devhost::script::Runner runner(host, std::cerr);
    if (source != "-") {
        std::ifstream file(source, std::ios::binary);
        if (!file) {
            logger()->error("cannot open script {}: {}", source, std::strerror(errno));
            return false;
        }
        std::ostringstream text;
        text << file.rdbuf();
        std::string all = text.str();
        if (all.size() > kMaxScriptBytes) {
            logger()->error("script {} is larger than {} bytes", source, kMaxScriptBytes);
            return false;
        }
        std::vector<std::string> lines;
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (auto parsed = devhost::script::parse_line(lines[i]); !parsed) {
                logger()->error("script line {}: {}", i + 1, parsed.error());
                return false;
            }
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!run_line(runner, lines[i], i + 1)) return false;
        }
        return true;
    }
    std::string pending;
    std::size_t number = 0;
    char buffer[4096];
    for (;;) {
        if (!host.wait_fd_readable(STDIN_FILENO, std::nullopt)) {
            logger()->error("interrupted");
            return false;
        }
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            logger()->error("reading the script: {}", std::strerror(errno));
            return false;
        }
        if (n == 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        if (pending.size() > kMaxScriptBytes) {
            logger()->error("script line longer than {} bytes", kMaxScriptBytes);
            return false;
        }
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!run_line(runner, line, ++number)) return false;
        }
    }
    return pending.empty() || run_line(runner, pending, ++number);
}

// Until the guest ends by itself or devhost is interrupted.
void run_headless(Host& host) {
    while (!devhost::interrupt_requested()) {
        if (host.wait_exit(Millis(1000))) return;
        if (!host.guest_running()) return;
    }
}

// A guest still running is asked to close its window, then stopped.
void finish_guest(Host& host) {
    if (!host.guest_running()) return;
    if (host.connected()) {
        if (auto ok = host.close_window(); !ok) logger()->warn("{}", ok.error());
        // After a first interrupt the guest still gets its time to close; a second one
        // cuts that short.
        devhost::clear_interrupt();
        auto status = host.wait_exit();
        if (status) return;
        logger()->warn("{}; stopping it", status.error());
    }
    host.kill_guest();
}

}  // namespace

int main(int argc, char** argv) {
    zorvan::log::init("devhost=info");
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto command_line = devhost::parse_command_line(args);
    if (!command_line) {
        fmt::print(stderr, "devhost: {}\nTry devhost --help\n", command_line.error());
        return 2;
    }
    if (command_line->help) {
        fmt::print("{}", devhost::usage());
        return 0;
    }
    if (command_line->window) {
        if (auto ok = devhost::window_mode_available(); !ok) {
            fmt::print(stderr, "devhost: {}\n", ok.error());
            return 2;
        }
    }
    if (command_line->frames_dir) {
        if (auto ok = prepare_frames_dir(*command_line->frames_dir); !ok) {
            fmt::print(stderr, "devhost: {}\n", ok.error());
            return 2;
        }
    }

    // The frame callback writes these; they are declared before the host that holds it,
    // so they outlive it.
    bool ok = true;
    std::uint64_t frame_number = 0;
    devhost::install_interrupt_handlers();
    auto host = Host::create(command_line->host);
    if (!host) {
        fmt::print(stderr, "devhost: {}\n", host.error());
        return 1;
    }

    if (command_line->frames_dir) {
        std::string dir = *command_line->frames_dir;
        std::uint32_t every = command_line->frame_every;
        Host* h = &*host;
        host->set_frame_callback([&, dir, every, h](const devhost::ipc::FramePresented& frame) {
            if (frame_number++ % every != 0) return;
            auto image = h->snapshot();
            if (!image) return;  // the fault is recorded already
            std::string path =
                fmt::format("{}/frame-{}-{:06}.png", dir, frame.epoch, frame.frame_id);
            if (auto written = devhost::write_png_file(path, *image); !written) {
                logger()->error("{}", written.error());
                ok = false;
            }
        });
    }

    if (auto started = host->start(); !started) {
        logger()->error("start-up failed: {}", started.error());
        ok = false;
    } else if (command_line->script) {
        ok = run_script(*host, *command_line->script) && ok;
    } else if (command_line->window) {
        ok = devhost::run_window(*host) && ok;
    } else {
        run_headless(*host);
    }
    finish_guest(*host);

    for (const auto& line : host->record().report_lines()) fmt::print("{}\n", line);
    if (const auto& status = host->exit_status()) {
        fmt::print("Guest ended: {}\n", status->describe());
        if (!status->success()) ok = false;
    }
    for (const auto& fault : host->faults()) {
        fmt::print(stderr, "devhost: guest fault: {}\n", fault);
        ok = false;
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}
