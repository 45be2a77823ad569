/*
 * Fetches a URL into memory with a fresh libcurl handle per call, accepting a body only up to a
 * byte limit. The download function initialises libcurl once, rejects any scheme but http and
 * https, sets the options and then blocks in the transfer. While it runs, libcurl hands a shared
 * Transfer record to two callbacks: on_body collects and bounds the bytes, on_progress watches the
 * cancel flag. Either can abort the transfer, and the record then tells an oversized body from
 * other failures.
 */
#include "quillet/image/mod/download.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace folioview::quillet::image {

namespace {

struct EasyCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Strings returned by curl_url_get have to go back through curl_free, not delete.
struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

// The state of one transfer, reached by both callbacks through their user pointer. body never
// grows beyond limit, sized marks that the one attempt to reserve memory was made, and a null
// cancel means the transfer cannot be cancelled.
struct Transfer {
    CURL* curl = nullptr;
    std::vector<std::uint8_t> body;
    std::size_t limit = 0;
    bool over_limit = false;
    bool sized = false;
    const std::atomic<bool>* cancel = nullptr;
};

// Called once per chunk, after libcurl has undone any gzip encoding. Returning fewer bytes than
// were offered makes libcurl abort.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!transfer->sized) {
        // The declared length sizes the buffer once, never beyond the limit.
        transfer->sized = true;
        curl_off_t length = -1;
        // The length is only a hint: it is that of the encoded body, so a compressed one may still
        // make the vector grow. It is -1 when the server declares none.
        if (curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                CURLE_OK &&
            length > 0) {
            transfer->body.reserve(
                std::min(static_cast<std::size_t>(length), transfer->limit));
        }
    }
    // Compared by subtraction so that no sum can overflow; body.size() never exceeds limit, so the
    // difference cannot wrap. With a limit of 100 and 90 bytes held, a chunk of 10 still fits and
    // one of 11 aborts.
    if (n > transfer->limit - transfer->body.size()) {
        transfer->over_limit = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    transfer->body.insert(transfer->body.end(), data, data + n);
    return n;
}

// Nonzero makes libcurl abort. It is also called while no data arrives, so a stalled transfer can
// be cancelled too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<const Transfer*>(user);
    return transfer->cancel != nullptr && transfer->cancel->load() ? 1 : 0;
}

// curl_global_init is not thread-safe before 7.84; the first download does it once.
void global_init() {
    static std::once_flag once;
    // Threads arriving during the first call wait for it to finish, so none of them goes on to use
    // libcurl before it is initialised.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only http:// and https:// URLs are fetched. libcurl would otherwise guess a scheme for a
// bare name ("img/a.png" becomes http://img/a.png) and send the request to whatever host
// that name resolves to.
zorvan::Result<void, std::string> check_scheme(const std::string& url) {
    std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
    if (!parsed) return zorvan::unexpected(std::string("out of memory"));
    // With flags of 0 libcurl does not guess a scheme, so a bare name such as img/a.png is already
    // refused here.
    if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
        code != CURLUE_OK) {
        return zorvan::unexpected(fmt::format("invalid URL: {}", curl_url_strerror(code)));
    }
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK || raw == nullptr) {
        return zorvan::unexpected(std::string("URL without a scheme"));
    }
    std::unique_ptr<char, CurlFree> scheme(raw);
    // A view into the string owned by scheme, so it must not outlive it.
    const std::string_view name(scheme.get());
    if (name != "http" && name != "https") {
        return zorvan::unexpected(fmt::format("unsupported scheme {}", name));
    }
    return {};
}

}  // namespace

zorvan::Result<std::vector<std::uint8_t>, std::string> download(
    const std::string& url, const DownloadOptions& options, const std::atomic<bool>* cancel) {
    // Has to precede check_scheme, which already uses libcurl.
    global_init();
    if (auto checked = check_scheme(url); !checked) {
        return zorvan::unexpected(std::move(checked).error());
    }
    std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
    if (!curl) return zorvan::unexpected(std::string("cannot create an HTTP client"));
    CURL* h = curl.get();
    Transfer transfer;
    transfer.curl = h;
    transfer.limit = options.max_body_bytes;
    transfer.cancel = cancel;
    char error[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    // Keeps libcurl from using signals for timeouts, which would be unsuited to a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // check_scheme sees only the first URL, so redirect targets need this limit of their own.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Turns a status of 400 or above into a failure; otherwise the server's error page would be
    // returned as if it were the image.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    // A declared length over the limit fails before the body is read; a body without
    // one, or one that grows when gzip is undone, is cut off by on_body.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // Progress calls are off by default, and without this on_progress would never run and cancel
    // would have no effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_blob ca{};
    if (options.ca_pem) {
        ca.data = const_cast<char*>(options.ca_pem->data());
        ca.len = options.ca_pem->size();
        // The PEM text is used in place, which works because options stays alive for the whole
        // call.
        ca.flags = CURL_BLOB_NOCOPY;
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    }

    const CURLcode code = curl_easy_perform(h);
    // Tested before code: the abort from on_body would otherwise be reported as a mere write
    // error.
    if (transfer.over_limit) {
        return zorvan::unexpected(
            fmt::format("the body exceeds {} bytes", options.max_body_bytes));
    }
    // libcurl may leave the error buffer empty, and the general text for the code is used then.
    if (code != CURLE_OK) {
        return zorvan::unexpected(
            fmt::format("{}", error[0] != '\0' ? error : curl_easy_strerror(code)));
    }
    // A member is not moved implicitly on return, so without std::move the whole body would be
    // copied.
    return std::move(transfer.body);
}

}  // namespace folioview::quillet::image
