/*
 * Saves and removes an integration's settings, keeping secrets out of its configuration file.
 * Plain values go into the file; a secret is posted as JSON to a credential proxy on a loopback
 * address, and the file gets a marker in its place. The two tasks report through a `ConfigResult`
 * instead of touching shared state, and a locked queue carries such results between threads.
 * Saving stops at the first failure, while disconnecting tries each credential and removes the
 * file only when none failed.
 */
#include "discovery/proxy.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "discovery/files.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"

namespace plugbay {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("plugbay::discovery");
    return log;
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The function-local static runs libcurl's global setup once, even when several tasks arrive
// together.
void curl_once() { static CurlGlobal global; }

// Separates three outcomes: no reply at all, a reply whose body broke off or grew too large, and a
// complete reply. An HTTP error status such as 500 still counts as complete, because libcurl does
// not treat it as a failure here.
struct Exchange {
    bool transport_ok = false;   // a status line and headers arrived
    long status = 0;
    std::string body;
    bool body_ok = false;
    std::string error;           // the client's text when something failed
};

// Lives on the stack of `post_json` for one transfer. `over` tells a stop at the limit from other
// write errors.
struct ReplySink {
    std::string* body;
    std::size_t limit;
    bool over = false;
};

// libcurl may call this many times per reply. With a limit of 10 and 8 bytes held, a chunk of 2 is
// taken and a chunk of 3 stops the transfer; the 8 bytes stay in the body.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<ReplySink*>(user);
    std::size_t n = size * count;
    if (sink->body->size() + n > sink->limit) {
        sink->over = true;
        return 0;  // aborts the transfer
    }
    sink->body->append(data, n);
    return n;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Sets the options that hold for the life of the handle; `post_json` sets those of a single
// request. `error` is written only when nothing is returned.
std::optional<CurlHandle> make_client(const ProxySettings& settings, std::string& error) {
    curl_once();
    CurlHandle handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) {
        error = "could not create a transfer handle";
        return std::nullopt;
    }
    CURL* c = handle.get();
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    // A redirect comes back as an ordinary reply, so a secret is not sent on to another address.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Overrides proxy settings from the environment, such as `http_proxy`, so the request goes
    // straight to the loopback host.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for timeouts, which does not suit a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // `curl_easy_setopt` is variadic and reads a `long` here, so the cast is needed. Zero would
    // mean no total time limit.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
    return handle;
}

// Sends one request on a handle that the caller owns and may use again. Failures are reported in
// the result.
Exchange post_json(CURL* c, const ProxySettings& settings, const std::string& path,
                   const std::string& body) {
    Exchange out;
    std::string url = settings.base_url + path;
    char error_buffer[CURL_ERROR_SIZE] = {};
    ReplySink sink{&out.body, settings.max_reply_bytes};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // Nothing but the content type of our own: no Accept, no Expect.
    headers = curl_slist_append(headers, "Accept:");
    // A name with nothing after the colon removes the header libcurl would add. Without this, a
    // large body could first wait for a "100 Continue" reply.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so `body` must stay alive and unchanged until the transfer
    // ends. The explicit size spares it from looking for a terminating NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    // The status stays 0 when no response arrived. A reply cut off at the size limit has a status
    // but a failed `rc`, so it is reported as a bad response and not as an unreachable proxy.
    out.transport_ok = out.status != 0;
    out.body_ok = rc == CURLE_OK;
    if (rc != CURLE_OK) {
        // Checked first, because libcurl's own text would speak only of a write error.
        if (sink.over) {
            out.error = "reply larger than " + std::to_string(settings.max_reply_bytes) + " bytes";
        } else {
            // The buffer can stay empty on some failures; the general text for the code then
            // stands in.
            out.error = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
        }
    }
    // The list and the buffer end with this call while the handle lives on, so it must not keep
    // pointers to them.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    return out;
}

struct Failure {
    std::string text;
};

