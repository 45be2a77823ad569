#include "platform/guest_window.hpp"

#include <QtCore/private/qabstractanimation_p.h>
#include <QtGui/qpa/qwindowsysteminterface.h>
#include <QtQuick/private/qquickwindow_p.h>
#include <QtQuick/private/qsgsoftwarerenderer_p.h>
#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QVariantMap>
#include <QtCore/QtPlugin>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QWheelEvent>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickRenderControl>
#include <QtQuick/QQuickRenderTarget>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/guest_platform.hpp"
#include "platform/key_conversion.hpp"
#include "zorvan/common/logging.hpp"

Q_IMPORT_PLUGIN(GuestPlatformPlugin)

namespace zorvan::framework {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("zorvan_app_framework::platform");
    return log;
}

std::atomic<bool> g_platform_installed{false};

constexpr const char* kScaleProperty = "ui_scale";

// While the running animations change nothing on screen (one of a hidden item), a frame
// still goes out this often, so a host that waits for a frame gets one.
constexpr std::chrono::milliseconds kQuietAnimationFrame{100};

void qt_message_handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg || type == QtCriticalMsg) {
        logger()->error("Qt: {}", message.toStdString());
    } else {
        logger()->debug("Qt: {}", message.toStdString());
    }
}

Qt::MouseButton map_button(ipc::MouseButton button) {
    switch (button) {
        case ipc::MouseButton::Left:
            return Qt::LeftButton;
        case ipc::MouseButton::Right:
            return Qt::RightButton;
        case ipc::MouseButton::Middle:
            return Qt::MiddleButton;
        default:
            return Qt::ExtraButton1;  // Back and Forward are the "other" button
    }
}

}  // namespace

struct GuestWindow::Impl {
    // Qt objects, destroyed in reverse: window content, window, render control, engine,
    // then the application itself.
    std::unique_ptr<QGuiApplication> app;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickRenderControl> control;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQuickItem> root;
    QAbstractEventDispatcher* dispatcher = nullptr;  // owned by the application's thread

    // The complete current frame; the software renderer repaints only what changed.
    QImage frame;
    bool frame_recreated = true;
    // Per ring slot: what changed since that surface last received a frame.
    std::vector<QRegion> missed;

    std::uint8_t* base = nullptr;
    std::uint32_t surface_width = 0;
    std::uint32_t surface_height = 0;
    std::uint32_t stride = 0;
    float scale = 1.0f;
    std::uint32_t physical_width = 0;
    std::uint32_t physical_height = 0;
    bool redraw = true;
    bool pause = true;
    // Set by the render control when the scene changed since the last render: an
    // unchanged scene would render no damage, so its render is skipped.
    bool scene_dirty = true;
    std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
    qint64 last_event_time = 0;
    std::optional<qint64> host_offset;  // host stamp to event time, in milliseconds
    std::chrono::steady_clock::time_point last_present;

    Qt::KeyboardModifiers held;      // from modifier keys pressed and not yet released
    Qt::MouseButtons buttons;        // pressed pointer buttons
    std::optional<QPointF> pointer;  // where the toolkit last saw the pointer

    ~Impl() {
        root.reset();
        window.reset();
        control.reset();
        engine.reset();
        app.reset();
    }

    void bind(const GpuSurface& s) {
        base = s.base_address;
        surface_width = s.width;
        surface_height = s.height;
        stride = s.bytes_per_row;
    }

    void resize_frame(std::uint32_t w, std::uint32_t h) {
        physical_width = w;
        physical_height = h;
        window->resize(static_cast<int>(w), static_cast<int>(h));
        if (root) root->setSize(QSizeF(w, h));
        frame = QImage(static_cast<int>(std::max(1u, w)), static_cast<int>(std::max(1u, h)),
                       QImage::Format_ARGB32_Premultiplied);
        frame.fill(Qt::transparent);
        window->setRenderTarget(QQuickRenderTarget::fromPaintDevice(&frame));
        frame_recreated = true;
    }

    // The content's one scale-factor property, kept by the window so no application
    // writes it by hand.
    void publish_scale() {
        if (!root || root->metaObject()->indexOfProperty(kScaleProperty) < 0) return;
        root->setProperty(kScaleProperty, static_cast<double>(scale));
    }

    void reset_damage(std::size_t slot_count) {
        missed.assign(slot_count, QRegion(0, 0, static_cast<int>(physical_width),
                                          static_cast<int>(physical_height)));
    }

    bool nothing_new() const { return !scene_dirty && !frame_recreated; }

