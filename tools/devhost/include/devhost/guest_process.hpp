#pragma once
// The guest program as a child process: the common library's child process under the
// names the host has always used.

#include "zorvan/common/child_process.hpp"
#include "zorvan/common/result.hpp"

namespace devhost {

using zorvan::Result;
using zorvan::unexpected;

using ExitStatus = zorvan::ExitStatus;
using GuestLaunch = zorvan::ChildLaunch;
using GuestProcess = zorvan::ChildProcess;
using zorvan::wait_readable;

}  // namespace devhost
