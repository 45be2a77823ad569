// What one notification costs the client, and the delay from a dropped connection to
// restored subscriptions.
//
// The throughput figures come from a minimal bus peer that answers the subscribe and
// then writes pre-encoded notification frames straight onto the socket in one write,
// so that the bus is never the bound. BM_NotificationsToABareReader reads the same
// frames with a bare Beast WebSocket reader: with parse 0 it only counts them, the floor
// of the socket and the framing; with parse 1 it also parses each frame once, the
// yardstick of the client's target (at least half its rate).
// BM_NotificationsToAClientSocketReader counts them with the net library's client
// socket, which the event bus client reads with; the gap from there to
// BM_NotificationsToOneSubscriber is the client's own cost (parsing, routing,
// the event channel and the handler call).
//
// The restore delay uses the fake bus and the real clock; the health period is 1 s,
// so the delay is bounded by that period, the pool's fixed 5 s poll and one reconnect.

#include <benchmark/benchmark.h>

#include "zorvan/net/asio.hpp"

#include <openssl/evp.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "zorvan/common/logging.hpp"
#include "zorvan/event_bus_client/client.hpp"
#include "zorvan/net/client_socket.hpp"
#include "zorvan/net/runtime.hpp"
#include "zorvan/testing/fake_event_bus.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
namespace ebc = zorvan::event_bus_client;
using nlohmann::json;
using zorvan::testing::FakeEventBus;

constexpr std::size_t kBatch = 2000;
const std::string kServerId = "bench-sub";

class CountingHandler final : public ebc::EventHandler {
  public:
    explicit CountingHandler(std::atomic<std::size_t>& count) : count_(count) {}
    asio::awaitable<zorvan::Result<void, ebc::EventBusError>> handle(ebc::Event) override {
        count_.fetch_add(1, std::memory_order_relaxed);
        co_return zorvan::Result<void, ebc::EventBusError>{};
    }

  private:
    std::atomic<std::size_t>& count_;
};

// Routine lines (one INFO per notification) would measure the terminal, not the client.
void quiet_logs() {
    for (const char* name :
         {"event_bus_client::client", "event_bus_client::connection", "event_bus_client::pool",
          "event_bus_client::retry", "event_bus_client::events", "fake_event_bus"}) {
        zorvan::log::get(name)->set_level(spdlog::level::err);
    }
}

ebc::EventBusConfig config(const std::string& url) {
    ebc::EventBusConfig c;
    c.service_id = "bench";
    c.event_bus_url = url;
    c.capability_token = "cap";
    c.retry_base_delay = 1s;
    c.max_retry_attempts = 5;
    c.min_backoff = 1s;
    c.max_backoff = 60s;
    c.auto_reconnect = true;
    c.unlimited_retries = true;
    c.auto_resubscribe = true;
    c.max_subscriptions = 100;
    c.subscription_queue_size = 1000;
    c.max_connections = 5;
    c.connection_timeout = 5s;
    c.health_check_interval = 1s;
    c.idle_timeout = 600s;
    return c;
}

// Runs a task on the runtime and waits for its result.
template <typename T>
T wait(zorvan::net::Runtime& runtime, asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(
        runtime.io_context(),
        [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
            p->set_value(co_await std::move(t));
        }(std::move(task), promise),
        asio::detached);
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("task hung");
    return future.get();
}

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// One final text frame from a server: servers do not mask, so it is a header and the text.
std::string server_frame(const std::string& text) {
    std::string frame(1, '\x81');
    if (text.size() < 126) {
        frame += static_cast<char>(text.size());
    } else if (text.size() <= 0xFFFF) {
        frame += static_cast<char>(126);
        frame += static_cast<char>((text.size() >> 8) & 0xFF);
        frame += static_cast<char>(text.size() & 0xFF);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += static_cast<char>((static_cast<std::uint64_t>(text.size()) >> shift) & 0xFF);
        }
    }
    frame += text;
    return frame;
}