// Returns nothing on success and a message on failure. The field must have a `credential_id`,
// which is read without a check. Success is judged by the body, not the status: only a JSON object
// with `ok` set to the boolean true counts, so `"ok": "true"` is a failure.
std::optional<std::string> send_to_proxy(const TaskContext& context, const McpConfigField& field,
                                         const std::string& value) {
    std::string error;
    auto client = make_client(context.proxy, error);
    if (!client) return "Failed to build HTTP client: " + error;
    nlohmann::json body{{"credential_id", *field.credential_id}, {"value", value}};
    auto reply = post_json(client->get(), context.proxy, "/credentials/store", body.dump());
    if (!reply.transport_ok) return "Credential proxy unreachable: " + reply.error;
    if (!reply.body_ok) return "Bad response from proxy: " + reply.error;
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(reply.body);
    } catch (const nlohmann::json::exception& e) {
        return std::string("Bad response from proxy: ") + e.what();
    }
    if (parsed.is_object() && parsed.contains("ok") && parsed["ok"].is_boolean() &&
        parsed["ok"].get<bool>()) {
        return std::nullopt;
    }
    std::string reason = "unknown error";
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
        reason = parsed["error"].get<std::string>();
    }
    return "Failed to store credential: " + reason;
}

// The secret leaves only once the file has been read and its new text written beside it,
// so that a save that fails on the file has stored nothing.
std::optional<Failure> store_secret(const TaskContext& context, const McpConfigField& field,
                                    const std::string& value, const std::string& file) {
    // Only the marker is passed on as the file's text; the secret itself goes to the proxy through
    // the callback.
    auto written = write_config_file(context.user_folder, file, field, kConfiguredMarker,
                                     [&] { return send_to_proxy(context, field, value); });
    if (!written) return Failure{written.error()};
    return std::nullopt;
}

ConfigResult failed(const std::string& id, const std::string& text) {
    return ConfigResult{id, "Error: " + text, false};
}

}  // namespace

void ResultQueue::push(ConfigResult result) {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
}

// Returns at once when the queue is empty instead of waiting. Results come out in the order they
// were pushed.
std::optional<ConfigResult> ResultQueue::pop() {
    std::lock_guard lock(mutex_);
    if (results_.empty()) return std::nullopt;
    auto result = std::move(results_.front());
    results_.pop_front();
    return result;
}

std::size_t ResultQueue::size() const {
    std::lock_guard lock(mutex_);
    return results_.size();
}

std::optional<std::string> loopback_http_base(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    if (rest.ends_with('/')) rest.remove_suffix(1);
    std::string_view host;
    std::string_view port;
    // Handled apart, since the colons inside the address would be taken for the start of the port.
    if (rest.starts_with("[::1]")) {
        host = "[::1]";
        rest.remove_prefix(5);
    } else {
        auto colon = rest.find(':');
        host = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
        // Four decimal parts, the first 127.
        int parts = 0;
        std::size_t i = 0;
        bool ok = host.starts_with("127.");
        // The bound includes the end of the host so that a closing dot is seen as an empty part.
        // `127.0.0.1.` is refused that way; with `<` the loop would stop after four good parts and
        // accept it.
        while (ok && i <= host.size()) {
            std::size_t j = host.find('.', i);
            if (j == std::string_view::npos) j = host.size();
            auto part = host.substr(i, j - i);
            // The order matters: the length and digit checks come first, so `std::stoi` cannot
            // throw.
            ok = !part.empty() && part.size() <= 3 &&
                 part.find_first_not_of("0123456789") == std::string_view::npos &&
                 std::stoi(std::string(part)) <= 255;
            ++parts;
            i = j + 1;
        }
        if (!ok || parts != 4) return std::nullopt;
    }
    if (!rest.empty()) {
        if (!rest.starts_with(':')) return std::nullopt;
        port = rest.substr(1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(port)) > 65535) {
            return std::nullopt;
        }
    }
    std::string out = "http://" + std::string(host);
    if (!port.empty()) out += ":" + std::string(port);
    return out;
}

// An unset variable gives the default silently; a refused value gives it with a warning that names
// the variable but not the value.
std::string proxy_base_from_environment() {
    const char* value = std::getenv(kProxyUrlVariable);
    if (value == nullptr) return std::string(kDefaultProxyUrl);
    if (auto base = loopback_http_base(value)) return *base;
    logger()->warn("Ignoring {}: only plain http on a loopback address is used", kProxyUrlVariable);
    return std::string(kDefaultProxyUrl);
}

