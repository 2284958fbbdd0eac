// The History as the database holds it: a table over paged queries, so that memory stays
// the same whatever the number of items. Every read happens on a reading thread of the
// model's own (its own connection), never on the window's: the rows of a page show when the
// page has been read (until then a row's cells are empty), and the number of rows when the
// count is in. A new choice of rows (SetCriteria) first shows a screen of them (the newest,
// or the first ones when an item to keep is among them), then all of them once counted; it
// supersedes whatever was asked before, and the results of before are dropped.
// Refresh, called on a timer (its owner's), shows the items other writers (this window's
// store, a running `listen --history`) added since, and starts again after a clear. Under a
// search in bodies, the items added are those the text index reached since (the writer
// indexes items after recording them).
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "history/history_store.h"

namespace morvane {

// A sentence of the History (a failure to open or read it) in the user's language.
QString HistorySentence(const history::Message& message);
QString HistorySentence(const history::HistoryError& e);

class HistoryReadThread;

class HistoryStoreModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit HistoryStoreModel(QObject* parent = nullptr);
    // Stops the reading thread and waits for it (a query running is interrupted); nothing it
    // read is delivered afterwards.
    ~HistoryStoreModel() override;

    // Reads the database at `path` (it must exist with the current schema); false with the
    // sentence for the user when it cannot. The first rows come later (Reloaded).
    bool Open(const std::filesystem::path& path, QString* error);
    // The same with a reader already opened on that database (on another thread, say): the
    // model's reading thread takes it over.
    void Open(const std::filesystem::path& path, std::unique_ptr<history::Reader> reader);
    // A reader for Open with the model's cache size; throws history::HistoryError.
    static std::unique_ptr<history::Reader> OpenReader(const std::filesystem::path& path);
    bool IsOpen() const { return m_thread != nullptr; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Which items show, oldest first; the rows are read again. With `keep`, the item of that
    // id is looked for among the first rows: KeptRow says where it is once they are in.
    void SetCriteria(const history::Criteria& criteria, std::optional<std::int64_t> keep = {});
    const history::Criteria& Criteria() const { return m_criteria; }

    // Asks whether the database changed: new items are appended, anything else (items
    // deleted, a clear) reads the rows again. Cheap when nothing changed; nothing is asked
    // while the rows are being read or counted, or while the last look is not back.
    void Refresh();

    // The row's id and list columns when its page is in; nullopt otherwise (and out of
    // range). Asks for the page when it is not in.
    std::optional<history::Row> RowAt(int row) const;
    // Reads the item of `id` whole (bodies included); `done` is called on this thread with it
    // (nullopt when it is gone or cannot be read), unless the model is gone by then.
    void ReadItem(std::int64_t id, std::function<void(std::optional<HistoryItem>)> done);
    // The event types the database holds, as last read (with the rows, and when items come).
    const std::vector<std::string>& EventTypes() const { return m_eventTypes; }
    // The database's size on disk (file and log), as the last look found it.
    std::uint64_t DatabaseBytes() const { return m_databaseBytes; }
    // The items not searchable yet (the writer indexes their words after recording them),
    // as the last look found it. A search in bodies shows them once they are: its new items
    // are those the text index reached since.
    std::int64_t NotSearchable() const { return m_notSearchable; }
    // Whether the number of rows is the count of every match (false while it is counted:
    // the rows shown are the first screen's).
    bool CountKnown() const { return m_state == State::Shown; }
    // The row of the item to keep (SetCriteria), once the rows are in and when it is there.
    std::optional<int> KeptRow() const { return m_keptRow; }
    // Whether anything asked of the reading thread has not come back yet.
    bool Busy() const { return m_outstanding != 0; }
    // The last error reading the database (empty when none).
    const QString& LastError() const { return m_error; }
    // The rows kept in memory now (for tests and the bench: it stays bounded).
    std::size_t CachedRows() const;

    // For tests: called on the reading thread before each count of the rows (a slow disk).
    void SetBeforeCountForTests(std::function<void()> hook);
    // The row of the item of `id` among the rows read and kept; nullopt when not among them.
    std::optional<int> RowOfId(std::int64_t id) const;

  signals:
    // The rows were read again from the start (criteria, a clear, a deletion): the first
    // screen of them is in (the count may follow: Counted).
    void Reloaded();
    // Every matching row is now counted. `anew` when there were more than the first
    // screen's: the rows were then set anew (a reset), the screen's among them (RowOfId
    // finds a row again).
    void Counted(bool anew);
    // The event types read changed.
    void EventTypesChanged();
    // The database's size changed.
    void DatabaseBytesChanged();
    // The number of items not searchable yet changed.
    void NotSearchableChanged();

  private:
    friend class HistoryReadThread;
    struct Page {
        std::int64_t skip = 0;  // rows[0] is the page's row `skip` (a screen read from the end)
        std::vector<history::Row> rows;
        std::list<std::int64_t>::iterator lru;
    };
    // Where the rows are: being read (nothing shown), the first screen shown while the rest
    // are counted, or all of them counted.
    enum class State { Reading, Counting, Shown };
    // The first screen: the newest rows, or the first ones (the item to keep among them).
    enum class Screen { Newest, First };

    // What the reading thread sends back (on this thread).
    struct FirstScreen {
        std::uint64_t generation = 0;
        std::int64_t dataVersion = -1;
        std::int64_t maxId = 0;
        std::int64_t minId = 0;
        Screen screen = Screen::Newest;
        std::vector<history::Row> rows;  // oldest first
        std::optional<std::int64_t> count;  // set when the screen holds every match
        std::optional<int> keptRow;
        std::vector<std::string> eventTypes;
        std::uint64_t databaseBytes = 0;
        std::int64_t notSearchable = 0;
    };
    struct Look {
        std::uint64_t generation = 0;
        std::uint64_t databaseBytes = 0;
        bool reload = false;
        std::optional<std::int64_t> dataVersion;  // set when the database changed
        std::int64_t knownMaxId = 0;  // the highest id the look began from
        std::int64_t maxId = 0;
        std::optional<std::int64_t> notSearchable;  // set when the database changed
        std::vector<history::Row> added;
        std::optional<std::vector<std::string>> eventTypes;
        QString error;
    };

    void Request(std::int64_t index) const;
    void Keep(std::int64_t index, std::vector<history::Row> rows, std::int64_t skip = 0) const;
    void Place(std::int64_t position, const std::vector<history::Row>& rows);
    void Reset(std::optional<std::int64_t> keep);
    void Received(FirstScreen screen);
    void ReceivedCount(std::uint64_t generation, std::int64_t count);
    void ReceivedPage(std::uint64_t generation, std::int64_t index, std::vector<history::Row> rows,
                      const QString& error);
    void ReceivedLook(Look look);
    void Failed(std::uint64_t generation, const QString& error);
    void Done() const;
    void SetEventTypes(std::vector<std::string> types);
    void SetDatabaseBytes(std::uint64_t bytes);
    void SetNotSearchable(std::int64_t count);

    std::unique_ptr<HistoryReadThread> m_thread;
    std::filesystem::path m_path;
    std::function<void()> m_beforeCount;
    history::Criteria m_criteria;
    std::uint64_t m_generation = 0;
    State m_state = State::Reading;
    Screen m_screen = Screen::Newest;
    std::int64_t m_count = 0;
    // The highest id the rows could reach when they were last read (for a search in bodies,
    // how far the text index went).
    std::int64_t m_maxId = 0;
    std::int64_t m_minId = 0;
    std::int64_t m_dataVersion = -1;
    std::optional<int> m_keptRow;
    bool m_looking = false;  // a Refresh is out
    std::vector<std::string> m_eventTypes;
    std::uint64_t m_databaseBytes = 0;
    std::int64_t m_notSearchable = 0;
    // Pages by index (rows index * kPageRows ...), the most recently used first in m_lru;
    // the pages asked for and not in yet.
    mutable std::map<std::int64_t, Page> m_pages;
    mutable std::list<std::int64_t> m_lru;
    mutable std::set<std::int64_t> m_asked;
    mutable int m_outstanding = 0;
    QString m_error;
};

}  // namespace morvane
