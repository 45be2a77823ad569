#pragma once
// The models behind the window's repeaters: the grid rows of one section, the action
// buttons and the tool names. The window follows each model's notifications; replacing
// a model object re-creates every item that shows it. Main thread only.

#include <QtCore/QAbstractListModel>
#include <QtCore/QString>

#include <string>
#include <vector>

#include "main/list_model.hpp"
#include "platform/row_list_model.hpp"

namespace plugbay::window {

// One section's grid rows. Besides each row it gives the number of cards before it, so
// the window can flow the section's cards into as many columns as fit.
class IntegrationRowModel final : public zorvan::framework::RowListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY count_changed FINAL)
    Q_PROPERTY(int card_count READ card_count NOTIFY card_count_changed FINAL)

  public:
    enum Role { RowRole = Qt::UserRole + 1, FirstRole };

    explicit IntegrationRowModel(std::vector<IntegrationRow> rows = {}, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(rows_.size()); }
    int card_count() const { return card_count_; }
    const std::vector<IntegrationRow>& rows() const { return rows_; }

    // Takes the new rows in place by position: only rows that differ are announced (one
    // notice per run), rows past the old end are inserted and rows past the new end removed.
    void update(std::vector<IntegrationRow> rows);

  Q_SIGNALS:
    void count_changed();
    void card_count_changed();

  private:
    void recount();

    std::vector<IntegrationRow> rows_;
    std::vector<int> first_;
    int card_count_ = 0;
};

class ActionListModel final : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count CONSTANT FINAL)

  public:
    enum Role { ActionRole = Qt::UserRole + 1 };

    explicit ActionListModel(std::vector<ActionItem> actions = {}, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(actions_.size()); }
    const std::vector<ActionItem>& actions() const { return actions_; }

  private:
    std::vector<ActionItem> actions_;
};

class ToolListModel final : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count CONSTANT FINAL)

  public:
    enum Role { ToolNameRole = Qt::UserRole + 1 };

    explicit ToolListModel(std::vector<std::string> tools = {}, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(tools_.size()); }
    const std::vector<std::string>& tools() const { return tools_; }

  private:
    std::vector<std::string> tools_;
};

}  // namespace plugbay::window
