import QtQuick
import Plugbay

SectionLabel {
    objectName: "external_header"
    text: "EXTERNAL"
}
