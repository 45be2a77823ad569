/*
 * Hands the core's plain structs to QML as read-only gadgets. Each class holds its struct by
 * value, so a delegate keeps its own snapshot whatever the model does next. The properties have
 * neither a setter nor a change signal, which means new data reaches a binding only when the whole
 * value is replaced. A row gives out its cards as item values, so those two types nest.
 */
#pragma once
// The window's records as QML value types over the core's structs: a card's integration,
// a grid row and an action button. Reads convert on demand; equality is the core's,
// field by field.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include "main/list_model.hpp"

namespace plugbay::window {

// Copying one copies the struct it holds, so two copies never share later changes.
class QmlIntegrationItem {
    Q_GADGET
    QML_VALUE_TYPE(integrationItem)
    Q_PROPERTY(QString id READ id FINAL)
    Q_PROPERTY(QString name READ name FINAL)
    Q_PROPERTY(QString description READ description FINAL)
    Q_PROPERTY(QString icon READ icon FINAL)
    Q_PROPERTY(QString setup_hint READ setup_hint FINAL)
    Q_PROPERTY(QString field_label_1 READ field_label_1 FINAL)
    Q_PROPERTY(QString field_value_1 READ field_value_1 FINAL)
    Q_PROPERTY(QString field_label_2 READ field_label_2 FINAL)
    Q_PROPERTY(QString field_value_2 READ field_value_2 FINAL)
    Q_PROPERTY(int accent_r READ accent_r FINAL)
    Q_PROPERTY(int accent_g READ accent_g FINAL)
    Q_PROPERTY(int accent_b READ accent_b FINAL)
    Q_PROPERTY(int field_count READ field_count FINAL)
    Q_PROPERTY(int status READ status FINAL)
    Q_PROPERTY(bool field_secret_1 READ field_secret_1 FINAL)
    Q_PROPERTY(bool field_secret_2 READ field_secret_2 FINAL)
    Q_PROPERTY(bool disabled READ disabled FINAL)
    Q_PROPERTY(bool has_config READ has_config FINAL)

  public:
    QmlIntegrationItem() = default;
    // Takes the struct by value and moves it in, which spares a temporary a second copy of its
    // strings. It is explicit so that a core struct does not become a QML value unnoticed.
    explicit QmlIntegrationItem(IntegrationItem item) : item_(std::move(item)) {}

    // The reference lives only as long as this object: on a temporary, as in row.item_1().value(),
    // it must be used within the same expression.
    const IntegrationItem& value() const { return item_; }

    QString id() const { return QString::fromStdString(item_.id); }
    QString name() const { return QString::fromStdString(item_.name); }
    QString description() const { return QString::fromStdString(item_.description); }
    // The text is read as UTF-8, so an icon stored as the three bytes EE 98 A7 becomes the single
    // character U+E627.
    QString icon() const { return QString::fromStdString(item_.icon); }
    QString setup_hint() const { return QString::fromStdString(item_.setup_hint); }
    QString field_label_1() const { return QString::fromStdString(item_.field_label_1); }
    QString field_value_1() const { return QString::fromStdString(item_.field_value_1); }
    QString field_label_2() const { return QString::fromStdString(item_.field_label_2); }
    QString field_value_2() const { return QString::fromStdString(item_.field_value_2); }
    int accent_r() const { return item_.accent_r; }
    int accent_g() const { return item_.accent_g; }
    int accent_b() const { return item_.accent_b; }
    int field_count() const { return item_.field_count; }
    int status() const { return item_.status; }
    bool field_secret_1() const { return item_.field_secret_1; }
    bool field_secret_2() const { return item_.field_secret_2; }
    bool disabled() const { return item_.disabled; }
    bool has_config() const { return item_.has_config; }

    friend bool operator==(const QmlIntegrationItem&, const QmlIntegrationItem&) = default;

  private:
    IntegrationItem item_;
};

// The item properties spell their type with its full namespace because moc records the name as
// written and the type is looked up by that text.
class QmlIntegrationRow {
    Q_GADGET
    QML_VALUE_TYPE(integrationRow)
    Q_PROPERTY(plugbay::window::QmlIntegrationItem item_1 READ item_1 FINAL)
    Q_PROPERTY(plugbay::window::QmlIntegrationItem item_2 READ item_2 FINAL)
    Q_PROPERTY(plugbay::window::QmlIntegrationItem item_3 READ item_3 FINAL)
    Q_PROPERTY(plugbay::window::QmlIntegrationItem item_4 READ item_4 FINAL)
    Q_PROPERTY(int count READ count FINAL)

  public:
    QmlIntegrationRow() = default;
    explicit QmlIntegrationRow(IntegrationRow row) : row_(std::move(row)) {}

    const IntegrationRow& value() const { return row_; }

    // Each read builds a new item from a copy of the slot. No slot is checked against count, so a
    // reader must look at count before it shows one.
    QmlIntegrationItem item_1() const { return QmlIntegrationItem(row_.item_1); }
    QmlIntegrationItem item_2() const { return QmlIntegrationItem(row_.item_2); }
    QmlIntegrationItem item_3() const { return QmlIntegrationItem(row_.item_3); }
    QmlIntegrationItem item_4() const { return QmlIntegrationItem(row_.item_4); }
    // The struct's number as it is, whereas IntegrationRowModel limits it to 0 to 4 when it adds
    // up the cards.
    int count() const { return row_.count; }

    friend bool operator==(const QmlIntegrationRow&, const QmlIntegrationRow&) = default;

  private:
    IntegrationRow row_;
};

// The id is what names an action to the application, as in run_action("notes", "sync"); the label
// is separate text.
class QmlActionItem {
    Q_GADGET
    QML_VALUE_TYPE(actionItem)
    Q_PROPERTY(QString id READ id FINAL)
    Q_PROPERTY(QString label READ label FINAL)

  public:
    QmlActionItem() = default;
    explicit QmlActionItem(ActionItem item) : item_(std::move(item)) {}

    const ActionItem& value() const { return item_; }
    QString id() const { return QString::fromStdString(item_.id); }
    QString label() const { return QString::fromStdString(item_.label); }

    friend bool operator==(const QmlActionItem&, const QmlActionItem&) = default;

  private:
    ActionItem item_;
};

}  // namespace plugbay::window