// kBatch notification frames for one subscription, encoded once, each with the text as
// the fake bus would send it.
std::string encoded_batch() {
    const auto event = FakeEventBus::make_event("bench", "bench-source", {{"n", 1}});
    const std::string frame =
        server_frame(json{{"jsonrpc", "2.0"},
                          {"method", "events/event_notification"},
                          {"params", {{"event", event}, {"subscription_id", kServerId}}}}
                         .dump());
    std::string batch;
    batch.reserve(frame.size() * kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) batch += frame;
    return batch;
}

// The server's half of the opening handshake, by hand: the bus peer below is a bare
// socket so that it can write a whole batch of frames at once.

// At least count bytes in pending, read from the socket as needed.
void fill(tcp::socket& socket, std::string& pending, std::size_t count) {
    while (pending.size() < count) {
        std::array<char, 4096> chunk{};
        const std::size_t got = socket.read_some(asio::buffer(chunk));
        pending.append(chunk.data(), got);
    }
}

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64 of SHA-1 over the key and the
// protocol's fixed GUID.
std::string accept_key(const std::string& key) {
    const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("SHA-1 failed");
    }
    std::array<unsigned char, 64> encoded{};
    const int written = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(length));
    return std::string(reinterpret_cast<const char*>(encoded.data()),
                       static_cast<std::size_t>(written));
}

// Reads the upgrade request and switches; what follows it stays in pending.
void accept_upgrade(tcp::socket& socket, std::string& pending) {
    asio::read_until(socket, asio::dynamic_buffer(pending), "\r\n\r\n");
    const std::size_t end = pending.find("\r\n\r\n") + 4;
    std::string head = pending.substr(0, end);
    pending.erase(0, end);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string field = "\r\nsec-websocket-key:";
    const std::size_t at = lower.find(field);
    if (at == std::string::npos) throw std::runtime_error("no Sec-WebSocket-Key");
    const std::size_t from = head.find_first_not_of(' ', at + field.size());
    const std::size_t to = head.find_first_of(" \r", from);
    const std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_key(head.substr(from, to - from)) + "\r\n\r\n";
    asio::write(socket, asio::buffer(response));
}

// The next text message from the client, whose frames are masked; control frames
// other than close are passed over.
std::string read_client_text(tcp::socket& socket, std::string& pending) {
    std::string message;
    for (;;) {
        fill(socket, pending, 2);
        const auto first = static_cast<unsigned char>(pending[0]);
        const auto second = static_cast<unsigned char>(pending[1]);
        std::size_t at = 2;
        std::uint64_t length = second & 0x7F;
        if (length >= 126) {
            const std::size_t bytes = length == 126 ? 2 : 8;
            fill(socket, pending, at + bytes);
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) {
                length = length << 8 | static_cast<unsigned char>(pending[at + i]);
            }
            at += bytes;
        }
        std::array<unsigned char, 4> mask{};
        if ((second & 0x80) != 0) {
            fill(socket, pending, at + 4);
            for (std::size_t i = 0; i < 4; ++i)
                mask[i] = static_cast<unsigned char>(pending[at + i]);
            at += 4;
        }
        fill(socket, pending, at + length);
        std::string payload = pending.substr(at, length);
        pending.erase(0, at + length);
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] ^= static_cast<char>(mask[i % 4]);
        const unsigned opcode = first & 0x0F;
        if (opcode == 0x8) throw std::runtime_error("closed by the client");
        if (opcode >= 0x8) continue;
        message += payload;
        if ((first & 0x80) != 0) return message;
    }
}

// A bus peer for one connection on a thread of its own: answers requests until the
// first subscribe, then writes the pre-encoded batch whenever blast() asks. The reader
// sends nothing meanwhile (no health requests within the run), so nothing is read.
class BlastingBus {
  public:
    BlastingBus()
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          batch_(encoded_batch()),
          thread_([this] { serve(); }) {}

    ~BlastingBus() {
        stop();
        thread_.join();
    }

