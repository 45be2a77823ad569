import QtQuick
import QtQuick.Controls.Basic

// A viewport scrolled by the mouse wheel and by its scroll bars, never by dragging the
// content. It takes no clicks itself, so a click on its content that no control takes
// reaches whatever lies beneath; each scroll bar is shown only while the content
// overflows in its direction.
Flickable {
    id: scroll_area

    interactive: false
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    ScrollBar.vertical: ScrollBar {
        policy: scroll_area.contentHeight > scroll_area.height ? ScrollBar.AlwaysOn
                                                               : ScrollBar.AlwaysOff
    }
    ScrollBar.horizontal: ScrollBar {
        policy: scroll_area.contentWidth > scroll_area.width ? ScrollBar.AlwaysOn
                                                             : ScrollBar.AlwaysOff
    }

    function scroll_by(dx, dy) {
        contentX = Math.max(0, Math.min(contentX + dx, contentWidth - width))
        contentY = Math.max(0, Math.min(contentY + dy, contentHeight - height))
    }

    WheelHandler {
        target: null
        onWheel: (event) => {
            const dx = event.pixelDelta.x !== 0 ? event.pixelDelta.x : event.angleDelta.x / 120 * 60
            const dy = event.pixelDelta.y !== 0 ? event.pixelDelta.y : event.angleDelta.y / 120 * 60
            scroll_area.scroll_by(-dx, -dy)
        }
    }
}
