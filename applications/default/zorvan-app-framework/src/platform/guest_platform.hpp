#pragma once
// The toolkit platform of a guest: Qt's platform integration, with no native windows,
// the clipboard on the shared pasteboard, and no event loop of its own.

#include <QtGui/qpa/qplatformclipboard.h>
#include <QtGui/qpa/qplatformintegration.h>
#include <QtGui/qpa/qplatformintegrationplugin.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "storage/pasteboard.hpp"

class QMimeData;

namespace zorvan::framework {

class GuestClipboard final : public QPlatformClipboard {
public:
    explicit GuestClipboard(std::optional<Pasteboard> pasteboard);
    ~GuestClipboard() override;

    QMimeData* mimeData(QClipboard::Mode mode) override;
    void setMimeData(QMimeData* data, QClipboard::Mode mode) override;
    bool supportsMode(QClipboard::Mode mode) const override;
    bool ownsMode(QClipboard::Mode mode) const override;

private:
    std::optional<Pasteboard> pasteboard_;
    std::unique_ptr<QMimeData> last_read_;
};

class GuestPlatform final : public QPlatformIntegration {
public:
    GuestPlatform();
    ~GuestPlatform() override;

    void initialize() override;
    bool hasCapability(Capability cap) const override;
    QPlatformWindow* createPlatformWindow(QWindow* window) const override;
    QPlatformBackingStore* createPlatformBackingStore(QWindow* window) const override;
    QAbstractEventDispatcher* createEventDispatcher() const override;
    QPlatformFontDatabase* fontDatabase() const override;
    QPlatformClipboard* clipboard() const override;

    // The frame loop drives the toolkit; there is no event loop to run.
    static std::string run_event_loop();
    // Time since the platform was created, on the monotonic clock.
    std::chrono::nanoseconds duration_since_start() const;

    // The platform installed in this process, if any.
    static GuestPlatform* instance();

private:
    std::unique_ptr<QPlatformFontDatabase> fonts_;
    std::unique_ptr<GuestClipboard> clipboard_;
    std::chrono::steady_clock::time_point start_;
};

class GuestPlatformPlugin final : public QPlatformIntegrationPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QPlatformIntegrationFactoryInterface_iid FILE "guest_platform.json")
public:
    QPlatformIntegration* create(const QString& key, const QStringList& params) override;
};

// The Qt platform name under which the plugin registers.
inline constexpr const char* kGuestPlatformName = "zorvan-guest";

}  // namespace zorvan::framework