    // Ends the connection (its reader sees the end) and the bus's thread.
    void stop() {
        bool waiting_for_accept = false;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            waiting_for_accept = !accepted_;
        }
        changed_.notify_all();
        if (waiting_for_accept) {
            // A blocking accept only returns for a connection.
            boost::system::error_code ec;
            asio::io_context io;
            tcp::socket poke(io);
            poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
        }
    }

    std::string endpoint() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Once the subscription is confirmed; false when the bus stopped first.
    bool wait_subscribed() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return subscribed_ || stopping_; }) &&
               subscribed_;
    }

    // Writes kBatch notifications and returns once they are on the socket.
    void blast() {
        std::unique_lock lock(mutex_);
        ++blasts_asked_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return blasts_done_ == blasts_asked_ || stopping_; });
    }

  private:
    void serve() {
        try {
            tcp::socket socket(io_);
            acceptor_.accept(socket);
            {
                std::lock_guard lock(mutex_);
                accepted_ = true;
                if (stopping_) return;
            }
            socket.set_option(tcp::no_delay(true));
            std::string pending;
            accept_upgrade(socket, pending);
            for (;;) {
                auto request = json::parse(read_client_text(socket, pending));
                json result = json::object();
                const bool subscribe = request.value("method", "") == "events/subscribe";
                if (subscribe) result = {{"subscription_id", kServerId}};
                asio::write(socket, asio::buffer(server_frame(json{
                                        {"jsonrpc", "2.0"},
                                        {"result", result},
                                        {"id", request["id"]}}.dump())));
                if (subscribe) break;
            }
            {
                std::lock_guard lock(mutex_);
                subscribed_ = true;
            }
            changed_.notify_all();
            for (;;) {
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return blasts_asked_ > blasts_done_ || stopping_; });
                    if (stopping_) break;
                }
                asio::write(socket, asio::buffer(batch_));
                {
                    std::lock_guard lock(mutex_);
                    ++blasts_done_;
                }
                changed_.notify_all();
            }
            boost::system::error_code ec;
            socket.shutdown(tcp::socket::shutdown_both, ec);
        } catch (const std::exception&) {
            // The reader went away or the bus stopped.
        }
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    const std::string batch_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool accepted_ = false;
    bool subscribed_ = false;
    std::uint64_t blasts_asked_ = 0;
    std::uint64_t blasts_done_ = 0;
    std::thread thread_;
};

// A bare Beast WebSocket reader that subscribes and then counts frames: the floor when
// it does nothing else; with parse, the target's yardstick, which parses every frame
// once with the JSON library the client uses and looks at its method.
class BareReader {
  public:
    BareReader(std::uint16_t port, bool parse)
        : thread_([this, port, parse] { run(port, parse); }) {}
    ~BareReader() { thread_.join(); }

    std::atomic<std::size_t> count{0};

  private:
    void run(std::uint16_t port, bool parse) {
        try {
            asio::io_context io;
            websocket::stream<tcp::socket> ws(io);
            ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            ws.handshake("127.0.0.1", "/");
            ws.text(true);
            ws.write(asio::buffer(std::string(
                R"({"jsonrpc":"2.0","method":"events/subscribe","params":{},"id":"r"})")));
            beast::flat_buffer buffer;
            ws.read(buffer);  // the reply
            for (;;) {
                buffer.consume(buffer.size());
                ws.read(buffer);
                if (parse) {
                    const auto* begin = static_cast<const char*>(buffer.cdata().data());
                    auto value = json::parse(begin, begin + buffer.size(), nullptr, false);
                    if (!value.is_object() || !value.contains("method")) continue;
                }
                count.fetch_add(1, std::memory_order_relaxed);
            }
        } catch (const std::exception&) {
            // The bus closed the connection: the run is over.
        }
    }

    std::thread thread_;
};

// A reader on the WebSocket client socket that the event bus client uses, which
// subscribes and then only counts messages.
class ClientSocketReader {
  public:
    explicit ClientSocketReader(std::uint16_t port) : thread_([this, port] { run(port); }) {}
    ~ClientSocketReader() { thread_.join(); }

    std::atomic<std::size_t> count{0};

  private:
    void run(std::uint16_t port) {
        asio::io_context io;
        asio::co_spawn(asio::make_strand(io), read(port), asio::detached);
        io.run();
    }

