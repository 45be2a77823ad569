#pragma once
// A list model over one array of rows that takes a refreshed array in place: the views
// hear the fewest notices that lead from the old rows to the new ones, so a delegate of an
// unchanged row keeps its instance. Main thread only.

#include <QtCore/QAbstractListModel>
#include <QtCore/QList>

#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace zorvan::framework {

// How a model's rows are compared; every hook may be left empty.
template <typename Row>
struct RowUpdate {
    // Whether an old and a new row are the same row (kept in place, perhaps changed).
    // Empty: rows are matched by position.
    std::function<bool(const Row& old, const Row& next)> same_row{};
    // The roles that differ, or nullopt when the rows are equal; an empty list means all.
    // Empty: any difference changes all roles.
    std::function<std::optional<QList<int>>(const Row& old, const Row& next)> changed_roles{};
    // Brings the model's own state derived from the rows up to date; called once the new
    // rows are stored, before inserted rows are announced.
    std::function<void()> stored{};
    // A kept row that counts as changed though equal, by its old and new place (its
    // derived state moved).
    std::function<bool(std::size_t old_at, std::size_t at)> also_changed{};
};

// Which roles of a row differ, from a list of (role, field) pairs: roles_differ(old, next,
// std::pair{NameRole, &Row::name}, ...).
template <typename Row, typename... Fields>
std::optional<QList<int>> roles_differ(const Row& old, const Row& next, const Fields&... fields) {
    QList<int> roles;
    (
        [&] {
            if (!(old.*(fields.second) == next.*(fields.second))) roles << fields.first;
        }(),
        ...);
    if (roles.isEmpty()) return std::nullopt;
    return roles;
}

class RowListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    using QAbstractListModel::QAbstractListModel;

    // What an update did, for the model's own signals.
    struct Updated {
        bool any = false;      // some row was changed, inserted or removed
        bool resized = false;  // the number of rows changed
    };

  protected:
    // Matched rows at the head and the tail are kept and notified when they differ, one
    // notice per run of neighbours with the same changed roles; the old rows between are
    // removed and the new ones inserted, each as one block. By position, that is a kept
    // head and a grown or shrunk tail.
    template <typename Row>
    Updated update_rows(std::vector<Row>& rows, std::vector<Row> next,
                        const RowUpdate<Row>& how = {}) {
        const std::size_t old_n = rows.size();
        const std::size_t new_n = next.size();
        auto same = [&](std::size_t old_at, std::size_t at) {
            return !how.same_row || how.same_row(rows[old_at], next[at]);
        };
        std::size_t head = 0;
        while (head < old_n && head < new_n && same(head, head)) ++head;
        std::size_t tail = 0;
        while (tail < old_n - head && tail < new_n - head &&
               same(old_n - 1 - tail, new_n - 1 - tail))
            ++tail;

        // The kept rows' changes by their new place; a kept row's old place is its new one
        // in the head and shifted by the size difference in the tail.
        std::vector<std::optional<QList<int>>> changes(new_n);
        auto old_place = [&](std::size_t at) { return at < head ? at : at + old_n - new_n; };
        auto keep = [&](std::size_t old_at, std::size_t at) {
            changes[at] = differ(rows[old_at], next[at], how);
            if (changes[at]) rows[old_at] = std::move(next[at]);
        };
        for (std::size_t i = 0; i < head; ++i) keep(i, i);
        for (std::size_t i = new_n - tail; i < new_n; ++i) keep(old_place(i), i);

        const auto from = static_cast<std::ptrdiff_t>(head);
        if (old_n - tail > head) {
            beginRemoveRows({}, static_cast<int>(head), static_cast<int>(old_n - tail - 1));
            rows.erase(rows.begin() + from,
                       rows.begin() + static_cast<std::ptrdiff_t>(old_n - tail));
            endRemoveRows();
        }
        const bool inserts = new_n - tail > head;
        if (inserts) {
            beginInsertRows({}, static_cast<int>(head), static_cast<int>(new_n - tail - 1));
            rows.insert(
                rows.begin() + from, std::make_move_iterator(next.begin() + from),
                std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(new_n - tail)));
        }
        if (how.stored) how.stored();
        if (inserts) endInsertRows();

        auto kept = [&](std::size_t at) { return at < head || at >= new_n - tail; };
        if (how.also_changed) {
            for (std::size_t at = 0; at < new_n; ++at) {
                if (kept(at) && !changes[at] && how.also_changed(old_place(at), at))
                    changes[at] = QList<int>{};
            }
        }
        bool any = old_n != head + tail || new_n != head + tail;
        for (std::size_t at = 0; at < new_n;) {
            if (!kept(at) || !changes[at]) {
                ++at;
                continue;
            }
            std::size_t end = at + 1;
            while (end < new_n && kept(end) && changes[end] == changes[at]) ++end;
            Q_EMIT dataChanged(index(static_cast<int>(at)), index(static_cast<int>(end - 1)),
                               *changes[at]);
            any = true;
            at = end;
        }
        return {any, old_n != new_n};
    }

    // One row taken in place; false when there is no such row (nothing is told) or it is
    // equal to the new one.
    template <typename Row>
    bool update_row(std::vector<Row>& rows, std::size_t at, Row row,
                    const RowUpdate<Row>& how = {}) {
        if (at >= rows.size()) return false;
        const auto roles = differ(rows[at], row, how);
        if (!roles) return false;
        rows[at] = std::move(row);
        const QModelIndex changed = index(static_cast<int>(at));
        Q_EMIT dataChanged(changed, changed, *roles);
        return true;
    }

  private:
    template <typename Row>
    static std::optional<QList<int>> differ(const Row& old, const Row& next,
                                            const RowUpdate<Row>& how) {
        if (how.changed_roles) return how.changed_roles(old, next);
        if (old == next) return std::nullopt;
        return QList<int>{};
    }
};

}  // namespace zorvan::framework
