// A key press in the workflow name field (each one renames the workflow, reloads the
// list and rebuilds its rows) to the first frame rendered after it, through the
// stand-in host, with one workflow and with 100 workflows of 10 steps; beside them the
// store's rename and the list's reload of the same data folder, in-process.

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "db/database.hpp"
#include "devhost/host.hpp"
#include "devhost/input_events.hpp"
#include "main/list_models.hpp"
#include "zorvan/testing/temp_folder.hpp"

namespace {

using namespace std::chrono_literals;
using namespace taskloom;
namespace ipc = zorvan::framework::ipc;
namespace fs = std::filesystem;

// n workflows of 10 steps (the oldest first), and one more, newest, that the key presses edit.
void seed(const fs::path& data, int n) {
    fs::create_directories(data / "databases");
    auto db = Database::open((data / "databases" / "workflows.db").string());
    if (!db) throw std::runtime_error(db.error().detailed());
    auto at = now_utc();
    for (int i = 0; i <= n; ++i) {
        Workflow w;
        w.id = new_id();
        w.name = i == n ? "Edited" : "Workflow " + std::to_string(i);
        w.slug = slugify(w.name);
        w.created_at = w.updated_at = at;
        (void)db->insert_workflow(w);
        for (int s = 0; s < (i == n ? 1 : 10); ++s) {
            (void)db->insert_step(new_id(), w.id, s + 1, "Step " + std::to_string(s + 1), "a prompt");
        }
        (void)db->touch_workflow(w.id, at);
        at = at + std::chrono::seconds(1);
    }
}

bool click(devhost::Host& host, float x, float y) {
    return host.send_input(devhost::pointer_down(x, y, ipc::MouseButton::Left)) &&
           host.send_input(devhost::pointer_up(x, y, ipc::MouseButton::Left)) &&
           host.wait_fresh_frame();
}

void KeyToFrame(benchmark::State& state) {
    const int others = static_cast<int>(state.range(0));
    zorvan::testing::TempFolder temp{"taskloom-bench"};
    seed(temp.path() / "data", others);
    devhost::HostOptions options;
    options.guest_argv = {TASKLOOM_BINARY};
    options.socket_name = (temp.path() / "host.sock").string();
    options.data_dir = (temp.path() / "data").string();
    options.guest_env = {{"XDG_RUNTIME_DIR", temp.path().string()}, {"HOME", temp.path().string()}};
    options.width = 900;
    options.height = 500;
    options.timeout = 30s;
    auto host = devhost::Host::create(std::move(options));
    if (!host || !host->start() || !host->wait_fresh_frame()) {
        state.SkipWithError("the guest did not start");
        return;
    }
    // The newest workflow is the first row; then the end of its name.
    if (!click(*host, 140, 96) || !click(*host, 700, 42)) {
        state.SkipWithError("could not select the workflow");
        return;
    }
    auto events = devhost::typing_events("x");
    // The frame that shows a key is the first one after the store holds its rename (the
    // window is updated in the same handler); the check's read is counted too.
    auto reader = Database::open((temp.path() / "data" / "databases" / "workflows.db").string());
    sqlite3_stmt* length = nullptr;
    sqlite3_prepare_v2(reader->handle(), "SELECT MAX(length(name)) FROM workflows WHERE name LIKE 'Edited%'",
                       -1, &length, nullptr);
    auto stored_length = [&] {
        sqlite3_reset(length);
        int n = 0;
        if (sqlite3_step(length) == SQLITE_ROW) n = sqlite3_column_int(length, 0);
        sqlite3_reset(length);  // no read lock held while the program writes
        return n;
    };
    int expected = stored_length();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& e : *events) (void)host->send_input(e);
        ++expected;
        do {
            if (!host->wait_fresh_frame()) {
                state.SkipWithError("no frame after the key");
                sqlite3_finalize(length);
                return;
            }
        } while (stored_length() != expected);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        host->pump_for(5ms);
    }
    sqlite3_finalize(length);
    (void)host->close_window();
    (void)host->wait_exit();
}
BENCHMARK(KeyToFrame)->Arg(0)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// The store's share and the list reload's share of one key press.
void StoreAndReload(benchmark::State& state) {
    const int others = static_cast<int>(state.range(0));
    const bool reload = state.range(1) != 0;
    zorvan::testing::TempFolder temp{"taskloom-bench"};
    seed(temp.path() / "data", others);
    auto db = Database::open((temp.path() / "data" / "databases" / "workflows.db").string());
    auto rows = db->active_workflows();
    const std::string id = rows->front().id;
    WorkflowListModel model;
    std::string name = "Edited";
    for (auto _ : state) {
        if (reload) {
            (void)load_workflows(*db, model);
            update_selected_workflow(model, id);
        } else {
            name += "x";
            (void)db->rename_workflow(id, name, slugify(name), now_utc());
        }
    }
}
BENCHMARK(StoreAndReload)->ArgsProduct({{0, 100}, {0, 1}})->ArgNames({"others", "reload"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
