#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#if defined(__SANITIZE_ADDRESS__)
// Each store connection derives its key with 256,000 PBKDF2 rounds, and OpenSSL allocates
// and frees through AddressSanitizer in every round: one derivation cycles the default
// 256 MB quarantine on its own, faulting in fresh pages all the way. A smaller quarantine
// keeps what the tests' own frees are checked against and halves their time. The
// environment's ASAN_OPTIONS still apply on top.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=32";
}
#endif

namespace accountd::testing {

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "accountd-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

StoreOptions test_store_options(Clock clock) {
    StoreOptions options;
    options.pool.checkout_timeout = std::chrono::milliseconds(2000);
    options.pool.retry_delay = std::chrono::milliseconds(50);
    options.clock = std::move(clock);
    return options;
}

std::shared_ptr<UserStore> open_test_store(const TempDir& dir, Clock clock,
                                           const std::string& key) {
    auto store = UserStore::open(dir.file("users.db"), key, test_store_options(std::move(clock)));
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().to_string());
    if (!store) throw std::runtime_error("store did not open");
    return std::move(store).value();
}

void run_awaitable(std::function<boost::asio::awaitable<void>()> body) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::runtime_error("coroutine did not finish");
}

EnvLookup fake_env(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

std::string read_prefix(const std::string& path, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::string out(count, '\0');
    in.read(out.data(), static_cast<std::streamsize>(count));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

}  // namespace accountd::testing
