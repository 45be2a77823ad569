import QtQuick
import Plugbay

IntegrationGridRow {
    objectName: "system_row"
}
