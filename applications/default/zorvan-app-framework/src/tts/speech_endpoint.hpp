#pragma once
// The speech service's endpoint a guest uses: ZORVAN_SPEECH_ENDPOINT when it is a
// ws:// endpoint on this machine, else the local default.

#include <string>

namespace spdlog {
class logger;
}

namespace zorvan::framework::tts {

// ZORVAN_SPEECH_ENDPOINT, else ws://127.0.0.1:8131; a refused value is a warning on `log`.
std::string speech_endpoint_from_environment(spdlog::logger& log);

}  // namespace zorvan::framework::tts