    // Ends when the bus closes the connection: the run is over.
    asio::awaitable<void> read(std::uint16_t port) {
        using Kind = zorvan::net::ClientIncoming::Kind;
        auto connected =
            co_await zorvan::net::ClientSocket::connect("ws://127.0.0.1:" + std::to_string(port));
        if (!connected) co_return;
        zorvan::net::ClientSocket socket = std::move(connected).value();
        auto sent = co_await socket.send_text(
            R"({"jsonrpc":"2.0","method":"events/subscribe","params":{},"id":"r"})");
        if (!sent) co_return;
        if ((co_await socket.read()).kind != Kind::Text) co_return;  // the reply
        while ((co_await socket.read()).kind == Kind::Text) {
            count.fetch_add(1, std::memory_order_relaxed);
        }
    }

    std::thread thread_;
};

void count_batches(benchmark::State& state, BlastingBus& bus,
                   const std::atomic<std::size_t>& count) {
    for (auto _ : state) {
        const std::size_t target = count.load() + kBatch;
        bus.blast();
        if (!eventually([&] { return count.load() >= target; })) {
            state.SkipWithError("notifications lost");
            break;
        }
    }
    const auto items = state.iterations() * static_cast<benchmark::IterationCount>(kBatch);
    state.SetItemsProcessed(items);
    state.counters["per_notification"] = benchmark::Counter(
        static_cast<double>(items), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The client end to end: frames read, parsed, routed and handed to a handler.
void BM_NotificationsToOneSubscriber(benchmark::State& state) {
    quiet_logs();
    std::atomic<std::size_t> count{0};  // outlives the runtime, whose handler counts
    BlastingBus bus;
    zorvan::net::Runtime runtime{2};
    auto c = config(bus.endpoint());
    // One connection, and no request of the client's own while frames arrive.
    c.auto_reconnect = false;
    c.health_check_interval = std::chrono::hours(1);
    auto client = wait(runtime, ebc::EventBusClient::start(c)).value();
    auto id = wait(runtime, client.subscribe(ebc::EventFilter{}.with_event_type("bench"),
                                             std::make_unique<CountingHandler>(count)));
    if (!id || !bus.wait_subscribed()) {
        state.SkipWithError("no subscription");
        return;
    }
    count_batches(state, bus, count);
}
BENCHMARK(BM_NotificationsToOneSubscriber)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frames to a bare reader: range 0 only counts them, range 1 parses each once.
void BM_NotificationsToABareReader(benchmark::State& state) {
    BlastingBus bus;
    BareReader reader(bus.port(), state.range(0) != 0);
    if (!bus.wait_subscribed()) {
        state.SkipWithError("no subscription");
        bus.stop();
        return;
    }
    count_batches(state, bus, reader.count);
    bus.stop();  // lets the reader's thread end
}
BENCHMARK(BM_NotificationsToABareReader)
    ->ArgName("parse")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same frames to the client's own socket, which only counts them.
void BM_NotificationsToAClientSocketReader(benchmark::State& state) {
    BlastingBus bus;
    ClientSocketReader reader(bus.port());
    if (!bus.wait_subscribed()) {
        state.SkipWithError("no subscription");
        bus.stop();
        return;
    }
    count_batches(state, bus, reader.count);
    bus.stop();  // lets the reader's thread end
}
BENCHMARK(BM_NotificationsToAClientSocketReader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DropToRestoredSubscriptions(benchmark::State& state) {
    quiet_logs();
    std::atomic<std::size_t> count{0};
    FakeEventBus bus;
    zorvan::net::Runtime runtime{2};
    auto client = wait(runtime, ebc::EventBusClient::start(config(bus.endpoint()))).value();
    auto id = wait(runtime, client.subscribe(ebc::EventFilter{}.with_event_type("bench"),
                                             std::make_unique<CountingHandler>(count)));
    if (!id) {
        state.SkipWithError("no subscription");
        return;
    }
    for (auto _ : state) {
        auto before = bus.subscriptions().size();
        auto t0 = std::chrono::steady_clock::now();
        bus.drop_connections();
        bool restored = eventually([&] {
            auto subs = bus.subscriptions();
            return subs.size() > before && subs.back().live;
        });
        auto t1 = std::chrono::steady_clock::now();
        if (!restored) state.SkipWithError("not restored");
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}
BENCHMARK(BM_DropToRestoredSubscriptions)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace
