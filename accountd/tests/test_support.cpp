/*
 * Test helpers that open stores in throwaway directories, drive coroutines to their end, decode a
 * keyed database file without SQLite, and put a limit on how far SQLite may grow its files. The
 * page helpers share one numbering, from 1, so a number found by table_leaf_pages can be handed to
 * damage_page. The limit works through a wrapper file system: LimitedRoom registers it, room_open
 * places a wrapper before the real file, and room_write asks take_room before a file may grow. Its
 * counters are process-wide, so all databases opened through that file system draw on the same
 * room.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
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
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer; path_
    // is copied only after that.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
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
    // ASSERT_ macros can't be used in a function that returns a value, so the failure is recorded
    // above and the throw ends the test.
    if (!store) throw std::runtime_error("store did not open");
    return std::move(store).value();
}

void run_awaitable(std::function<boost::asio::awaitable<void>()> body) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    bool done = false;
    // body is a by-value parameter that outlives io.run(), which matters because a coroutine
    // lambda's captures live in the closure and not in the coroutine frame.
    boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    // run() also returns when the context has no work left, for example while the coroutine waits
    // on something that isn't tied to this context.
    if (!done) throw std::runtime_error("coroutine did not finish");
}

EnvLookup fake_env(std::map<std::string, std::string> values) {
    // The lookup owns its map. A name that is absent gives nullopt, while one mapped to empty text
    // gives an empty string.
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
    // A file shorter than count, or one that can't be opened, leaves zero filling behind; gcount()
    // cuts the result to what was really read.
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

namespace {

// SQLCipher 4's defaults: 4096-byte pages, each ending in its IV and HMAC; the file begins
// with the salt in place of SQLite's header text; the key comes from the passphrase by
// PBKDF2-HMAC-SHA512.
constexpr std::size_t kPageSize = 4096;
// 80 bytes, which leaves 4016 encrypted bytes in a page.
constexpr std::size_t kReserve = 16 + 64;
constexpr std::size_t kSaltSize = 16;
constexpr int kKdfIterations = 256000;

std::size_t big_endian_16(const unsigned char* at) {
    return static_cast<std::size_t>(at[0]) << 8 | at[1];
}

// Seven bits per byte, highest first, and a set top bit means more follow; a ninth byte gives all
// its eight bits. 0x81 0x00 reads as 128. The pointer moves past the number, so successive calls
// walk through a cell.
std::uint64_t read_varint(const unsigned char*& at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        const unsigned char byte = *at++;
        value = (value << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) return value;
    }
    return (value << 8) | *at++;
}

// The length of a record's value of this serial type.
std::size_t value_length(std::uint64_t type) {
    // Types below 10 have fixed lengths. From 12 on, even types are blobs and odd ones text: type
    // 23 is (23 - 12) / 2 = 5 bytes of text.
    static constexpr std::size_t kIntegers[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    if (type < 10) return kIntegers[type];
    return static_cast<std::size_t>((type - 12) / 2);
}

}  // namespace

std::vector<TablePage> table_leaf_pages(const std::string& path, const std::string& passphrase) {
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    std::vector<TablePage> pages;
    unsigned char key[32];
    if (file.size() < kPageSize ||
        PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), bytes, kSaltSize,
                          kKdfIterations, EVP_sha512(), sizeof key, key) != 1) {
        ADD_FAILURE() << "cannot read the pages of " << path;
        return pages;
    }
    std::vector<unsigned char> plain(kPageSize);
    // Page 1 holds the salt and the schema, so the walk starts at 2; a partial page at the end is
    // left out. A file of 12288 bytes gives pages 2 and 3.
    for (std::size_t number = 2; number * kPageSize <= file.size(); ++number) {
        const unsigned char* page = bytes + (number - 1) * kPageSize;
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(),
                                                                               EVP_CIPHER_CTX_free);
        int out = 0;
        int last = 0;
        // 4016 bytes are 251 whole AES blocks, so padding is switched off. The IV lies right
        // behind them, at the start of the reserve.
        const int size = static_cast<int>(kPageSize - kReserve);
        if (!cipher ||
            EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_cbc(), nullptr, key,
                               page + kPageSize - kReserve) != 1 ||
            EVP_CIPHER_CTX_set_padding(cipher.get(), 0) != 1 ||
            EVP_DecryptUpdate(cipher.get(), plain.data(), &out, page, size) != 1 ||
            EVP_DecryptFinal_ex(cipher.get(), plain.data() + out, &last) != 1) {
            ADD_FAILURE() << "page " << number << " does not decrypt";
            continue;
        }
        constexpr unsigned char kTableLeaf = 0x0D;
        if (plain[0] != kTableLeaf) continue;
        TablePage found{static_cast<std::uint32_t>(number), {}};
        // A leaf's header is 8 bytes with the cell count at offset 3. Two-byte cell offsets follow
        // in row order, wherever the cells themselves lie in the page.
        const std::size_t cells = big_endian_16(plain.data() + 3);
        for (std::size_t i = 0; i < cells; ++i) {
            const unsigned char* cell = plain.data() + big_endian_16(plain.data() + 8 + 2 * i);
            (void)read_varint(cell);  // the payload's size
            (void)read_varint(cell);  // the row id
            // header_size counts its own bytes too, so values start at header + header_size. With
            // header bytes 03 17 0F the first value has 5 bytes and the second has 1, found at
            // header + 8.
            const unsigned char* header = cell;
            const std::uint64_t header_size = read_varint(cell);
            const std::uint64_t first = read_varint(cell);
            const std::uint64_t second = read_varint(cell);
            const unsigned char* value = header + header_size + value_length(first);
            found.second_column.emplace_back(reinterpret_cast<const char*>(value),
                                             value_length(second));
        }
        pages.push_back(std::move(found));
    }
    OPENSSL_cleanse(key, sizeof key);
    return pages;
}

void damage_page(const std::string& path, std::uint32_t number) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    const auto at = static_cast<std::streamoff>((number - 1) * kPageSize + 256);
    char bytes[16];
    file.seekg(at);
    file.read(bytes, sizeof bytes);
    for (char& byte : bytes) byte = static_cast<char>(~byte);
    // A file stream needs a seek between reading and writing, and the read has moved the position
    // on by 16.
    file.seekp(at);
    file.write(bytes, sizeof bytes);
    EXPECT_TRUE(file.good()) << "page " << number << " of " << path << " stayed as it was";
}

namespace {

std::atomic<std::int64_t> room_left{-1};  // -1: no limit
// Never reset, so a test measures growth as the difference between two readings.
std::atomic<std::int64_t> room_taken{0};
sqlite3_vfs* room_base = nullptr;

// Takes the room a write needs, if there is that much.
bool take_room(std::int64_t bytes) {
    // A failed exchange reloads left, so the check runs again on the fresh value. With 100 bytes
    // left, two writers asking for 60 can't both succeed: the second sees 40 and is refused.
    std::int64_t left = room_left.load();
    do {
        if (left >= 0 && left < bytes) return false;
    } while (left >= 0 && !room_left.compare_exchange_weak(left, left - bytes));
    room_taken += bytes;
    return true;
}

// A file of the base file system, followed in memory by that file system's own record.
struct RoomFile {
    // Must stay the first member, because SQLite passes a sqlite3_file pointer that real_of casts
    // back to RoomFile.
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* file) {
    return reinterpret_cast<RoomFile*>(file)->real;
}

int room_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = real_of(file);
    sqlite3_int64 size = 0;
    if (int rc = real->pMethods->xFileSize(real, &size); rc != SQLITE_OK) return rc;
    // Only bytes past the present end count. In a file of 8192 bytes, writing 4096 at offset 8192
    // takes 4096, while rewriting at 4096 takes nothing and works even with no room left.
    const sqlite3_int64 growth = offset + amount - size;
    if (growth > 0 && !take_room(growth)) return SQLITE_FULL;
    return real->pMethods->xWrite(real, data, amount, offset);
}

// The entries are positional and must keep the order of sqlite3_io_methods. Version 3 promises the
// shared-memory and fetch calls, so the base file has to offer them too.
const sqlite3_io_methods room_methods = {
    3,
    [](sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); },
    [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
        return real_of(f)->pMethods->xRead(real_of(f), data, amount, offset);
    },
    room_write,
    [](sqlite3_file* f, sqlite3_int64 size) {
        return real_of(f)->pMethods->xTruncate(real_of(f), size);
    },
    [](sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* size) {
        return real_of(f)->pMethods->xFileSize(real_of(f), size);
    },
    [](sqlite3_file* f, int lock) { return real_of(f)->pMethods->xLock(real_of(f), lock); },
    [](sqlite3_file* f, int lock) { return real_of(f)->pMethods->xUnlock(real_of(f), lock); },
    [](sqlite3_file* f, int* out) {
        return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
    },
    [](sqlite3_file* f, int op, void* arg) {
        return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
    },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); },
    [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
    },
    [](sqlite3_file* f, int offset, int n, int flags) {
        return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
    },
    [](sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); },
    [](sqlite3_file* f, int remove) { return real_of(f)->pMethods->xShmUnmap(real_of(f), remove); },
    [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
        return real_of(f)->pMethods->xFetch(real_of(f), offset, amount, out);
    },
    [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
        return real_of(f)->pMethods->xUnfetch(real_of(f), offset, page);
    },
};

int room_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    auto* room = reinterpret_cast<RoomFile*>(file);
    // SQLite allocates szOsFile bytes for each file; register_room enlarges that so the real file
    // fits directly behind the wrapper.
    room->real = reinterpret_cast<sqlite3_file*>(room + 1);
    const int rc = room_base->xOpen(room_base, name, room->real, flags, out);
    // SQLite calls xClose after a failed open only when pMethods is set, so the wrapper mirrors
    // what the real file did.
    room->base.pMethods = room->real->pMethods != nullptr ? &room_methods : nullptr;
    return rc;
}

void register_room() {
    static std::once_flag once;
    std::call_once(once, [] {
        room_base = sqlite3_vfs_find(nullptr);
        // Copying the base keeps its other calls, such as delete and access. The copy is static
        // because SQLite holds on to the pointer after registration.
        static sqlite3_vfs room = *room_base;
        room.zName = LimitedRoom::kVfs;
        room.szOsFile = static_cast<int>(sizeof(RoomFile)) + room_base->szOsFile;
        room.xOpen = room_open;
        room.pNext = nullptr;
        EXPECT_EQ(sqlite3_vfs_register(&room, 0), SQLITE_OK);
    });
}

}  // namespace

LimitedRoom::LimitedRoom() {
    register_room();
    unlimit();
}

LimitedRoom::~LimitedRoom() {
    unlimit();
}

void LimitedRoom::limit(std::int64_t bytes) {
    // Replaces whatever room was left. Zero refuses any growth, and a negative number acts as no
    // limit.
    room_left = bytes;
}

void LimitedRoom::unlimit() {
    room_left = -1;
}

std::int64_t LimitedRoom::taken() const {
    return room_taken.load();
}

}  // namespace accountd::testing