    QRegion render() {
        if (nothing_new()) return QRegion();
        scene_dirty = false;
        control->polishItems();
        control->beginFrame();
        control->sync();
        auto* renderer =
            static_cast<QSGSoftwareRenderer*>(QQuickWindowPrivate::get(window.get())->renderer);
        if (frame_recreated && renderer != nullptr) renderer->markDirty();
        control->render();
        control->endFrame();
        QRegion damage;
        if (frame_recreated || renderer == nullptr) {
            damage = QRegion(frame.rect());
        } else {
            damage = renderer->flushRegion();
        }
        frame_recreated = false;
        return damage;
    }

    // Copies the rectangles a surface has missed from the frame into it, never
    // outside the surface.
    void copy_into_surface(const QRegion& region) {
        if (base == nullptr) return;
        const int max_w = std::min<int>(frame.width(), static_cast<int>(surface_width));
        const int max_h = std::min<int>(frame.height(), static_cast<int>(surface_height));
        const QRect bounds(0, 0, max_w, max_h);
        const auto src_stride = static_cast<std::size_t>(frame.bytesPerLine());
        const std::uint8_t* src = frame.constBits();
        for (const QRect& r : region) {
            QRect c = r.intersected(bounds);
            if (c.isEmpty()) continue;
            const auto bytes = static_cast<std::size_t>(c.width()) * 4;
            for (int y = c.top(); y <= c.bottom(); ++y) {
                std::memcpy(base + static_cast<std::size_t>(y) * stride +
                                static_cast<std::size_t>(c.left()) * 4,
                            src + static_cast<std::size_t>(y) * src_stride +
                                static_cast<std::size_t>(c.left()) * 4,
                            bytes);
            }
        }
    }

    // Through the window system's queue, delivered at once: the toolkit's own double-click
    // detection runs there (two presses within its interval and distance), which a
    // directly sent event skips.
    void send_mouse(QEvent::Type type, QPointF pos, Qt::MouseButton button, std::uint64_t host_ns) {
        QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::SynchronousDelivery>(
            window.get(), event_time(host_ns), pos, pos, buttons, button, type, held);
        pointer = pos;
    }

    // The toolkit times pointer and wheel events by their time stamps: two presses are a
    // double click when their stamps lie within the double-click interval, and a view
    // drops a wheel event that is no later than the one before it. The host's stamps keep
    // the time between a person's events; the host's clock is not ours, so they are moved
    // by the offset the first one had from this process's clock, and each event is still
    // later than the one before. An event without a stamp gets the time it arrives.
    quint64 event_time(std::uint64_t host_ns) {
        const auto now = static_cast<qint64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - created)
                                                 .count());
        qint64 at = now;
        if (host_ns != 0) {
            const auto host_ms = static_cast<qint64>(host_ns / 1'000'000);
            if (!host_offset) host_offset = now - host_ms;
            at = host_ms + *host_offset;
        }
        last_event_time = std::max(at, last_event_time + 1);
        return static_cast<quint64>(last_event_time);
    }

    // The toolkit tracks hover from moves: a press that arrives with no move to its place
    // before it (a tap, a scripted click) would leave its element hovered for good.
    void move_pointer_to(QPointF pos, std::uint64_t host_ns) {
        if (pointer != pos) send_mouse(QEvent::MouseMove, pos, Qt::NoButton, host_ns);
    }

    void send_key(QEvent::Type type, Qt::Key key, const QString& text) {
        send_key(type, key, text, held);
    }
    void send_key(QEvent::Type type, Qt::Key key, const QString& text,
                  Qt::KeyboardModifiers modifiers) {
        QKeyEvent event(type, key, modifiers, text);
        QCoreApplication::sendEvent(window.get(), &event);
    }
};

GuestWindow::GuestWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GuestWindow::GuestWindow(GuestWindow&&) noexcept = default;
GuestWindow& GuestWindow::operator=(GuestWindow&&) noexcept = default;
GuestWindow::~GuestWindow() = default;

