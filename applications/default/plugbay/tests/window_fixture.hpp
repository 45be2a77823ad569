#pragma once
// The real integrations window in an in-process host, with a stand-in for the
// application that records every callback. Each test is its own process (one toolkit
// platform per process). Elements are found by name, geometry by scene rectangles in
// physical pixels, colours in the presented frames. DejaVu Sans is the default family,
// so text metrics are fixed.

#include <QtCore/QPointer>
#include <QtCore/QtGlobal>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QGuiApplication>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/guest_window.hpp"
#include "runtime/frame_loop.hpp"
#include "runtime/guest_capabilities.hpp"
#include "runtime/guest_runtime.hpp"
#include "support/window_only_harness.hpp"
#include "window/integrations_window.hpp"

namespace plugbay::testsupport {

namespace ipc = zorvan::framework::ipc;
using window::Callback;
using window::IntegrationsWindow;
using zorvan::framework::GuestRuntime;
using zorvan::framework::GuestWindow;
using zorvan::framework::testsupport::Pixel;
using zorvan::framework::testsupport::rgb;

struct StartOptions {
    std::uint32_t width = 900;
    std::uint32_t height = 580;
    float scale = 1.0f;
    bool light = false;
};

// An integration with the fields the window shows.
inline IntegrationItem integration(const std::string& id, int status = 2, bool disabled = false) {
    IntegrationItem i;
    i.id = id;
    i.name = "Integration " + id;
    i.description = "What " + id + " does";
    i.icon = "\xee\xa1\xb1";  // U+E871
    i.accent_r = 33;
    i.accent_g = 150;
    i.accent_b = 243;
    i.status = status;
    i.disabled = disabled;
    return i;
}

// `n` integrations packed four to a row, ids prefix0, prefix1, …
inline std::vector<IntegrationRow> rows_of(int n, const std::string& prefix = "ext") {
    std::vector<IntegrationRow> rows;
    for (int i = 0; i < n; i += 4) {
        IntegrationRow row;
        IntegrationItem* places[] = {&row.item_1, &row.item_2, &row.item_3, &row.item_4};
        for (int k = 0; k < 4 && i + k < n; ++k) {
            *places[k] = integration(prefix + std::to_string(i + k));
            ++row.count;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The colour of `over` seen through `colour` at alpha `alpha` (0–255).
inline Pixel blend(std::uint32_t colour, int alpha, std::uint32_t over) {
    auto mix = [&](int shift) {
        const double c = (colour >> shift) & 0xFF;
        const double b = (over >> shift) & 0xFF;
        return static_cast<std::uint8_t>(std::lround((c * alpha + b * (255 - alpha)) / 255.0));
    };
    return {mix(0), mix(8), mix(16), 0xFF};
}

// Channels within one step of each other: the renderer's blending rounds its own way.
inline bool near(const Pixel& a, const Pixel& b, int tolerance = 2) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance && a.a == b.a;
}

// The toolkit's warnings while a test runs (binding loops, unknown properties, failed
// loads): each one is a fault of the window.
inline std::vector<std::string>& qt_warnings() {
    static std::vector<std::string> warnings;
    return warnings;
}
inline void record_qt_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) qt_warnings().push_back(message.toStdString());
}

class PlugbayWindowTest : public zorvan::framework::testsupport::WindowOnlyHarness {
  protected:
    void TearDown() override {
        EXPECT_TRUE(qt_warnings().empty()) << ::testing::PrintToString(qt_warnings());
        qt_warnings().clear();
    }

    void start(StartOptions options = {}) {
        zorvan::framework::testsupport::HostWindow host_window;
        host_window.width = options.width;
        host_window.height = options.height;
        host_window.scale = options.scale;
        open_window(zorvan::framework::capabilities::kPlugbay, host_window);
        if (HasFatalFailure()) return;
        qInstallMessageHandler(record_qt_message);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(13);
        QGuiApplication::setFont(font);
        auto created = IntegrationsWindow::create(*guest_window);
        ASSERT_TRUE(created) << created.error();
        window = std::move(*created);
        window->set_light(options.light);
        record_callbacks();
        guest_window->request_redraw();
        turn();
    }

    void record_callbacks() {
        window->on(Callback::CloseDetail, [this] {
            calls.push_back("close_detail() config_status=\"" + window->config_status() +
                            "\" saving=" + (window->saving() ? "true" : "false"));
        });
        const std::pair<Callback, const char*> one[] = {
            {Callback::SelectIntegration, "select_integration"},
            {Callback::ToggleEnabled, "toggle_enabled"},
            {Callback::Connect, "connect"},
            {Callback::Disconnect, "disconnect"},
        };
        for (const auto& [callback, name] : one) {
            window->on(callback, [this, n = std::string(name)](std::string id) {
                calls.push_back(n + "(" + id + ")");
            });
        }
        window->on(Callback::RunAction, [this](std::string id, std::string action) {
            calls.push_back("run_action(" + id + "," + action + ")");
        });
        window->on(Callback::SaveConfig, [this](std::string id, std::string a, std::string b) {
            calls.push_back("save_config(" + id + "," + a + "," + b + ")");
        });
    }

    QQuickItem* root() const override { return window ? window->root() : nullptr; }

    // Shown: visible and not inside a wrapper that clips it away.
    static bool shown_item(QQuickItem* at) {
        for (QQuickItem* p = at; p != nullptr; p = p->parentItem()) {
            if (!p->isVisible()) return false;
            if (p->clip() && (p->width() <= 0 || p->height() <= 0)) return false;
        }
        return true;
    }
    // Every element of that name, in drawing order; shown ones only unless `all`.
    std::vector<QQuickItem*> items(const char* name, bool all = false) const {
        auto found = find_items(root(), QString::fromLatin1(name));
        if (all) return found;
        std::vector<QQuickItem*> out;
        for (QQuickItem* at : found)
            if (shown_item(at)) out.push_back(at);
        return out;
    }
    QQuickItem* item(const char* name) const {
        auto found = items(name);
        return found.empty() ? nullptr : found.front();
    }
    QQuickItem* any(const char* name) const {
        auto found = items(name, true);
        return found.empty() ? nullptr : found.front();
    }
    bool shown(const char* name) const { return item(name) != nullptr; }
    QString text_of(QQuickItem* found) const {
        return found ? found->property("text").toString() : QString("<none>");
    }
    QString text_of(const char* name) const { return text_of(item(name)); }
    static QColor colour_of(QQuickItem* found, const char* property = "color") {
        return found ? found->property(property).value<QColor>() : QColor();
    }
    static QRectF rect(QQuickItem* found) { return scene_rect(found); }
    QRectF rect_of(const char* name) const { return rect(item(name)); }
    using WindowHarness::click_on;
    void click_on(const char* name) { click_on(item(name)); }

    // The presented frame at physical (x, y); a fresh frame is rendered first.
    Pixel pixel(std::uint32_t x, std::uint32_t y) {
        guest_window->request_redraw();
        return WindowHarness::pixel(x, y);
    }
    Pixel pixel(QPointF at) {
        return pixel(static_cast<std::uint32_t>(at.x()), static_cast<std::uint32_t>(at.y()));
    }

    std::vector<std::string> take_calls() { return std::exchange(calls, {}); }

    std::unique_ptr<IntegrationsWindow> window;
    std::vector<std::string> calls;
};

}  // namespace plugbay::testsupport
