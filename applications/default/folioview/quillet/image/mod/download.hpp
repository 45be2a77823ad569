#pragma once
// One HTTP(S) GET of an image through libcurl, bounded in time and size.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvan/common/result.hpp"

namespace folioview::quillet::image {

struct DownloadOptions {
    std::string user_agent = "quillet 0.1.0";
    std::chrono::milliseconds connect_timeout{30000};
    // The whole request, redirects and body included; a server that stalls mid-body is
    // given up on after it.
    std::chrono::milliseconds total_timeout{60000};
    // A body larger than this (after gzip is undone) is a failed download.
    std::size_t max_body_bytes = 20u * 1024u * 1024u;
    long max_redirects = 5;
    // When set, the authorities (PEM) trusted instead of the system's: for TLS on loopback.
    std::optional<std::string> ca_pem;
};

// The body of url, which must be an http:// or https:// URL; redirects may lead only to
// those schemes as well. The error says why it failed. A set cancel flag aborts the
// transfer.
zorvan::Result<std::vector<std::uint8_t>, std::string> download(
    const std::string& url, const DownloadOptions& options,
    const std::atomic<bool>* cancel = nullptr);

}  // namespace folioview::quillet::image
