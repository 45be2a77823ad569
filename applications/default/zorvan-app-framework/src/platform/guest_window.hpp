#pragma once
// The guest's one toolkit window: Qt Quick rendered in software into the shared
// surface ring, fed with the host's input by the frame loop.

#include <QtCore/QVariantMap>

#include <cstdint>
#include <memory>
#include <string>

#include "ipc/messages.hpp"
#include "runtime/frame_loop.hpp"
#include "runtime/guest_runtime.hpp"
#include "zorvan/common/result.hpp"

class QQmlEngine;
class QQuickItem;
class QQuickWindow;
class QUrl;

namespace zorvan::framework {

// Renders for the frame loop: follows input and resizes, draws the scene in software,
// copies what each surface missed into it. Presenting is the runtime's.
class GuestWindow final : public FrameRenderer {
  public:
    // Creates the toolkit window at the runtime's physical size and installs the guest
    // platform. Once per process: a second call fails with "Failed to set platform: ".
    static Result<GuestWindow, std::string> from_runtime(GuestRuntime& runtime);

    GuestWindow(GuestWindow&&) noexcept;
    GuestWindow& operator=(GuestWindow&&) noexcept;
    ~GuestWindow() override;

    // FrameRenderer: the frame loop's view of the window.
    Result<void, std::string> take(GuestRuntime& runtime,
                                   const std::vector<AppMessage>& messages) override;
    Result<bool, std::string> render(GuestRuntime& runtime) override;
    void presented(GpuSurface* next) override;
    bool runs_without_pause() const override;

    // Loads a QML component as the window's content; its root item fills the window.
    // A root with a `ui_scale` property gets the window's scale factor, now and after
    // every resize.
    Result<QQuickItem*, std::string> load(const QUrl& url);
    // The same with the root's initial properties (its required ones among them), set by
    // name as the root is created; a required property left unset fails the load.
    Result<QQuickItem*, std::string> load(const QUrl& url, const QVariantMap& initial);

    void request_redraw();
    void inject(const ipc::HidEvent& event, float scale_factor);

    QQuickWindow* quick_window() const;
    QQmlEngine* engine() const;
    float scale_factor() const;
    std::uint32_t physical_width() const;
    std::uint32_t physical_height() const;

    // Tests and benchmarks turn the frame loop's 1 ms pause off for this window.
    void set_pause_enabled(bool enabled);

  private:
    struct Impl;
    explicit GuestWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Dispatches the toolkit events for one host input event (positions times scale_factor).
void inject_hid_event(GuestWindow& window, const ipc::HidEvent& event, float scale_factor);

}  // namespace zorvan::framework
