#pragma once
// The checkers guest: the window, the rules engine and the AI opponent, driven by the
// framework's frame loop.

#include <string>

#include "zorvan/common/result.hpp"

namespace jumpboard {

// Start-up, the frame loop and the exit; the error that ended it, if any.
zorvan::Result<void, std::string> run_checkers_app();

}  // namespace jumpboard
