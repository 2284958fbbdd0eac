// The History as the database holds it: a table over paged queries, so that memory stays
// the same whatever the number of items. Rows are read a page at a time when a view asks
// for them (a few pages are kept); the bodies are read only for the item asked for.
// Refresh, called on a timer (its owner's), shows the items other writers (this window's store, a
// running `listen --history`) added since, and starts again after a clear.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "history/history_store.h"

namespace morvane {

class HistoryStoreModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit HistoryStoreModel(QObject* parent = nullptr);
    ~HistoryStoreModel() override;

    // Reads the database at `path` (it must exist with the current schema); false with the
    // sentence for the user when it cannot.
    bool Open(const std::filesystem::path& path, QString* error);
    bool IsOpen() const { return m_reader != nullptr; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Which items show, oldest first. Reads the first rows again.
    void SetCriteria(const history::Criteria& criteria);
    const history::Criteria& Criteria() const { return m_criteria; }

    // Looks whether the database changed: new items are appended, anything else (items
    // deleted, a clear) reads the rows again. Cheap when nothing changed.
    void Refresh();

    // The row's id and list columns; nullopt out of range (or when it cannot be read).
    std::optional<history::Row> RowAt(int row) const;
    // The row's item whole, bodies included, read now.
    std::optional<HistoryItem> Item(int row) const;
    // The event types and senders the database holds.
    std::vector<std::string> EventTypes() const;
    // The last error reading the database (empty when none).
    const QString& LastError() const { return m_error; }
    // The rows kept in memory now (for tests and the bench: it stays bounded).
    std::size_t CachedRows() const;

  signals:
    // The rows were read again from the start (criteria, a clear, a deletion).
    void Reloaded();

  private:
    struct Page {
        std::vector<history::Row> rows;
        std::list<std::int64_t>::iterator lru;
    };
    const Page* PageOf(std::int64_t index) const;
    std::vector<history::Row> ReadPage(std::int64_t index) const;
    void Reload();
    void Failed(const history::HistoryError& e) const;

    std::unique_ptr<history::Reader> m_reader;
    history::Criteria m_criteria;
    std::int64_t m_count = 0;
    std::int64_t m_maxId = 0;  // the highest id when the rows were last read
    std::int64_t m_minId = 0;
    std::int64_t m_dataVersion = -1;
    // Pages by index (rows index * kPageRows ...), the most recently used first in m_lru.
    mutable std::map<std::int64_t, Page> m_pages;
    mutable std::list<std::int64_t> m_lru;
    mutable QString m_error;
};

}  // namespace morvane
