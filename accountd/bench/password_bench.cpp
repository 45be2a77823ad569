// Password verifications per second through LocalAuthProvider, beside raw libargon2
// hashing with the same parameters in the same run, on one thread and on every core.

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "auth/local_auth_provider.hpp"
#include "blocking_pool.hpp"
#include "user_store.hpp"

namespace {

using accountd::Argon2Params;
using accountd::LocalAuthProvider;

// Measures Argon2id at three depths: the bare library call, the provider's verification of a
// stored hash, and a full login with its store lookup. The gaps between them show what each layer
// adds. The hash and the fixture are function statics, built once on first use and then shared by
// all benchmark threads, while each thread of the raw case has its own buffers.
constexpr const char* kPassword = "correct horse battery staple";

const std::string& stored_hash() {
    static const std::string hash = *LocalAuthProvider::hash_password(kPassword, Argon2Params{});
    return hash;
}

// One store with one user, shared by every benchmark thread.
struct Fixture {
    // The blocking pool already exists here, because its member initializer runs before this body.
    // The folder must come first, then the store inside it, then the provider that uses both.
    Fixture() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "accountd-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        store = *accountd::UserStore::open(dir + "/users.db", "bench key");
        (void)store->create_user_with_password("u1", "alice", stored_hash(), "local");
        provider = std::make_shared<LocalAuthProvider>(store, blocking, Argon2Params{});
    }
    ~Fixture() {
        // The fixture gives up its provider and store before the folder is deleted, so it does not
        // hold the database while its files are removed.
        provider.reset();
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::shared_ptr<accountd::UserStore> store;
    std::shared_ptr<accountd::BlockingPool> blocking = std::make_shared<accountd::BlockingPool>(1);
    std::shared_ptr<LocalAuthProvider> provider;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_RawArgon2idHash(benchmark::State& state) {
    const Argon2Params p;
    // A fixed salt is enough, as the hash is only timed and never stored.
    std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::array<std::uint8_t, 32> out{};
    std::string password = kPassword;
    for (auto _ : state) {
        // libargon2 takes the passes before the memory size; both are plain integers, so swapping
        // them would compile and time a different cost.
        int rc =
            argon2id_hash_raw(p.passes, p.memory_kib, p.lanes, password.data(), password.size(),
                              salt.data(), salt.size(), out.data(), out.size());
        if (rc != ARGON2_OK) state.SkipWithError("argon2id_hash_raw failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LocalAuthProviderVerifyPassword(benchmark::State& state) {
    // Fetched before the loop, so creating the hash is not counted as verification time.
    const std::string& hash = stored_hash();
    for (auto _ : state) {
        auto ok = LocalAuthProvider::verify_password(kPassword, hash);
        // Two failures are told apart: an empty result means the check could not be done, a false
        // value means the password did not match. Either one marks the case as failed.
        if (!ok || !*ok) state.SkipWithError("verification failed");
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}

// The whole login check: the credential lookup in the encrypted store, then Argon2id.
void BM_LocalAuthProviderAuthenticate(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto id = f.provider->authenticate_blocking("alice", kPassword);
        if (!id) state.SkipWithError("authentication failed");
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(state.iterations());
}

// hardware_concurrency may return 0 when the count is unknown, and max turns that into 1. It must
// stay above the registrations, which read it during static initialization.
const int kAllCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

// Real time makes the items per second a wall-clock rate, so the run on all cores shows the
// combined throughput of its threads.
BENCHMARK(BM_RawArgon2idHash)
    ->Threads(1)
    ->Threads(kAllCores)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalAuthProviderVerifyPassword)
    ->Threads(1)
    ->Threads(kAllCores)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalAuthProviderAuthenticate)
    ->Threads(1)
    ->Threads(kAllCores)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
