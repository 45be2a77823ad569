#pragma once

#include "zorvan/common/unique_fd.hpp"

namespace zorvan::framework::ipc {

using zorvan::UniqueFd;

}  // namespace zorvan::framework::ipc
