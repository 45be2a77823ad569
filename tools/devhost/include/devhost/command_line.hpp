#pragma once
// devhost [options] -- <guest program> [args...]

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "devhost/host_options.hpp"
#include "zorvan/common/result.hpp"

namespace devhost {

using zorvan::Result;
using zorvan::unexpected;

struct CommandLine {
    HostOptions host;
    std::optional<std::string> script;      // a file, or "-" for standard input
    std::optional<std::string> frames_dir;  // write presented frames here
    std::uint32_t frame_every = 1;          // every Nth frame
    bool window = false;                    // SDL window mode
    bool help = false;
};

Result<CommandLine, std::string> parse_command_line(std::span<const std::string_view> args);

std::string usage();

}  // namespace devhost
