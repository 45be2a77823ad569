#pragma once
// The handlers' way to the window: a weak reference that yields the window only on the
// thread that made the handle and only while the window exists. It never keeps the
// window alive.

#include <memory>
#include <thread>

#include "crew/crew_window.hpp"

namespace teamhall {

class WindowHandle {
  public:
    WindowHandle() = default;
    explicit WindowHandle(const std::shared_ptr<crew::CrewWindow>& window)
        : window_(window), thread_(std::this_thread::get_id()) {}

    // Held by the caller until it returns; null off the making thread or once gone.
    std::shared_ptr<crew::CrewWindow> lock() const {
        if (std::this_thread::get_id() != thread_) return nullptr;
        auto window = window_.lock();
        if (!window || !window->exists()) return nullptr;
        return window;
    }

  private:
    std::weak_ptr<crew::CrewWindow> window_;
    std::thread::id thread_;
};

}  // namespace teamhall
