// The inspector: the history of exchanges and reports as a table with a filter bar, the
// selected item in detail (status and headers apart from a pretty, coloured, foldable
// body), and the reports-per-second chart.
//
// The window adds one InspectorPanel and hands it the core's items on the UI thread
// (AddExchange, AddReport); JsonCheck gives the warning for a body that is not JSON.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "formats/har.h"
#include "core/reporter.h"
#include "ui/ui_bridge.h"  // the items' metatypes, declared once for every queued connection

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QTabBar;
class QTableView;
class QTimer;
class QTreeWidget;

namespace morvane::history {
class Reader;
class Store;
}  // namespace morvane::history

namespace morvane {

class HarExport;
class HarImport;
class HarStoreExport;
class HarStoreImport;
class HistoryFilter;
class HistoryFilterBar;
class HistoryModel;
class HistoryStoreModel;
class JsonHighlighter;
class ReportChart;

// Empty when `body` is one JSON value; otherwise the warning to show before sending, with
// the place of the first error ("... line 2, column 8 ...").
QString JsonCheck(const QString& body);

// One item in detail.
class InspectorView : public QWidget {
    Q_OBJECT
  public:
    enum class Mode { Pretty, Tree, Raw };

    explicit InspectorView(QWidget* parent = nullptr);

    void SetItem(const HistoryItem& item);
    void ClearItem();
    const std::optional<HistoryItem>& Item() const { return m_item; }

    void SetMode(Mode mode);
    Mode CurrentMode() const { return m_mode; }
    // Exchanges: 0 the request, 1 the reply. Reports have one part.
    void SetPart(int part);

    // What the views show now (for the copy buttons and tests).
    QString SummaryText() const;
    QString HeadText() const;
    QString BodyText() const;   // the body as shown (pretty, or raw)
    QString ErrorText() const;  // empty when the body is JSON (or empty)
    QTreeWidget* Tree() const { return m_tree; }
    QCheckBox* ClearSecrets() const { return m_inClear; }
    // The controls in the order Tab goes through them.
    QList<QWidget*> FocusOrder() const;

    // What the copy buttons put on the clipboard.
    QString BodyForCopy() const;  // the body exactly as received
    QString ItemForCopy() const;  // the summary and the raw bytes of every part
    QString CurlForCopy() const;  // exchanges; empty for reports

  protected:
    void changeEvent(QEvent* event) override;

  private:
    struct Opening;
    // Where the History is kept: in memory, in a database being opened, or in the database.
    enum class Database { Memory, Opening, Open };

    void Adopt(const std::filesystem::path& path, std::unique_ptr<history::Store> store,
               std::unique_ptr<history::Reader> reader);
    void Opened(const std::shared_ptr<Opening>& opening);
    void Retranslate();
    void ShowPart();
    void FillTree(std::string_view json);

    std::optional<HistoryItem> m_item;
    int m_part = 0;
    Mode m_mode = Mode::Pretty;
    std::string m_head;  // the current part's start line and headers
    std::string m_body;  // the current part's body, as received
    bool m_treeFilled = false;

    QLabel* m_summary = nullptr;
    QTabBar* m_parts = nullptr;
    QPlainTextEdit* m_headView = nullptr;
    QButtonGroup* m_modes = nullptr;
    QLabel* m_error = nullptr;
    QStackedWidget* m_stack = nullptr;
    QPlainTextEdit* m_text = nullptr;
    JsonHighlighter* m_highlighter = nullptr;
    QTreeWidget* m_tree = nullptr;
    QPushButton* m_copyBody = nullptr;
    QPushButton* m_copyItem = nullptr;
    QPushButton* m_copyCurl = nullptr;
    QCheckBox* m_inClear = nullptr;
};

class InspectorPanel : public QWidget {
    Q_OBJECT
  public:
    explicit InspectorPanel(QWidget* parent = nullptr);
    ~InspectorPanel() override;

    HistoryModel* History() const { return m_history; }
    HistoryFilter* Filter() const { return m_filter; }
    HistoryFilterBar* FilterBar() const { return m_bar; }
    QTableView* Table() const { return m_table; }
    InspectorView* Detail() const { return m_detail; }
    // The chart sits in the panel; a window may move it elsewhere (next to the server's
    // status line) by adding it to its own layout.
    ReportChart* Chart() const { return m_chart; }
    // Between the table with the chart (above) and the detail (below); between the table
    // and the chart.
    QSplitter* TableSplitter() const { return m_split; }
    QSplitter* ChartSplitter() const { return m_bottom; }

    // Writes the rows shown (all of them without a filter) to a HAR file in the background
    // (".har" is added to a name without an extension); HarExportFinished says how it went
    // (with the database: how many items it wrote, said in a box too). False when an export is already running. The
    // secrets are masked in it unless "Include secrets" (harIncludeSecrets) is checked.
    bool StartHarExport(const QString& path);
    // The values of secret variables sent in this session: an export masks them wherever
    // they appear (a reply that echoes one). Kept in memory only.
    void NoteSecretValues(const std::vector<std::string>& values);
    bool IsExporting() const { return m_export != nullptr || m_storeExport != nullptr; }
    // Tests: no message box when an export or an import fails.
    void SetQuietExportErrors(bool quiet) { m_quietExportErrors = quiet; }
    // Adds the entries of a HAR file to the history, read in the background;
    // HarImportFinished says how it went (with the database: how many items it added and
    // how many were there already, said in a box too). False when an import is already running.
    bool StartHarImport(const QString& path);
    bool IsImporting() const { return m_import != nullptr || m_storeImport != nullptr; }

