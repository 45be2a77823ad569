import QtQuick
import Plugbay

IntegrationGridRow {
    objectName: "external_row"
}