// Matches the two values to the first two fields by position; further fields are left alone.
// Fields are saved one after another, so a failure on the second leaves the first saved.
ConfigResult save_config_task(const TaskContext& context, const std::string& id,
                              const std::string& value_1, const std::string& value_2) {
    auto section = context.sections->find(id);
    if (!section) return failed(id, "Unknown integration: " + id);
    const std::string* values[] = {&value_1, &value_2};
    for (std::size_t i = 0; i < section->fields.size() && i < 2; ++i) {
        const auto& field = section->fields[i];
        const std::string& value = *values[i];
        if (!field.credential_id) {
            // An empty plain value leaves the file as it is.
            if (value.empty()) continue;
            if (auto written = write_config_file(context.user_folder, section->file, field, value);
                !written) {
                return failed(id, written.error());
            }
        } else if (value.empty()) {
            // For a credential field, an empty value is written to the file and no request goes to
            // the proxy.
            if (auto written = write_config_file(context.user_folder, section->file, field, "");
                !written) {
                return failed(id, written.error());
            }
        } else if (value == kConfiguredMarker) {
            // The marker stands for a secret already stored. Sending it on would replace that
            // secret with the marker's own text.
            continue;
        } else if (auto failure = store_secret(context, field, value, section->file)) {
            return failed(id, failure->text);
        }
    }
    return ConfigResult{id, "Configuration saved.", true};
}

ConfigResult disconnect_task(const TaskContext& context, const std::string& id) {
    auto section = context.sections->find(id);
    if (!section) return failed(id, "Unknown integration: " + id);
    std::optional<std::string> first_failure;
    std::string error;
    // One client serves all deletions. Its failure is looked at only inside the loop, so an
    // integration without credentials can still have its file removed.
    auto client = make_client(context.proxy, error);
    for (const auto& field : section->fields) {
        if (!field.credential_id) continue;
        const std::string& credential = *field.credential_id;
        std::string reason;
        if (!client) {
            reason = "Failed to build HTTP client: " + error;
        } else {
            nlohmann::json body{{"credential_id", credential}};
            auto reply = post_json(client->get(), context.proxy, "/credentials/delete", body.dump());
            // Only the status counts here, so a 204 without a body is a success and a 404 is a
            // failure.
            if (reply.transport_ok && reply.status >= 200 && reply.status <= 299) {
                logger()->info("Deleted credential '{}'", zorvan::log_escaped(credential));
                continue;
            }
            reason = reply.transport_ok ? "HTTP " + std::to_string(reply.status) + " " +
                                              std::string(reason_phrase(reply.status))
                                        : reply.error;
        }
        logger()->warn("Failed to delete credential '{}': {}", zorvan::log_escaped(credential),
                       zorvan::log_escaped(reason));
        // Each failure is logged, but only the first is returned.
        if (!first_failure) first_failure = "Failed to delete credential '" + credential + "': " + reason;
    }
    // The file stays while a credential is left at the proxy, so that a retry finds it.
    if (first_failure) return failed(id, *first_failure);
    if (context.user_folder) {
        auto path = *context.user_folder / section->file;
        std::error_code ec;
        // `symlink_status` looks at the link itself, so a link to a missing target is removed too.
        // A file that vanishes between the two calls makes `remove` return false without an error,
        // which is no failure.
        if (fs::exists(fs::symlink_status(path, ec)) && !fs::remove(path, ec) && ec) {
            return failed(id, "Failed to remove config: " + ec.message());
        }
        // Catches errors from the status query, such as a denied folder. A file that was not there
        // counts as removed.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return failed(id, "Failed to remove config: " + ec.message());
        }
    }
    return ConfigResult{id, "Disconnected.", true};
}

TaskThreads::~TaskThreads() { join_all(); }

// Takes the list under the lock but joins outside it, so a thread that needs the mutex to finish
// cannot block the join. Threads added in the meantime are not waited for.
void TaskThreads::join_all() {
    std::vector<Task> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        if (t.thread.joinable()) t.thread.join();
    }
}

// Takes no lock itself, unlike its neighbours, so the caller must hold the mutex. Running threads
// are skipped, which keeps the call from waiting for their work.
void TaskThreads::join_finished() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

// Includes threads that have finished but were not joined yet.
std::size_t TaskThreads::unjoined() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

// Gives the text after the number in messages such as "HTTP 404 Not Found". It depends on the
// number alone, not on the phrase the server sent.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 418: return "I'm a teapot";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "<unknown status code>";
    }
}

}  // namespace plugbay
