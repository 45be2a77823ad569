/*
 * Hands the variable's name and the local default to the shared loopback lookup, which reports
 * through the caller's logger.
 */
#include "tts/speech_endpoint.hpp"

#include "ai/service_endpoint.hpp"
#include "tts/tts_client.hpp"

namespace zorvan::framework::tts {

std::string speech_endpoint_from_environment(spdlog::logger& log) {
    return ai::loopback_endpoint_from_environment("ZORVAN_SPEECH_ENDPOINT", kDefaultTtsEndpoint,
                                                  log);
}

}  // namespace zorvan::framework::tts