Result<GuestWindow, std::string> GuestWindow::from_runtime(GuestRuntime& runtime) {
    auto allocator = runtime.gpu_allocator();
    if (!allocator) return unexpected(std::move(allocator).error());
    auto surface = (*allocator)->current_surface();
    if (!surface) return unexpected(std::move(surface).error());
    const auto& data = runtime.init_data();
    const std::uint32_t w = data.physical_width;
    const std::uint32_t h = data.physical_height;
    logger()->info("Creating GuestWindow: physical={}x{} shm={}x{}", w, h, w, h);

    if (g_platform_installed.exchange(true) || QCoreApplication::instance() != nullptr) {
        return unexpected(std::string(
            "Failed to set platform: a toolkit platform is already installed in this process"));
    }
    auto impl = std::make_unique<Impl>();
    qInstallMessageHandler(qt_message_handler);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    static int argc = 3;
    static char arg0[] = "zorvan-guest";
    static char arg1[] = "-platform";
    static char arg2[] = "zorvan-guest";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    impl->app = std::make_unique<QGuiApplication>(argc, argv);
    if (GuestPlatform::instance() == nullptr) {
        return unexpected(std::string("Failed to set platform: the guest platform did not load"));
    }

    impl->dispatcher = QAbstractEventDispatcher::instance();
    if (impl->dispatcher == nullptr) {
        return unexpected(
            std::string("Failed to set platform: the guest platform has no event dispatcher"));
    }
    impl->engine = std::make_unique<QQmlEngine>();
    impl->control = std::make_unique<QQuickRenderControl>();
    impl->window = std::make_unique<QQuickWindow>(impl->control.get());
    impl->window->setColor(Qt::white);
    Impl* raw = impl.get();
    QObject::connect(impl->control.get(), &QQuickRenderControl::renderRequested,
                     [raw] { raw->scene_dirty = true; });
    QObject::connect(impl->control.get(), &QQuickRenderControl::sceneChanged,
                     [raw] { raw->scene_dirty = true; });
    // Software rendering wants no GL context; initialize() may still report one missing.
    impl->control->initialize();
    impl->bind(**surface);
    impl->scale = data.scale_factor;
    impl->resize_frame(w, h);
    impl->reset_damage((*allocator)->ring_len());
    QWindowSystemInterface::handleWindowActivated(impl->window.get(), Qt::ActiveWindowFocusReason);
    QWindowSystemInterface::flushWindowSystemEvents();
    impl->redraw = true;
    return GuestWindow(std::move(impl));
}

Result<QQuickItem*, std::string> GuestWindow::load(const QUrl& url) {
    return load(url, QVariantMap());
}

Result<QQuickItem*, std::string> GuestWindow::load(const QUrl& url, const QVariantMap& initial) {
    QQmlComponent component(impl_->engine.get(), url);
    if (component.isError()) return unexpected(component.errorString().toStdString());
    // Set before the root's bindings first run, so required properties are met at
    // creation. A property it lacks, a value of the wrong type or a required property
    // left unset is the component's error, and the half-made root goes with it.
    QObject* object = component.beginCreate(impl_->engine->rootContext());
    if (object == nullptr) return unexpected(component.errorString().toStdString());
    component.setInitialProperties(object, initial);
    component.completeCreate();
    if (component.isError()) {
        delete object;
        return unexpected(component.errorString().toStdString());
    }
    auto* item = qobject_cast<QQuickItem*>(object);
    if (item == nullptr) {
        delete object;
        return unexpected(std::string("the component's root is not an Item"));
    }
    impl_->root.reset(item);
    item->setParentItem(impl_->window->contentItem());
    item->setSize(QSizeF(impl_->physical_width, impl_->physical_height));
    impl_->publish_scale();
    impl_->redraw = true;
    return item;
}

Result<void, std::string> GuestWindow::take(GuestRuntime& runtime,
                                            const std::vector<AppMessage>& messages) {
    bool resized = false;
    for (const auto& message : messages) {
        if (const auto* hid = std::get_if<AppMessage::Hid>(&message.value)) {
            impl_->redraw = true;
            inject(hid->event, impl_->scale);
        } else if (const auto* r = std::get_if<AppMessage::Resized>(&message.value)) {
            impl_->scale = r->scale_factor;
            if (runtime.has_gpu_allocator()) {
                auto allocator = runtime.gpu_allocator();
                auto current = (*allocator)->current_surface();
                if (current) {
                    impl_->bind(**current);
                    if (r->physical_width != impl_->physical_width ||
                        r->physical_height != impl_->physical_height) {
                        impl_->resize_frame(r->physical_width, r->physical_height);
                    }
                    impl_->reset_damage((*allocator)->ring_len());
                }
            }
            impl_->redraw = true;
            resized = true;
        }
        // AppMessage::Host: the application's step sees it; the window has no use for it.
    }
    // Once a turn, so the last resize of the turn wins.
    if (resized) impl_->publish_scale();
    return {};
}

Result<bool, std::string> GuestWindow::render(GuestRuntime& runtime) {
    // The main thread's dispatcher, held from start-up: what QCoreApplication::processEvents
    // would look up in thread-local data every turn.
    impl_->dispatcher->processEvents(QEventLoop::AllEvents);
    if (!impl_->redraw) return false;
    // While an animation runs, the scene changes at the animation driver's ticks (about
    // 16 ms apart) and with input; a turn in between would present the same frame again.
    if (QUnifiedTimer::instance()->runningAnimationCount() > 0 && impl_->nothing_new() &&
        std::chrono::steady_clock::now() - impl_->last_present < kQuietAnimationFrame) {
        return false;
    }
    impl_->redraw = false;
    auto allocator = runtime.gpu_allocator();
    if (!allocator) return unexpected(std::move(allocator).error());
    GpuSurfaceAllocator& ring = **allocator;
    QRegion damage = impl_->render();
    if (impl_->missed.size() != ring.ring_len()) impl_->reset_damage(ring.ring_len());
    if (!damage.isEmpty()) {
        for (auto& slot : impl_->missed) slot += damage;
    }
    if (!impl_->missed.empty()) {
        QRegion& mine = impl_->missed[ring.current_index()];
        if (!mine.isEmpty()) {
            impl_->copy_into_surface(mine);
            mine = QRegion();
        }
    }
    return true;
}

