#include "platform/guest_platform.hpp"

#include <QtCore/QMimeData>
#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QtAlgorithms>
#include <QtCore/private/qtimerinfo_unix_p.h>
#include <QtGui/private/qgenericunixfontdatabase_p.h>
#include <QtGui/qpa/qplatformscreen.h>
#include <QtGui/qpa/qplatformwindow.h>
#include <QtGui/qpa/qwindowsysteminterface.h>

#include "zorvan/common/logging.hpp"

namespace zorvan::framework {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("zorvan_app_framework::platform");
    return log;
}

GuestPlatform* g_instance = nullptr;

// The window is never shown on a screen: Qt renders it offscreen and the frame loop
// copies the frames into the shared surfaces.
class GuestPlatformWindow final : public QPlatformWindow {
public:
    using QPlatformWindow::QPlatformWindow;
    WId winId() const override { return WId(this); }
};

// Qt needs a screen for every window; this one is as large as any surface may be.
class GuestScreen final : public QPlatformScreen {
public:
    QRect geometry() const override { return QRect(0, 0, 8192, 8192); }
    int depth() const override { return 32; }
    QImage::Format format() const override { return QImage::Format_ARGB32_Premultiplied; }
    QSizeF physicalSize() const override { return QSizeF(2168, 2168); }  // 96 dpi
    QString name() const override { return QStringLiteral("zorvan-guest"); }
};

// The frame loop polls the toolkit once per turn: posted events and due timers, with
// no system call, since the guest has no descriptors for Qt to wait on.
class GuestEventDispatcher final : public QAbstractEventDispatcher {
public:
    // The list does not own its entries: timers still registered when the dispatcher
    // goes (a text cursor's blink) are freed here, as Qt's own dispatchers do.
    ~GuestEventDispatcher() override {
        qDeleteAll(timers_);
        timers_.clear();
    }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override {
        Q_EMIT awake();
        QCoreApplication::sendPostedEvents();
        // No event loop runs in a guest, so Qt would hold every deleteLater() (the items
        // that a Loader or a Repeater drops) until the process ends; the turn frees them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        int activated = 0;
        if (!(flags & QEventLoop::X11ExcludeTimers)) activated = timers_.activateTimers();
        return activated > 0;
    }
    void registerSocketNotifier(QSocketNotifier*) override {
        logger()->warn("Socket notifiers are not served in a guest");
    }
    void unregisterSocketNotifier(QSocketNotifier*) override {}
    void registerTimer(int id, qint64 interval, Qt::TimerType type, QObject* object) override {
        timers_.registerTimer(id, interval, type, object);
    }
    bool unregisterTimer(int id) override { return timers_.unregisterTimer(id); }
    bool unregisterTimers(QObject* object) override { return timers_.unregisterTimers(object); }
    QList<TimerInfo> registeredTimers(QObject* object) const override {
        return timers_.registeredTimers(object);
    }
    int remainingTime(int id) override { return timers_.timerRemainingTime(id); }
    void wakeUp() override {}
    void interrupt() override {}

private:
    QTimerInfoList timers_;
};

qsizetype count_chars(const QString& text) { return text.toUcs4().size(); }

}  // namespace

GuestClipboard::GuestClipboard(std::optional<Pasteboard> pasteboard)
    : pasteboard_(std::move(pasteboard)) {}

GuestClipboard::~GuestClipboard() = default;

bool GuestClipboard::supportsMode(QClipboard::Mode mode) const {
    return mode == QClipboard::Clipboard;
}

bool GuestClipboard::ownsMode(QClipboard::Mode) const { return false; }

QMimeData* GuestClipboard::mimeData(QClipboard::Mode mode) {
    if (mode != QClipboard::Clipboard || !pasteboard_) return nullptr;
    auto text = pasteboard_->read_text();
    last_read_ = std::make_unique<QMimeData>();
    if (!text) {
        logger()->debug("Failed to read clipboard: {}", text.error());
        return last_read_.get();
    }
    QString qtext = QString::fromStdString(*text);
    logger()->debug("Clipboard read: {} chars", count_chars(qtext));
    last_read_->setText(qtext);
    return last_read_.get();
}

void GuestClipboard::setMimeData(QMimeData* data, QClipboard::Mode mode) {
    std::unique_ptr<QMimeData> owned(data);  // ownership passes to the clipboard
    if (mode != QClipboard::Clipboard || !pasteboard_) return;
    QString text = owned ? owned->text() : QString();
    if (auto written = pasteboard_->write_text(text.toStdString()); !written) {
        logger()->warn("Failed to set clipboard: {}", written.error());
        return;
    }
    logger()->debug("Clipboard set: {} chars", count_chars(text));
    emitChanged(mode);
}

GuestPlatform::GuestPlatform() : start_(std::chrono::steady_clock::now()) {
    logger()->info("Creating GuestPlatform");
    std::optional<Pasteboard> pasteboard;
    if (auto general = Pasteboard::general()) {
        pasteboard = std::move(*general);
        logger()->info("Clipboard initialized successfully");
    } else {
        logger()->warn("Failed to initialize clipboard: {}", general.error());
    }
    clipboard_ = std::make_unique<GuestClipboard>(std::move(pasteboard));
    fonts_ = std::make_unique<QGenericUnixFontDatabase>();
    g_instance = this;
}

void GuestPlatform::initialize() { QWindowSystemInterface::handleScreenAdded(new GuestScreen()); }

GuestPlatform::~GuestPlatform() {
    if (g_instance == this) g_instance = nullptr;
}

GuestPlatform* GuestPlatform::instance() { return g_instance; }

bool GuestPlatform::hasCapability(Capability cap) const {
    switch (cap) {
        case ThreadedPixmaps:
        case MultipleWindows:
        case NonFullScreenWindows:
            return true;
        case OpenGL:
        case ThreadedOpenGL:
        case RhiBasedRendering:
            return false;
        default:
            return QPlatformIntegration::hasCapability(cap);
    }
}

QPlatformWindow* GuestPlatform::createPlatformWindow(QWindow* window) const {
    logger()->info("Toolkit requested the platform window");
    return new GuestPlatformWindow(window);
}

QPlatformBackingStore* GuestPlatform::createPlatformBackingStore(QWindow*) const {
    // Rendering goes through the scene graph into our own image; there is no backing store.
    return nullptr;
}

QAbstractEventDispatcher* GuestPlatform::createEventDispatcher() const {
    return new GuestEventDispatcher();
}

QPlatformFontDatabase* GuestPlatform::fontDatabase() const { return fonts_.get(); }

QPlatformClipboard* GuestPlatform::clipboard() const { return clipboard_.get(); }

std::string GuestPlatform::run_event_loop() { return "Guest runtime uses custom event loop"; }

std::chrono::nanoseconds GuestPlatform::duration_since_start() const {
    auto now = std::chrono::steady_clock::now();
    if (now < start_) return std::chrono::nanoseconds(0);
    return now - start_;
}

QPlatformIntegration* GuestPlatformPlugin::create(const QString& key, const QStringList&) {
    if (key.compare(QLatin1String(kGuestPlatformName), Qt::CaseInsensitive) != 0) return nullptr;
    return new GuestPlatform();
}

}  // namespace zorvan::framework
