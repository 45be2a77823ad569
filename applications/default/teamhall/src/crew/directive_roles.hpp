#pragma once
// The roles of one directive, in the order of the window's roles: a filter over that
// model that follows its rows. A row changed in place that still belongs remains the
// same row (a delegate keeps its instance); a row whose directive changes leaves one
// directive's filter and joins the other's. Main thread only.

#include <QtCore/QPointer>
#include <QtCore/QSortFilterProxyModel>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtQml/QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

namespace teamhall::crew {

class DirectiveRoles : public QSortFilterProxyModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(DirectiveRoles)
    // Anything but a list model (the empty array the window starts with) is no source.
    Q_PROPERTY(QVariant source READ source WRITE set_source NOTIFY source_changed FINAL)
    // The directive's id, compared exactly with each row's `directive`.
    Q_PROPERTY(QString directive READ directive WRITE set_directive NOTIFY directive_changed FINAL)
    Q_PROPERTY(int count READ count NOTIFY count_changed FINAL)

  public:
    explicit DirectiveRoles(QObject* parent = nullptr);

    QVariant source() const;
    void set_source(const QVariant& source);
    QString directive() const { return directive_; }
    void set_directive(const QString& directive);
    int count() const { return rowCount(); }

    // Built from QML, the rows are first mapped once both properties are set.
    void classBegin() override;
    void componentComplete() override;

  Q_SIGNALS:
    void source_changed();
    void directive_changed();
    void count_changed();

  protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

  private:
    void attach();

    QPointer<QAbstractItemModel> source_;
    QString directive_;
    int directive_role_ = -1;
    bool building_ = false;
};

}  // namespace teamhall::crew
