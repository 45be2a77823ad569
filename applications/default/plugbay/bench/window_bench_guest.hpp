#pragma once
// The integrations window in an in-process stand-in host at 900 x 580, for the window's
// benchmarks: one per process, kept to its end (the toolkit's own statics are gone by the
// time a static's destructor would take the window down).

#include <QtGui/QFont>
#include <QtGui/QGuiApplication>

#include <memory>

#include "runtime/guest_capabilities.hpp"
#include "support/bench_guest.hpp"
#include "window/integrations_window.hpp"

namespace plugbay::bench {

struct WindowGuest : zorvan::framework::testsupport::BenchGuest {
    std::unique_ptr<window::IntegrationsWindow> face;

    WindowGuest() : BenchGuest(zorvan::framework::capabilities::kPlugbay, 900, 580) {
        QGuiApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
        face = std::move(*window::IntegrationsWindow::create(*window));
    }
};

inline WindowGuest& fixture() {
    static auto* guest = new WindowGuest;
    return *guest;
}

}  // namespace plugbay::bench
