import QtQuick
import Plugbay

SectionLabel {
    objectName: "system_header"
    text: "SYSTEM"
}
