// What one notification costs the client, and the delay from a dropped connection to
// restored subscriptions.
//
// The throughput figures come from a minimal bus peer that answers the subscribe and
// then writes pre-encoded notification frames straight onto the socket in one write,
// so that the bus is never the bound. BM_NotificationsToADoNothingReader reads the
// same frames with a bare WebSocket reader that only counts them: it is the floor of
// the socket and the framing; the gap to BM_NotificationsToOneSubscriber is the
// client's own cost (parsing, routing, the event channel and the handler call).
//
// The restore delay uses the fake bus and the real clock; the health period is 1 s,
// so the delay is bounded by that period, the pool's fixed 5 s poll and one reconnect.

#include <benchmark/benchmark.h>

#include "zorvan/net/asio.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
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

// kBatch notification frames for one subscription, encoded once: server frames are
// unmasked, so each is a header and the text as the fake bus would send it.
std::string encoded_batch() {
    const auto event = FakeEventBus::make_event("bench", "bench-source", {{"n", 1}});
    const std::string text = json{{"jsonrpc", "2.0"},
                                  {"method", "events/event_notification"},
                                  {"params", {{"event", event}, {"subscription_id", kServerId}}}}
                                 .dump();
    std::string frame(1, '\x81');  // final text frame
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
    std::string batch;
    batch.reserve(frame.size() * kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) batch += frame;
    return batch;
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
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.accept();
            beast::flat_buffer buffer;
            for (;;) {
                ws.read(buffer);
                auto request = json::parse(beast::buffers_to_string(buffer.data()));
                buffer.consume(buffer.size());
                json result = json::object();
                const bool subscribe = request.value("method", "") == "events/subscribe";
                if (subscribe) result = {{"subscription_id", kServerId}};
                ws.text(true);
                ws.write(asio::buffer(
                    json{{"jsonrpc", "2.0"}, {"result", result}, {"id", request["id"]}}.dump()));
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
                asio::write(ws.next_layer(), asio::buffer(batch_));
                {
                    std::lock_guard lock(mutex_);
                    ++blasts_done_;
                }
                changed_.notify_all();
            }
            boost::system::error_code ec;
            ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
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

// The floor: a WebSocket reader that subscribes and then only counts frames.
class DoNothingReader {
  public:
    explicit DoNothingReader(std::uint16_t port) : thread_([this, port] { run(port); }) {}
    ~DoNothingReader() { thread_.join(); }

    std::atomic<std::size_t> count{0};

  private:
    void run(std::uint16_t port) {
        try {
            asio::io_context io;
            websocket::stream<tcp::socket> ws(io);
            ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            ws.handshake("127.0.0.1", "/");
            ws.text(true);
            ws.write(asio::buffer(
                std::string(R"({"jsonrpc":"2.0","method":"events/subscribe","params":{},"id":"r"})")));
            beast::flat_buffer buffer;
            ws.read(buffer);  // the reply
            for (;;) {
                buffer.consume(buffer.size());
                ws.read(buffer);
                count.fetch_add(1, std::memory_order_relaxed);
            }
        } catch (const std::exception&) {
            // The bus closed the connection: the run is over.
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

// The same frames to a reader that only counts them.
void BM_NotificationsToADoNothingReader(benchmark::State& state) {
    BlastingBus bus;
    DoNothingReader reader(bus.port());
    if (!bus.wait_subscribed()) {
        state.SkipWithError("no subscription");
        bus.stop();
        return;
    }
    count_batches(state, bus, reader.count);
    bus.stop();  // lets the reader's thread end
}
BENCHMARK(BM_NotificationsToADoNothingReader)->Unit(benchmark::kMillisecond)->UseRealTime();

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
