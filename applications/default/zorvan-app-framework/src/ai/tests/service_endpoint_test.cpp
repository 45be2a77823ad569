/*
 * Runs the AI and speech endpoint readers through one shared table of environment values, so both
 * are held to the same behaviour. For each pairing the variable is set or removed, the reader is
 * called, and both its return value and the captured warnings are checked. Environment variables
 * belong to the whole process, so every pass sets its own state before reading.
 */
#include "ai/service_endpoint.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tts/speech_endpoint.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace zorvan::framework {
namespace {

using zorvan::testing::LogCapture;

// An unset or empty variable gives the default silently; a rejected value gives the default and a
// warning.
struct EndpointCase {
    const char* value;     // nullptr: the variable is unset
    const char* endpoint;  // nullptr: the default
    bool warned;
};

// The same rule for both services: only ws:// on a loopback host is taken.
const EndpointCase kCases[] = {
    {"ws://127.0.0.1:9000/mcp", "ws://127.0.0.1:9000/mcp", false},
    {"ws://localhost:9001/mcp", "ws://localhost:9001/mcp", false},
    {"ws://[::1]:9002/mcp", "ws://[::1]:9002/mcp", false},
    {"ws://127.0.0.1:9003", "ws://127.0.0.1:9003", false},
    {"", nullptr, false},
    {nullptr, nullptr, false},
    {"ws://ai.example.com:8121/mcp", nullptr, true},
    {"ws://10.0.0.5:8121/mcp", nullptr, true},
    {"wss://127.0.0.1:8121/mcp", nullptr, true},
    {"http://127.0.0.1:8121/mcp", nullptr, true},
    {"not a url", nullptr, true},
};

struct Service {
    const char* variable;
    const char* default_endpoint;
    std::string (*read)(spdlog::logger&);
};

const Service kServices[] = {
    {"ZORVAN_AI_ENDPOINT", "ws://127.0.0.1:8121/mcp", &ai::ai_endpoint_from_environment},
    {"ZORVAN_SPEECH_ENDPOINT", "ws://127.0.0.1:8131", &tts::speech_endpoint_from_environment},
};

TEST(ServiceEndpoint, OnlyLocalWebSocketEndpointsAreTaken) {
    const std::string target = "service_endpoint_test";
    auto log = zorvan::log::get(target);
    for (const auto& service : kServices) {
        for (const auto& c : kCases) {
            // A new capture for each row keeps warnings from earlier rows out of the count.
            LogCapture logs{target};
            if (c.value) {
                // The last argument allows overwriting, which is needed because the previous row
                // may have left a value behind.
                setenv(service.variable, c.value, 1);
            } else {
                unsetenv(service.variable);
            }
            // A std::string cannot be built from a null pointer, so the unset case gets its own
            // label.
            const std::string label =
                std::string(service.variable) + "=" + (c.value ? c.value : "(unset)");
            EXPECT_EQ(service.read(*log), c.endpoint ? c.endpoint : service.default_endpoint)
                << label;
            const auto warnings = logs.texts(spdlog::level::warn);
            if (c.warned) {
                // Comparing the whole list demands exactly one warning, with both the variable and
                // the refused value in it. Rows that expect a warning have a non-null value.
                EXPECT_EQ(warnings, (std::vector<std::string>{
                                        std::string("Ignoring ") + service.variable + " \"" +
                                        c.value + "\": not a ws:// endpoint on this machine"}))
                    << label;
            } else {
                EXPECT_TRUE(warnings.empty()) << label;
            }
        }
        // Leaves nothing set for tests that run later in the same process.
        unsetenv(service.variable);
    }
}

}  // namespace
}  // namespace zorvan::framework