    // Puts the items that arrived since the last batch into the table now (with the
    // database: shows what was committed since the last look).
    void FlushPending();

    // Keeps the History in the database at `path` from now on: every item the panel is
    // given is recorded there (by the store's writer thread, never waited for), and the
    // table shows the database, a page at a time: what was recorded before, and what other
    // programs (listen --history) record meanwhile. False with the sentence when it cannot
    // be opened; the panel then keeps its history in memory.
    bool UseDatabase(const std::filesystem::path& path, QString* error);
    // The same without waiting: the database is opened (created or upgraded) on a thread of
    // its own, then DatabaseOpened says how it went. Items given to the panel meanwhile wait
    // and go where the History ends up: to the database, or to memory when it could not be
    // opened. No export or import starts while it opens.
    void OpenDatabase(const std::filesystem::path& path);
    bool IsOpeningDatabase() const { return m_database == Database::Opening; }
    bool UsesDatabase() const { return m_store != nullptr; }
    HistoryStoreModel* StoredHistory() const { return m_stored; }
    // Items given to the panel that the database could not record (0 without one).
    std::uint64_t NotRecorded() const;
    // With the database: items older than this many days are deleted (now, then every
    // hour); 0 keeps everything. The choice beside the buttons sets it too.
    void SetKeepDays(int days);
    int KeepDays() const;

  signals:
    // The count of items the database could not record went up.
    void NotRecordedChanged(qulonglong count);
    // The user chose how long the History keeps its items (for the window's settings).
    void KeepDaysChanged(int days);
    void HarExportFinished(bool ok, const QString& error);
    void HarImportFinished(bool ok, const QString& error);
    // OpenDatabase is done: the History is in the database, or (with the sentence saying
    // why) in memory.
    void DatabaseOpened(bool ok, const QString& error);

  public slots:
    void AddExchange(const ExchangeItem& item);
    void AddReport(const ReportItem& item);
    void ClearHistory();

  protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    struct Opening;
    // Where the History is kept: in memory, in a database being opened, or in the database.
    enum class Database { Memory, Opening, Open };

    void Adopt(const std::filesystem::path& path, std::unique_ptr<history::Store> store,
               std::unique_ptr<history::Reader> reader);
    void Opened(const std::shared_ptr<Opening>& opening);
    void Retranslate();
    // Widens the name and peer columns to what they hold.
    void FitColumns();
    void ApplyCriteria();
    void CurrentChanged();
    void Placed();
    void Record(HistoryItem item);
    void Poll();
    void RefreshEventTypes();
    void ApplyRetention();
    void ShowDatabaseSize();
    void Schedule();
    template <class Job>
    void Watch(std::unique_ptr<Job>& job, QPushButton* button, const char* progress,
               const QString& title, bool& cancelled,
               void (InspectorPanel::*finished)(bool, const QString&));

    HistoryModel* m_history = nullptr;
    HistoryFilter* m_filter = nullptr;
    HistoryFilterBar* m_bar = nullptr;
    QTableView* m_table = nullptr;
    InspectorView* m_detail = nullptr;
    ReportChart* m_chart = nullptr;
    QSplitter* m_split = nullptr;
    QSplitter* m_bottom = nullptr;
    QTimer* m_flush = nullptr;
    std::vector<HistoryItem> m_pending;
    std::optional<std::size_t> m_anchor;  // the exchange "what came after" starts from
    QPushButton* m_exportButton = nullptr;
    QCheckBox* m_includeSecrets = nullptr;
    std::vector<std::string> m_secretValues;
    std::unique_ptr<HarExport> m_export;
    bool m_quietExportErrors = false;
    bool m_exportCancelled = false;  // by the user: no message box
    QPushButton* m_importButton = nullptr;
    QPushButton* m_clearButton = nullptr;
    std::set<int> m_userSized;  // columns the user has sized
    bool m_fittingColumns = false;
    std::unique_ptr<HarImport> m_import;
    bool m_importCancelled = false;
    // With the database (UseDatabase): its writer, the table's model and the anchor of
    // "what came after" by id.
    Database m_database = Database::Memory;
    std::shared_ptr<Opening> m_opening;  // while OpenDatabase runs: what its thread opened
    std::thread m_openingThread;
    std::unique_ptr<history::Store> m_store;
    HistoryStoreModel* m_stored = nullptr;
    std::unique_ptr<HarStoreExport> m_storeExport;
    std::unique_ptr<HarStoreImport> m_storeImport;
    QTimer* m_poll = nullptr;
    std::optional<std::int64_t> m_anchorId;
    // The item the detail view shows or is reading (by id), and whether the rows read for
    // new criteria are still to be placed (the item kept selected, else the newest in view).
    std::optional<std::int64_t> m_detailId;
    bool m_placing = false;
    // Where the view was when the rows were last set anew: the item selected, and whether
    // the newest row was in view.
    std::optional<std::int64_t> m_resetId;
    bool m_resetFollow = false;
    bool m_follow = false;
    std::uint64_t m_notRecordedSaid = 0;
    QComboBox* m_keep = nullptr;
    QLabel* m_size = nullptr;
    QTimer* m_retention = nullptr;
    std::uint64_t m_sizeShown = ~std::uint64_t{0};
    std::int64_t m_notSearchableShown = -1;
};

}  // namespace morvane