void GuestWindow::presented(GpuSurface* next) {
    if (next != nullptr) impl_->bind(*next);
    impl_->last_present = std::chrono::steady_clock::now();
    // From the first frame on every turn draws one.
    impl_->redraw = true;
}

bool GuestWindow::runs_without_pause() const {
    return !impl_->pause;
}

void GuestWindow::request_redraw() {
    impl_->redraw = true;
}
QQuickWindow* GuestWindow::quick_window() const {
    return impl_->window.get();
}
QQmlEngine* GuestWindow::engine() const {
    return impl_->engine.get();
}
float GuestWindow::scale_factor() const {
    return impl_->scale;
}
std::uint32_t GuestWindow::physical_width() const {
    return impl_->physical_width;
}
std::uint32_t GuestWindow::physical_height() const {
    return impl_->physical_height;
}
void GuestWindow::set_pause_enabled(bool enabled) {
    impl_->pause = enabled;
}

void GuestWindow::inject(const ipc::HidEvent& event, float s) {
    Impl& w = *impl_;
    auto scaled = [s](ipc::Point p) { return QPointF(p.x * s, p.y * s); };
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ipc::PointerDown>) {
                Qt::MouseButton b = map_button(e.button);
                w.move_pointer_to(scaled(e.position), e.timestamp_ns);
                w.buttons |= b;
                w.send_mouse(QEvent::MouseButtonPress, scaled(e.position), b, e.timestamp_ns);
            } else if constexpr (std::is_same_v<T, ipc::PointerUp>) {
                Qt::MouseButton b = map_button(e.button);
                w.buttons &= ~Qt::MouseButtons(b);
                w.send_mouse(QEvent::MouseButtonRelease, scaled(e.position), b, e.timestamp_ns);
            } else if constexpr (std::is_same_v<T, ipc::PointerMove>) {
                w.send_mouse(QEvent::MouseMove, scaled(e.position), Qt::NoButton, e.timestamp_ns);
            } else if constexpr (std::is_same_v<T, ipc::Scroll>) {
                ipc::Point p = e.position;
                if (p.x == 0.0f && p.y == 0.0f) p = {300.0f, 180.0f};
                const float factor = e.delta.unit == ipc::ScrollUnit::Lines ? 20.0f : 1.0f;
                QPoint pixels(static_cast<int>(e.delta.x * factor),
                              static_cast<int>(e.delta.y * factor));
                QWheelEvent wheel(scaled(p), scaled(p), pixels, pixels * 8 / 1, w.buttons, w.held,
                                  Qt::NoScrollPhase, false);
                wheel.setTimestamp(w.event_time(e.timestamp_ns));
                QCoreApplication::sendEvent(w.window.get(), &wheel);
            } else if constexpr (std::is_same_v<T, ipc::KeyDown>) {
                w.held |= modifier_of(e.key_code);
                // The host may report Control or Meta only in the event, with the key's
                // characters (Command+A reports "a"): such a key is a shortcut and types
                // nothing.
                const Qt::KeyboardModifiers modifiers = w.held | qt_modifiers(e.modifiers);
                const ToolkitKey key = toolkit_key(e.key_code, modifiers, e.text);
                w.send_key(QEvent::KeyPress, key.key, key.text, modifiers);
            } else if constexpr (std::is_same_v<T, ipc::KeyUp>) {
                w.held &= ~Qt::KeyboardModifiers(modifier_of(e.key_code));
                const Qt::KeyboardModifiers modifiers = w.held | qt_modifiers(e.modifiers);
                const ToolkitKey key = toolkit_key(e.key_code, modifiers, std::nullopt);
                w.send_key(QEvent::KeyRelease, key.key, key.text, modifiers);
            } else if constexpr (std::is_same_v<T, ipc::Paste>) {
                QString text = QString::fromStdString(e.text);
                const QList<uint> chars = text.toUcs4();
                logger()->debug("Paste event: {} chars", chars.size());
                for (uint c : chars) {
                    auto cp = static_cast<char32_t>(c);
                    w.send_key(QEvent::KeyPress, Qt::Key_unknown, QString::fromUcs4(&cp, 1));
                }
            } else {
                logger()->debug("Unhandled HID event: {}", ipc::debug_text(ipc::HidEvent{e}));
            }
        },
        event);
}

void inject_hid_event(GuestWindow& window, const ipc::HidEvent& event, float scale_factor) {
    window.inject(event, scale_factor);
}

}  // namespace zorvan::framework
