// The inspector: the history model under QAbstractItemModelTester, search and filters and
// "what came after" on a fixture history, the detail view, the body check, HAR through the
// panel and the chart's counts.
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QLegend>
#include <QLegendMarker>
#include <QSemaphore>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <memory>

#include "ui/dialog_layer.h"
#include "ui/history_filter.h"
#include "ui/history_model.h"
#include "ui/har_export.h"
#include "ui/history_store_model.h"
#include "ui/inspector.h"
#include "qtest_shards.h"
#include "ui/report_chart.h"

using namespace morvane;
using namespace std::chrono_literals;

namespace {

const WallClock::time_point kStart = WallClock::time_point(std::chrono::seconds(1'765'000'000));

ExchangeItem Exchange(std::chrono::milliseconds at, const char* name, int status,
                      const char* replyBody, ExchangeFailure failure = ExchangeFailure::None) {
    ExchangeItem item;
    item.started = kStart + at;
    item.requestName = name;
    item.host = "192.168.1.20";
    item.port = 8088;
    item.https = true;
    item.request = std::string("POST /api/v2.0.0/") + name +
                   "?token=tok HTTP/1.1\r\nHost: 192.168.1.20\r\nContent-Length:26\r\n\r\n"
                   "{\"number\":\"1001\",\"n\":1.0}";
    if (status != 0) {
        item.reply = "HTTP/1.1 " + std::to_string(status) +
                     " X\r\nContent-Type: application/json\r\n\r\n" + replyBody;
    }
    item.statusCode = status;
    item.statusText = status != 0 ? "X" : "";
    item.duration = 200ms;
    item.bytesSent = item.request.size();
    item.bytesReceived = item.reply.size();
    item.failure = failure;
    item.outcome = status != 0 ? "answered" : "no answer";
    return item;
}

ReportItem Report(std::chrono::milliseconds at, const char* sender, const std::string& json,
                  bool logged = true) {
    ReportItem item;
    item.received = kStart + at;
    item.senderAddress = sender;
    item.senderPort = 40000;
    item.http = true;
    item.method = "POST";
    item.target = "/";
    item.raw =
        "POST / HTTP/1.1\r\nContent-Length:" + std::to_string(json.size()) + "\r\n\r\n" + json;
    item.json = json;
    item.logged = logged;
    item.answeredStatus = logged ? 200 : 503;
    return item;
}

// Exports what the panel shows and waits for the outcome.
bool Export(InspectorPanel& panel, const QString& path) {
    QSignalSpy finished(&panel, &InspectorPanel::HarExportFinished);
    if (!panel.StartHarExport(path) || !finished.wait(30000))
        return false;
    return finished.at(0).at(0).toBool();
}

bool Import(InspectorPanel& panel, const QString& path) {
    QSignalSpy finished(&panel, &InspectorPanel::HarImportFinished);
    if (!panel.StartHarImport(path) || !finished.wait(30000))
        return false;
    return finished.at(0).at(0).toBool();
}

// Rows: 0 dial (200) at 0 s, 1 ring from .30 at 1 s, 2 answer from .30 at 5 s,
// 3 hangup from .31 at 12 s (after the window), 4 login (404) at 20 s, 5 status report
// (type member) from .30 at 21 s, 6 failed query at 30 s, 7 bye report at 31 s, not logged,
// no type.
std::vector<HistoryItem> Fixture() {
    return {
        Exchange(0ms, "call/dial", 200, R"({"status":"Success"})"),
        Report(1000ms, "10.0.0.30", R"({"event":"Ring","ext":"1001"})"),
        Report(5000ms, "10.0.0.30", R"({"event":"Answer","ext":"1001"})"),
        Report(12'000ms, "10.0.0.31", R"({"event":"Hangup","ext":"1001"})"),
        Exchange(20'000ms, "login", 404, R"({"status":"Failed","errno":"10002"})"),
        Report(21'000ms, "10.0.0.30", R"({"type":"ExtensionStatus","status":"Idle"})"),
        Exchange(30'000ms, "extension/query", 0, "", ExchangeFailure::NoAnswer),
        Report(31'000ms, "10.0.0.32", R"({"bye":true})", false),
    };
}

// A History database in `dir` holding `items` (ids 1, 2, ... in their order).
std::filesystem::path DatabaseWith(const QTemporaryDir& dir, const std::vector<HistoryItem>& items) {
    const std::filesystem::path path = dir.filePath(QStringLiteral("history.sqlite")).toStdString();
    history::Message error;
    auto store = history::Store::Open(path, &error);
    if (store == nullptr) {
        qWarning("%s", error.English().c_str());
        return path;
    }
    for (const HistoryItem& item : items)
        store->Add(item);
    store->Close();
    return path;
}

// Waits (ten seconds at most) until nothing asked of the model's reading thread is out.
bool Settled(const HistoryStoreModel& model) {
    return QTest::qWaitFor([&model] { return !model.Busy(); }, 10000);
}

// A look at the database, waited for.
bool Looked(HistoryStoreModel& model) {
    if (!Settled(model))
        return false;
    model.Refresh();
    return Settled(model);
}

// The row once its page is in (asked for, and waited for).
std::optional<history::Row> RowIn(const HistoryStoreModel& model, int row) {
    std::optional<history::Row> r;
    if (!QTest::qWaitFor([&] { return (r = model.RowAt(row)).has_value(); }, 10000))
        return std::nullopt;
    return r;
}

// The row's item whole, read on the model's thread and waited for.
std::optional<HistoryItem> ItemOf(HistoryStoreModel& model, int row) {
    const auto r = RowIn(model, row);
    if (!r)
        return std::nullopt;
    // Shared: an answer after the deadline finds it still there.
    auto read = std::make_shared<std::optional<std::optional<HistoryItem>>>();
    model.ReadItem(r->id, [read](std::optional<HistoryItem> item) { *read = std::move(item); });
    if (!QTest::qWaitFor([&read] { return read->has_value(); }, 10000))
        return std::nullopt;
    return **read;
}

// The rows the database's history shows once read, as fixture rows (ids count from 1).
QList<int> Shown(const HistoryStoreModel& model) {
    QList<int> rows;
    if (!Settled(model))
        return {-2};
    for (int r = 0; r < model.rowCount(); ++r) {
        const auto row = RowIn(model, r);
        rows << (row ? int(row->id - 1) : -1);
    }
    return rows;
}

// A cell once its row is in.
QVariant CellIn(const HistoryStoreModel& model, int row, int column, int role = Qt::DisplayRole) {
    if (!RowIn(model, row))
        return QStringLiteral("(not read)");
    return model.index(row, column).data(role);
}

QList<int> Shown(const HistoryFilter& filter) {
    QList<int> rows;
    for (int r = 0; r < filter.rowCount(); ++r)
        rows << filter.mapToSource(filter.index(r, 0)).row();
    return rows;
}

}  // namespace

class HistoryTest : public QObject {
    Q_OBJECT
  private slots:
    void modelPassesTheTester() {
        HistoryModel model;
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.AddExchange(std::get<ExchangeItem>(Fixture()[0]));
        model.AddReport(std::get<ReportItem>(Fixture()[1]));
        model.Append(Fixture());
        QCOMPARE(model.rowCount(), 10);
        QCOMPARE(model.columnCount(), int(HistoryModel::ColumnCount));
        HistoryFilter filter;
        QAbstractItemModelTester filterTester(
            &filter, QAbstractItemModelTester::FailureReportingMode::QtTest);
        filter.SetHistory(&model);
        HistoryCriteria criteria;
        criteria.text = "ring";
        filter.SetCriteria(criteria);
        model.Append(Fixture());
        QCOMPARE(filter.rowCount(), 3);
        model.Clear();
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(filter.rowCount(), 0);
    }

    void columnsAndItemsComeBackExactly() {
        HistoryModel model;
        QSignalSpy types(&model, &HistoryModel::EventTypeAdded);
        model.Append(Fixture());
        const auto cell = [&model](int row, int column) {
            return model.index(row, column).data().toString();
        };
        QCOMPARE(cell(0, HistoryModel::NameColumn), QStringLiteral("call/dial"));
        QCOMPARE(cell(0, HistoryModel::PeerColumn), QStringLiteral("192.168.1.20:8088"));
        QCOMPARE(cell(0, HistoryModel::ProtocolColumn), QStringLiteral("HTTPS"));
        QCOMPARE(cell(0, HistoryModel::StatusColumn), QStringLiteral("200 X"));
        QCOMPARE(cell(0, HistoryModel::DurationColumn), QStringLiteral("200.0 ms"));
        QCOMPARE(cell(1, HistoryModel::NameColumn), QStringLiteral("Ring"));
        QCOMPARE(cell(1, HistoryModel::PeerColumn), QStringLiteral("10.0.0.30:40000"));
        QCOMPARE(cell(5, HistoryModel::NameColumn), QStringLiteral("ExtensionStatus"));
        QCOMPARE(cell(6, HistoryModel::StatusColumn), QStringLiteral("failed"));
        QCOMPARE(cell(7, HistoryModel::NameColumn), QString());
        QCOMPARE(cell(7, HistoryModel::ResultColumn), QStringLiteral("not logged"));
        QCOMPARE(types.count(), 4);  // Ring, Answer, Hangup, ExtensionStatus
        QCOMPARE(model.EventTypes().at("Ring"), std::size_t(1));

        auto fixture = Fixture();
        // A logged JSON that differs from the body, and raw bytes that are not UTF-8.
        ReportItem rewritten = Report(40'000ms, "10.0.0.33", "{\"a\":\t1}");
        rewritten.json = "{\"a\": 1}";
        rewritten.raw += "\xff";
        model.AddReport(rewritten);
        fixture.push_back(rewritten);
        for (std::size_t row = 0; row < fixture.size(); ++row) {
            QCOMPARE(HarEntry(model.Item(row)), HarEntry(fixture[row]));
        }
    }

    void filters_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kinds");  // q r e: requests, replies, reports
        QTest::addColumn<QString>("eventType");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<int>("status");
        QTest::addColumn<QList<int>>("rows");
        const int any = int(StatusClass::Any);
        QTest::newRow("nothing set") << ""
                                     << "qre"
                                     << ""
                                     << "" << any << QList<int>{0, 1, 2, 3, 4, 5, 6, 7};
        QTest::newRow("text in a report body, any case") << "HANGUP"
                                                         << "qre"
                                                         << ""
                                                         << "" << any << QList<int>{3};
        QTest::newRow("text in a reply body") << "10002"
                                              << "qre"
                                              << ""
                                              << "" << any << QList<int>{4};
        QTest::newRow("reply text, requests only") << "10002"
                                                   << "qe"
                                                   << ""
                                                   << "" << any << QList<int>{};
        QTest::newRow("request text, replies only") << "\"number\""
                                                    << "r"
                                                    << ""
                                                    << "" << any << QList<int>{};
        QTest::newRow("request text, requests") << "\"number\""
                                                << "q"
                                                << ""
                                                << "" << any << QList<int>{0, 4, 6};
        QTest::newRow("name") << "login"
                              << "qre"
                              << ""
                              << "" << any << QList<int>{4};
        QTest::newRow("reports only") << ""
                                      << "e"
                                      << ""
                                      << "" << any << QList<int>{1, 2, 3, 5, 7};
        QTest::newRow("exchanges only") << ""
                                        << "qr"
                                        << ""
                                        << "" << any << QList<int>{0, 4, 6};
        QTest::newRow("event type") << ""
                                    << "qre"
                                    << "Answer"
                                    << "" << any << QList<int>{2};
        QTest::newRow("type member") << ""
                                     << "qre"
                                     << "ExtensionStatus"
                                     << "" << any << QList<int>{5};
        QTest::newRow("sender") << ""
                                << "qre"
                                << ""
                                << "10.0.0.30" << any << QList<int>{1, 2, 5};
        QTest::newRow("2xx") << ""
                             << "qre"
                             << ""
                             << "" << int(StatusClass::Success) << QList<int>{0, 1, 2, 3, 5};
        QTest::newRow("4xx") << ""
                             << "qre"
                             << ""
                             << "" << int(StatusClass::ClientError) << QList<int>{4};
        QTest::newRow("5xx") << ""
                             << "qre"
                             << ""
                             << "" << int(StatusClass::ServerError) << QList<int>{7};
        QTest::newRow("failed") << ""
                                << "qre"
                                << ""
                                << "" << int(StatusClass::Failed) << QList<int>{6, 7};
        QTest::newRow("all together")
            << "1001"
            << "e"
            << ""
            << "10.0.0.3" << int(StatusClass::Success) << QList<int>{1, 2, 3};
    }

    void filters() {
        QFETCH(QString, text);
        QFETCH(QString, kinds);
        QFETCH(QString, eventType);
        QFETCH(QString, sender);
        QFETCH(int, status);
        QFETCH(QList<int>, rows);
        HistoryModel model;
        model.Append(Fixture());
        HistoryFilter filter;
        filter.SetHistory(&model);
        HistoryCriteria c;
        c.text = text.toStdString();
        c.requests = kinds.contains(QLatin1Char('q'));
        c.replies = kinds.contains(QLatin1Char('r'));
        c.reports = kinds.contains(QLatin1Char('e'));
        c.eventType = eventType.toStdString();
        c.sender = sender.toStdString();
        c.status = StatusClass(status);
        filter.SetCriteria(c);
        QCOMPARE(Shown(filter), rows);
    }

    // An exchange whose reply said the call failed keeps HTTP's status and shows as
    // failed: "failed" finds it with the transport failures, "the PBX said failed" finds it
    // alone, and 2xx still finds it by its HTTP status. The bar offers the entry.
    void pbxFailureShowsAsFailed() {
        ExchangeItem refused =
            Exchange(0ms, "extension/query", 200, R"({"status":"Failed","errcode":10005})");
        refused.pbxFailure = "Failed: 10005";
        HistoryModel model;
        model.Append({refused, Exchange(1000ms, "login", 200, R"({"status":"Success"})"),
                      Exchange(2000ms, "call/dial", 0, "", ExchangeFailure::NoAnswer),
                      Report(3000ms, "10.0.0.30", R"({"event":"Ring"})")});
        QCOMPARE(model.index(0, HistoryModel::StatusColumn).data().toString(),
                 QStringLiteral("200 X · failed"));
        QCOMPARE(model.index(1, HistoryModel::StatusColumn).data().toString(),
                 QStringLiteral("200 X"));
        HistoryFilter filter;
        filter.SetHistory(&model);
        const std::pair<StatusClass, QList<int>> expected[] = {
            {StatusClass::PbxFailed, {0}},
            {StatusClass::Failed, {0, 2}},
            {StatusClass::Success, {0, 1, 3}},
            {StatusClass::Any, {0, 1, 2, 3}},
        };
        for (const auto& [status, rows] : expected) {
            HistoryCriteria c;
            c.status = status;
            filter.SetCriteria(c);
            QCOMPARE(Shown(filter), rows);
        }

        HistoryFilterBar bar;
        const QString said = QStringLiteral("the PBX said failed");
        QComboBox* statuses = nullptr;
        for (QComboBox* box : bar.findChildren<QComboBox*>()) {
            if (box->findText(said) >= 0)
                statuses = box;
        }
        QVERIFY(statuses != nullptr);
        statuses->setCurrentIndex(statuses->findText(said));
        QCOMPARE(bar.Criteria().status, StatusClass::PbxFailed);
    }

    void whatCameAfter_data() {
        QTest::addColumn<int>("anchor");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QList<int>>("rows");
        QTest::newRow("dial, 10 s") << 0 << 10 << QList<int>{0, 1, 2};
        QTest::newRow("dial, 12 s") << 0 << 12 << QList<int>{0, 1, 2, 3};
        QTest::newRow("dial, 1 s") << 0 << 1 << QList<int>{0, 1};
        QTest::newRow("login, 10 s") << 4 << 10 << QList<int>{4, 5};
        QTest::newRow("query, 10 s: only the bye") << 6 << 10 << QList<int>{6, 7};
    }

    void whatCameAfter() {
        QFETCH(int, anchor);
        QFETCH(int, seconds);
        QFETCH(QList<int>, rows);
        HistoryModel model;
        model.Append(Fixture());
        HistoryFilter filter;
        filter.SetHistory(&model);
        HistoryCriteria c;
        c.afterRow = std::size_t(anchor);
        c.within = std::chrono::seconds(seconds);
        filter.SetCriteria(c);
        QCOMPARE(Shown(filter), rows);
        // A report that arrives later inside the window shows up at once.
        model.AddReport(
            Report(std::chrono::milliseconds(anchor == 0 ? 800 : 20'500), "10.0.0.40", "{}"));
        QCOMPARE(filter.rowCount(), rows.size() + (anchor == 6 ? 0 : 1));
    }

    // The database's history: the same table of cases, the same cells, items whole.
    void storedModelPassesTheTester() {
        QTemporaryDir dir;
        const auto path = DatabaseWith(dir, Fixture());
        HistoryStoreModel model;
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        QString error;
        QVERIFY2(model.Open(path, &error), qPrintable(error));
        QVERIFY(Settled(model));
        QCOMPARE(model.rowCount(), 8);
        QVERIFY(model.CountKnown());
        QCOMPARE(model.columnCount(), int(HistoryModel::ColumnCount));

        // Another writer adds: the rows appear at the end, without a reset.
        history::Message why;
        auto store = history::Store::Open(path, &why);
        QVERIFY(store != nullptr);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        for (const HistoryItem& item : Fixture())
            store->Add(item);
        store->Flush();
        QVERIFY(Looked(model));
        QCOMPARE(model.rowCount(), 16);
        QCOMPARE(resets.count(), 0);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(CellIn(model, 15, HistoryModel::NameColumn).toString(), QString());
        QCOMPARE(CellIn(model, 12, HistoryModel::NameColumn).toString(), QStringLiteral("login"));
        QCOMPARE(CellIn(model, 13, HistoryModel::NameColumn).toString(), QStringLiteral("ExtensionStatus"));
        // Nothing new: nothing happens.
        QVERIFY(Looked(model));
        QCOMPARE(inserted.count(), 1);

        // Searched: the new items that match appear, the others do not.
        HistoryCriteria ring;
        ring.text = "ring";
        model.SetCriteria(StoreCriteria(ring, std::nullopt));
        QVERIFY(Settled(model));
        QCOMPARE(model.rowCount(), 2);
        store->Add(Fixture()[1]);
        store->Add(Fixture()[0]);
        store->Flush();
        QVERIFY(Looked(model));
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(Shown(model), (QList<int>{1, 9, 16}));

        // A clear reads the rows again: none.
        store->Clear();
        store->Flush();
        QVERIFY(Looked(model));
        QCOMPARE(model.rowCount(), 0);
        model.SetCriteria({});
        QVERIFY(Settled(model));
        QCOMPARE(model.rowCount(), 0);
        // What comes after a clear shows.
        store->Add(Fixture()[4]);
        store->Flush();
        QVERIFY(Looked(model));
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(CellIn(model, 0, HistoryModel::NameColumn).toString(), QStringLiteral("login"));
    }

    // A search in bodies shows the items the writer indexes after they were recorded, at the
    // look after they are indexed (not lost to a look that saw their rows first).
    void storedSearchShowsItemsIndexedLater() {
        QTemporaryDir dir;
        const auto path = DatabaseWith(dir, Fixture());
        HistoryStoreModel model;
        QVERIFY(model.Open(path, nullptr));
        HistoryCriteria ring;
        ring.text = "ring";
        model.SetCriteria(StoreCriteria(ring, std::nullopt));
        QVERIFY(Settled(model));
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.NotSearchable(), 0);
        history::Message why;
        auto store = history::Store::Open(path, &why);
        QVERIFY(store != nullptr);
        QSignalSpy notSearchable(&model, &HistoryStoreModel::NotSearchableChanged);
        store->HoldIndexing(true);
        store->Add(Fixture()[1]);
        store->Add(Fixture()[0]);
        store->Flush();  // held: the rows only
        QVERIFY(Looked(model));
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.NotSearchable(), 2);
        QCOMPARE(notSearchable.count(), 1);
        // A criterion set meanwhile reads what is searchable, and waits for the rest too.
        model.SetCriteria(StoreCriteria(ring, std::nullopt));
        QVERIFY(Settled(model));
        QCOMPARE(model.rowCount(), 1);
        store->HoldIndexing(false);
        store->Flush();
        QVERIFY(Looked(model));
        QCOMPARE(model.NotSearchable(), 0);
        QCOMPARE(Shown(model), (QList<int>{1, 8}));
        // Without a search, every row shows.
        model.SetCriteria({});
        QVERIFY(Settled(model));
        QCOMPARE(model.rowCount(), 10);
    }

    void storedModelKeepsFewRowsInMemory() {
        QTemporaryDir dir;
        std::vector<HistoryItem> many;
        for (int i = 0; i < 20000; ++i)
            many.push_back(Report(std::chrono::milliseconds(i), "10.0.0.30",
                                  "{\"event\":\"Tick\",\"n\":" + std::to_string(i) + "}"));
        const auto path = DatabaseWith(dir, many);
        HistoryStoreModel model;
        QVERIFY(model.Open(path, nullptr));
        QVERIFY(Settled(model));
        QCOMPARE(model.rowCount(), 20000);
        QVERIFY(model.CountKnown());
        // Every row read in turn, then jumps: each row is the one recorded at its place.
        for (int row = 0; row < model.rowCount(); ++row) {
            const auto r = RowIn(model, row);
            QVERIFY(r.has_value());
            QCOMPARE(r->id, std::int64_t(row + 1));
        }
        QVERIFY(model.CachedRows() <= 48 * 128);
        for (const int row : {19999, 0, 15000, 4000, 10001, 10000, 9999, 19872, 19871, 128}) {
            const auto r = RowIn(model, row);
            QVERIFY(r.has_value());
            QCOMPARE(r->id, std::int64_t(row + 1));
        }
        // A page read backwards from the one after it.
        QCOMPARE(RowIn(model, 5999)->id, std::int64_t(6000));
        // Rows asked for all over at once (a scroll bar dragged): the last ones asked for
        // come, the rows are right, and what was asked for in between need not be read.
        for (int row = 0; row < 20000; row += 300)
            model.RowAt(row);
        QVERIFY(Settled(model));
        for (const int row : {19800, 12345, 300}) {
            const auto r = RowIn(model, row);
            QVERIFY(r.has_value());
            QCOMPARE(r->id, std::int64_t(row + 1));
        }
        QVERIFY(model.CachedRows() <= 48 * 128);
        // The same jumps through a filter (the rows' ids are not known from their places).
        HistoryCriteria ticks;
        ticks.eventType = "Tick";
        model.SetCriteria(StoreCriteria(ticks, std::nullopt));
        QVERIFY(Settled(model));
        QCOMPARE(model.rowCount(), 20000);
        for (const int row : {19999, 0, 15000, 4000, 10001, 10000, 9999, 12345, 128}) {
            const auto r = RowIn(model, row);
            QVERIFY(r.has_value());
            QCOMPARE(r->id, std::int64_t(row + 1));
        }
        const auto item = ItemOf(model, 123);
        QVERIFY(item.has_value());
        QCOMPARE(std::get<ReportItem>(*item).json, std::string("{\"event\":\"Tick\",\"n\":123}"));
    }

    // A count that takes long (held here until let go) holds nothing up: the newest rows
    // show first, newer criteria supersede older ones (only the last one's rows show), the
    // count puts the older rows before them, and an item to keep among the first rows
    // shows the first rows instead, the rest following.
    void storedModelShowsAScreenWhileCounting() {
        QTemporaryDir dir;
        std::vector<HistoryItem> many;
        for (int i = 0; i < 6000; ++i) {
            many.push_back(Report(std::chrono::milliseconds(i), "10.0.0.30",
                                  i % 2 == 0 ? R"({"event":"Ring"})" : R"({"event":"Hangup"})"));
        }
        const auto path = DatabaseWith(dir, many);
        QSemaphore counts;  // one count each
        HistoryStoreModel model;
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.SetBeforeCountForTests([&counts] { counts.acquire(); });
        // Let go of whatever count is held when the test ends, however it ends.
        const std::unique_ptr<QSemaphore, void (*)(QSemaphore*)> release(
            &counts, [](QSemaphore* s) { s->release(1000); });
        QSignalSpy reloaded(&model, &HistoryStoreModel::Reloaded);
        QSignalSpy counted(&model, &HistoryStoreModel::Counted);
        QVERIFY(model.Open(path, nullptr));
        QTRY_COMPARE(reloaded.count(), 1);
        QCOMPARE(model.rowCount(), 128);
        QVERIFY(!model.CountKnown());
        QCOMPARE(model.RowAt(0)->id, std::int64_t(5873));
        QCOMPARE(model.RowAt(127)->id, std::int64_t(6000));

        HistoryCriteria ring;
        ring.eventType = "Ring";
        HistoryCriteria hangup;
        hangup.eventType = "Hangup";
        model.SetCriteria(StoreCriteria(ring, std::nullopt));
        model.SetCriteria(StoreCriteria(hangup, std::nullopt));
        counts.release(1);  // the first count, of no use now: not made
        QTRY_COMPARE(reloaded.count(), 2);
        QCOMPARE(counted.count(), 0);
        QCOMPARE(model.rowCount(), 128);
        QVERIFY(!model.CountKnown());
        for (const int row : {0, 127})
            QCOMPARE(model.RowAt(row)->id, std::int64_t(6000 - 2 * (127 - row)));
        // Counted: the rows are set anew, the older ones before the screen's.
        counts.release(1);
        QTRY_VERIFY(model.CountKnown());
        QCOMPARE(counted.count(), 1);
        QCOMPARE(counted.at(0).at(0).toBool(), true);
        QCOMPARE(model.rowCount(), 3000);
        QCOMPARE(model.RowOfId(6000), std::optional<int>(2999));
        QCOMPARE(model.RowOfId(5746), std::optional<int>(2872));
        // Around where the screen went: its rows, and the ones read before them.
        for (const int row : {2999, 2872, 2871, 2816, 2815, 0, 1500}) {
            const auto r = RowIn(model, row);
            QVERIFY(r.has_value());
            QCOMPARE(r->id, std::int64_t(2 * row + 2));
        }
        QVERIFY(Settled(model));
        QCOMPARE(reloaded.count(), 2);

        // An item to keep among the first rows: they show, with it, then the rest.
        model.SetCriteria(StoreCriteria(hangup, std::nullopt), std::int64_t(2000));
        QTRY_COMPARE(reloaded.count(), 3);
        QCOMPARE(model.rowCount(), 2048);
        QVERIFY(!model.CountKnown());
        QCOMPARE(model.KeptRow(), std::optional<int>(999));
        QCOMPARE(model.RowAt(999)->id, std::int64_t(2000));
        counts.release(1);
        QTRY_VERIFY(model.CountKnown());
        QCOMPARE(model.rowCount(), 3000);
        QCOMPARE(model.KeptRow(), std::optional<int>(999));
        QCOMPARE(model.RowOfId(2000), std::optional<int>(999));
        QCOMPARE(RowIn(model, 2999)->id, std::int64_t(6000));
        QCOMPARE(RowIn(model, 2047)->id, std::int64_t(4096));
        QCOMPARE(RowIn(model, 2048)->id, std::int64_t(4098));

        // One not among them: the newest rows.
        model.SetCriteria(StoreCriteria(ring, std::nullopt), std::int64_t(2000));
        QTRY_COMPARE(reloaded.count(), 4);
        QCOMPARE(model.KeptRow(), std::nullopt);
        QCOMPARE(model.RowAt(127)->id, std::int64_t(5999));
        counts.release(1);
        QTRY_VERIFY(model.CountKnown());
        QCOMPARE(model.rowCount(), 3000);
    }

    // Items another writer adds while the rows are counted: the count is of the rows as
    // they were with the first screen, and the next look adds the new ones once each.
    void storedModelCountsWhatItShows() {
        QTemporaryDir dir;
        std::vector<HistoryItem> many;
        for (int i = 0; i < 300; ++i)
            many.push_back(Report(std::chrono::milliseconds(i), "10.0.0.30", R"({"event":"Ring"})"));
        const auto path = DatabaseWith(dir, many);
        QSemaphore counts;
        HistoryStoreModel model;
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.SetBeforeCountForTests([&counts] { counts.acquire(); });
        const std::unique_ptr<QSemaphore, void (*)(QSemaphore*)> release(
            &counts, [](QSemaphore* s) { s->release(1000); });
        QSignalSpy reloaded(&model, &HistoryStoreModel::Reloaded);
        QVERIFY(model.Open(path, nullptr));
        QTRY_COMPARE(reloaded.count(), 1);
        history::Message why;
        auto store = history::Store::Open(path, &why);
        QVERIFY(store != nullptr);
        for (int i = 0; i < 5; ++i)
            store->Add(Report(std::chrono::milliseconds(1000 + i), "10.0.0.31", R"({"event":"Late"})"));
        store->Flush();
        counts.release(1);
        QTRY_VERIFY(model.CountKnown());
        QVERIFY(Settled(model));
        QCOMPARE(model.rowCount(), 300);
        QCOMPARE(RowIn(model, 299)->id, std::int64_t(300));
        QVERIFY(Looked(model));
        QCOMPARE(model.rowCount(), 305);
        for (int row = 295; row < 305; ++row)
            QCOMPARE(RowIn(model, row)->id, std::int64_t(row + 1));
    }

    // A model gone with reads out: nothing it asked for arrives afterwards (an answer for
    // a model that is gone would use freed memory: the sanitizers see it).
    void storedModelGoesQuietly() {
        QTemporaryDir dir;
        std::vector<HistoryItem> many;
        for (int i = 0; i < 3000; ++i)
            many.push_back(Report(std::chrono::milliseconds(i), "10.0.0.30", R"({"event":"Ring"})"));
        const auto path = DatabaseWith(dir, many);
        for (int round = 0; round < 3; ++round) {
            auto model = std::make_unique<HistoryStoreModel>();
            QVERIFY(model->Open(path, nullptr));
            if (round > 0)
                QVERIFY(Settled(*model));
            auto answered = std::make_shared<int>(0);
            model->ReadItem(5, [answered](std::optional<HistoryItem>) { ++*answered; });
            HistoryCriteria c;
            c.text = "ring";
            model->SetCriteria(StoreCriteria(c, std::nullopt));
            model->RowAt(2000);
            model->Refresh();
            model.reset();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            QCOMPARE(*answered, 0);
        }
    }

    void storedModelShowsWhatTheMemoryModelShows() {
        QTemporaryDir dir;
        auto fixture = Fixture();
        ReportItem rewritten = Report(40'000ms, "10.0.0.33", "{\"a\":\t1}");
        rewritten.json = "{\"a\": 1}";
        rewritten.raw += "\xff";
        fixture.push_back(rewritten);
        HistoryModel memory;
        memory.Append(fixture);
        HistoryStoreModel stored;
        QVERIFY(stored.Open(DatabaseWith(dir, fixture), nullptr));
        QVERIFY(Settled(stored));
        QCOMPARE(stored.rowCount(), memory.rowCount());
        for (int row = 0; row < memory.rowCount(); ++row) {
            for (int column = 0; column < memory.columnCount(); ++column) {
                for (const int role : {int(Qt::DisplayRole), int(Qt::TextAlignmentRole)}) {
                    QCOMPARE(CellIn(stored, row, column, role),
                             memory.index(row, column).data(role));
                }
            }
            const auto item = ItemOf(stored, row);
            QVERIFY(item.has_value());
            QCOMPARE(HarEntry(*item), HarEntry(fixture[std::size_t(row)]));
        }
        for (int column = 0; column < memory.columnCount(); ++column) {
            QCOMPARE(stored.headerData(column, Qt::Horizontal),
                     memory.headerData(column, Qt::Horizontal));
        }
    }

    void storedFilters_data() { filters_data(); }

    void storedFilters() {
        QFETCH(QString, text);
        QFETCH(QString, kinds);
        QFETCH(QString, eventType);
        QFETCH(QString, sender);
        QFETCH(int, status);
        QFETCH(QList<int>, rows);
        QTemporaryDir dir;
        HistoryStoreModel model;
        QVERIFY(model.Open(DatabaseWith(dir, Fixture()), nullptr));
        HistoryCriteria c;
        c.text = text.toStdString();
        c.requests = kinds.contains(QLatin1Char('q'));
        c.replies = kinds.contains(QLatin1Char('r'));
        c.reports = kinds.contains(QLatin1Char('e'));
        c.eventType = eventType.toStdString();
        c.sender = sender.toStdString();
        c.status = StatusClass(status);
        model.SetCriteria(StoreCriteria(c, std::nullopt));
        QCOMPARE(Shown(model), rows);
    }

    void storedWhatCameAfter_data() { whatCameAfter_data(); }

    void storedWhatCameAfter() {
        QFETCH(int, anchor);
        QFETCH(int, seconds);
        QFETCH(QList<int>, rows);
        QTemporaryDir dir;
        const auto path = DatabaseWith(dir, Fixture());
        HistoryStoreModel model;
        QVERIFY(model.Open(path, nullptr));
        HistoryCriteria c;
        c.within = std::chrono::seconds(seconds);
        model.SetCriteria(StoreCriteria(c, anchor + 1));  // ids count from 1
        QCOMPARE(Shown(model), rows);
        // A report that arrives later inside the window shows up at the next look.
        history::Message why;
        auto store = history::Store::Open(path, &why);
        QVERIFY(store != nullptr);
        store->Add(
            Report(std::chrono::milliseconds(anchor == 0 ? 800 : 20'500), "10.0.0.40", "{}"));
        store->Flush();
        QVERIFY(Looked(model));
        QCOMPARE(model.rowCount(), rows.size() + (anchor == 6 ? 0 : 1));
    }

    void panelSelectsAndFollows() {
        InspectorPanel panel;
        panel.resize(1000, 700);
        for (const HistoryItem& item : Fixture()) {
            if (const auto* e = std::get_if<ExchangeItem>(&item))
                panel.AddExchange(*e);
            else
                panel.AddReport(std::get<ReportItem>(item));
        }
        QTRY_COMPARE(panel.Table()->model()->rowCount(), 8);
        panel.FilterBar()->CameAfterCheck()->setChecked(true);
        panel.Table()->selectRow(0);
        QCOMPARE(Shown(*panel.Filter()), (QList<int>{0, 1, 2}));
        QVERIFY(panel.Detail()->SummaryText().contains(QStringLiteral("call/dial")));
        // Selecting a report keeps the exchange it came after.
        panel.Table()->selectRow(2);
        QCOMPARE(Shown(*panel.Filter()), (QList<int>{0, 1, 2}));
        QVERIFY(panel.Detail()->SummaryText().contains(QStringLiteral("Answer")));
        panel.FilterBar()->CameAfterCheck()->setChecked(false);
        QCOMPARE(panel.Filter()->rowCount(), 8);
        // The search field waits for a pause in typing.
        panel.FilterBar()->SearchField()->setText(QStringLiteral("ring"));
        QTRY_COMPARE(panel.Filter()->rowCount(), 1);
    }

    // The panel over the database: what it is given is recorded and shown, what another
    // writer records appears, a new panel shows it all again, and Clear history asks.
    void panelKeepsTheHistoryInTheDatabase() {
        QTemporaryDir dir;
        const auto path = std::filesystem::path(dir.path().toStdString()) / "history.sqlite";
        {
            InspectorPanel panel;
            panel.resize(1000, 700);
            QString error;
            QVERIFY2(panel.UseDatabase(path, &error), qPrintable(error));
            QVERIFY(panel.UsesDatabase());
            for (const HistoryItem& item : Fixture()) {
                if (const auto* e = std::get_if<ExchangeItem>(&item))
                    panel.AddExchange(*e);
                else
                    panel.AddReport(std::get<ReportItem>(item));
            }
            QTRY_COMPARE(panel.Table()->model()->rowCount(), 8);
            QCOMPARE(panel.History()->Count(), std::size_t(0));  // nothing kept in memory
            // The event types the database holds are offered.
            bool offered = false;
            for (const QComboBox* box : panel.FilterBar()->findChildren<QComboBox*>())
                offered = offered || box->findText(QStringLiteral("ExtensionStatus")) > 0;
            QVERIFY(offered);

            panel.FilterBar()->CameAfterCheck()->setChecked(true);
            QVERIFY(Settled(*panel.StoredHistory()));
            panel.Table()->selectRow(0);
            QTRY_COMPARE(Shown(*panel.StoredHistory()), (QList<int>{0, 1, 2}));
            QTRY_VERIFY(panel.Detail()->SummaryText().contains(QStringLiteral("call/dial")));
            // The anchor stays selected among the rows read again.
            QTRY_COMPARE(panel.Table()->currentIndex().row(), 0);
            // A report another program records inside the window shows up at the next look.
            history::Message why;
            auto listen = history::Store::Open(path, &why);
            QVERIFY(listen != nullptr);
            listen->Add(Report(800ms, "10.0.0.40", R"({"event":"Late"})"));
            listen->Close();
            QTRY_COMPARE(Shown(*panel.StoredHistory()), (QList<int>{0, 1, 2, 8}));
            QVERIFY(panel.Detail()->SummaryText().contains(QStringLiteral("call/dial")));
            panel.FilterBar()->CameAfterCheck()->setChecked(false);
            QTRY_COMPARE(panel.Table()->model()->rowCount(), 9);
            // The search field searches the database.
            panel.FilterBar()->SearchField()->setText(QStringLiteral("hangup"));
            QTRY_COMPARE(Shown(*panel.StoredHistory()), (QList<int>{3}));
            panel.FilterBar()->SearchField()->clear();
            QTRY_COMPARE(panel.Table()->model()->rowCount(), 9);
            panel.Table()->selectRow(4);
            QTRY_VERIFY(panel.Detail()->SummaryText().contains(QStringLiteral("login")));
            QCOMPARE(panel.NotRecorded(), std::uint64_t(0));
        }
        // After a restart: everything, as it was.
        InspectorPanel panel;
        QVERIFY(panel.UseDatabase(path, nullptr));
        QTRY_COMPARE(panel.Table()->model()->rowCount(), 9);
        panel.Table()->selectRow(8);
        QTRY_VERIFY(panel.Detail()->SummaryText().contains(QStringLiteral("Late")));

        // Clear history asks first; No keeps everything.
        MessageBoxHook::clearAnswers();
        MessageBoxHook::setNextAnswer(QMessageBox::No);
        panel.ClearHistory();
        QVERIFY(MessageBoxHook::lastQuestion().contains(QStringLiteral("cannot be undone")));
        QCOMPARE(MessageBoxHook::pendingAnswers(), 0);
        panel.FlushPending();
        QVERIFY(Settled(*panel.StoredHistory()));
        QCOMPARE(panel.Table()->model()->rowCount(), 9);
        MessageBoxHook::setNextAnswer(QMessageBox::Yes);
        panel.ClearHistory();
        // Read again and counted: none (the rows go while they are read, too).
        const HistoryStoreModel& cleared = *panel.StoredHistory();
        QTRY_VERIFY(!cleared.Busy() && cleared.CountKnown() && cleared.rowCount() == 0);
        history::Reader reader(path);
        QCOMPARE(reader.Count({}), std::int64_t(0));

        // A database that cannot be opened: the panel stays in memory and says why.
        InspectorPanel inMemory;
        QString error;
        QVERIFY(!inMemory.UseDatabase(path / "sub" / "history.sqlite", &error));
        QVERIFY(error.contains(QStringLiteral("cannot be created")));
        QVERIFY(!inMemory.UsesDatabase());
        inMemory.AddReport(std::get<ReportItem>(Fixture()[1]));
        inMemory.FlushPending();
        QCOMPARE(inMemory.History()->Count(), std::size_t(1));
    }

    // Opened in the background: what the panel is given meanwhile waits, then goes to the
    // database, or to memory when the database cannot be opened; a panel that goes while
    // it opens records what it was given all the same.
    void panelOpensTheDatabaseInTheBackground() {
        QTemporaryDir dir;
        const std::filesystem::path root = dir.path().toStdString();
        const auto report = [](int i) {
            return Report(std::chrono::milliseconds(i), "10.0.0.50",
                          "{\"event\":\"Waited\",\"n\":" + std::to_string(i) + "}");
        };
        struct Case {
            const char* name;
            std::filesystem::path path;
            bool opens;
        };
        for (const Case& c : {Case{"opens", root / "history.sqlite", true},
                              Case{"cannot be created",
                                   root / "history.sqlite" / "sub" / "history.sqlite", false}}) {
            InspectorPanel panel;
            QSignalSpy opened(&panel, &InspectorPanel::DatabaseOpened);
            panel.OpenDatabase(c.path);
            // Nothing has come back yet: this thread has not run its events.
            QVERIFY2(panel.IsOpeningDatabase(), c.name);
            panel.AddReport(report(1));
            panel.AddReport(report(2));
            panel.FlushPending();
            QCOMPARE(panel.History()->Count(), std::size_t(0));
            QVERIFY(!panel.StartHarExport(QString::fromStdString((root / "out.har").string())));
            QVERIFY(!panel.findChild<QPushButton*>(QStringLiteral("clearHistory"))->isEnabled());
            QVERIFY(opened.wait(10000));
            QCOMPARE(opened.at(0).at(0).toBool(), c.opens);
            QVERIFY(!panel.IsOpeningDatabase());
            QCOMPARE(panel.UsesDatabase(), c.opens);
            QVERIFY(panel.findChild<QPushButton*>(QStringLiteral("clearHistory"))->isEnabled());
            if (c.opens) {
                QVERIFY(opened.at(0).at(1).toString().isEmpty());
                QTRY_COMPARE(panel.Table()->model()->rowCount(), 2);
                QCOMPARE(panel.History()->Count(), std::size_t(0));
            } else {
                QVERIFY2(opened.at(0).at(1).toString().contains(QStringLiteral("cannot be created")),
                         qPrintable(opened.at(0).at(1).toString()));
                QCOMPARE(panel.History()->Count(), std::size_t(2));
                QCOMPARE(panel.Table()->model()->rowCount(), 2);
            }
        }
        // Gone before it was told: the two items are recorded all the same.
        {
            InspectorPanel panel;
            panel.OpenDatabase(root / "history.sqlite");
            panel.AddReport(report(3));
            panel.AddReport(report(4));
        }
        history::Reader reader(root / "history.sqlite");
        QCOMPARE(reader.Count({}), std::int64_t(4));
    }

    // More rows than a first screen: once counted, the item selected stays selected, and
    // the newest rows stay in view when they were.
    void panelKeepsItsPlaceWhenCounted() {
        QTemporaryDir dir;
        std::vector<HistoryItem> many;
        for (int i = 0; i < 2300; ++i) {
            many.push_back(Report(std::chrono::milliseconds(i), "10.0.0.30",
                                  "{\"event\":\"Tick\",\"n\":" + std::to_string(i) + "}"));
        }
        const auto path = DatabaseWith(dir, many);
        InspectorPanel panel;
        panel.resize(1000, 700);
        panel.show();
        QVERIFY(panel.UseDatabase(path, nullptr));
        const HistoryStoreModel& model = *panel.StoredHistory();
        QTRY_VERIFY(!model.Busy() && model.CountKnown() && model.rowCount() == 2300);
        const QScrollBar* bar = panel.Table()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum());

        // Searched for what every row holds: the first rows show (the selected one among
        // them), then all of them, the same one selected.
        QVERIFY(RowIn(model, 100).has_value());
        panel.Table()->selectRow(100);
        QTRY_VERIFY(panel.Detail()->SummaryText().contains(QStringLiteral("Tick")));
        panel.FilterBar()->SearchField()->setText(QStringLiteral("tick"));
        QTRY_VERIFY(!model.Busy() && model.CountKnown() && model.rowCount() == 2300);
        QCOMPARE(panel.Table()->currentIndex().row(), 100);
        QCOMPARE(RowIn(model, 100)->id, std::int64_t(101));

        // Nothing selected, the newest in view: they stay in view.
        panel.Table()->clearSelection();
        panel.Table()->setCurrentIndex(QModelIndex());
        panel.Table()->scrollToBottom();
        panel.FilterBar()->SearchField()->setText(QStringLiteral("tick*"));
        QTRY_VERIFY(!model.Busy() && model.CountKnown() && model.rowCount() == 2300);
        QTRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum());
    }

    // Keeping: items older than the days chosen go; the database's size is shown.
    void panelKeepsWhatTheRetentionSays() {
        QTemporaryDir dir;
        const auto path = std::filesystem::path(dir.path().toStdString()) / "history.sqlite";
        InspectorPanel panel;
        QVERIFY(panel.UseDatabase(path, nullptr));
        auto* keep = panel.findChild<QComboBox*>(QStringLiteral("historyKeep"));
        auto* size = panel.findChild<QLabel*>(QStringLiteral("historySize"));
        QVERIFY(keep != nullptr && size != nullptr);
        QCOMPARE(panel.KeepDays(), 0);
        ExchangeItem old = std::get<ExchangeItem>(Fixture()[0]);
        old.started = WallClock::now() - std::chrono::days(10);
        ExchangeItem recent = std::get<ExchangeItem>(Fixture()[4]);
        recent.started = WallClock::now() - std::chrono::days(2);
        panel.AddExchange(old);
        panel.AddExchange(recent);
        QTRY_COMPARE(panel.Table()->model()->rowCount(), 2);
        QTRY_VERIFY(size->text().startsWith(QStringLiteral("Database: ")));
        QSignalSpy chosen(&panel, &InspectorPanel::KeepDaysChanged);
        keep->setCurrentIndex(keep->findData(7));
        QCOMPARE(chosen.count(), 1);
        QCOMPARE(chosen.at(0).at(0).toInt(), 7);
        QTRY_COMPARE(panel.Table()->model()->rowCount(), 1);
        QCOMPARE(CellIn(*panel.StoredHistory(), 0, HistoryModel::NameColumn).toString(),
                 QStringLiteral("login"));
        panel.SetKeepDays(1);
        QCOMPARE(panel.KeepDays(), 1);
        QTRY_COMPARE(panel.Table()->model()->rowCount(), 0);
        panel.SetKeepDays(0);
        panel.AddExchange(old);
        QTRY_COMPARE(panel.Table()->model()->rowCount(), 1);
    }

    // Items recorded and not indexed yet (another writer's burst): the panel says how many
    // beside the size while there are some.
    void panelSaysWhatIsNotSearchableYet() {
        QTemporaryDir dir;
        const auto path = std::filesystem::path(dir.path().toStdString()) / "history.sqlite";
        InspectorPanel panel;
        QVERIFY(panel.UseDatabase(path, nullptr));
        auto* size = panel.findChild<QLabel*>(QStringLiteral("historySize"));
        QVERIFY(size != nullptr);
        // The panel's writer has recorded and indexed an item of its own: it indexes nothing
        // more until it records again (else it could index the other writer's items).
        panel.AddExchange(std::get<ExchangeItem>(Fixture()[0]));
        QTRY_VERIFY(panel.Table()->model()->rowCount() == 1 &&
                    panel.StoredHistory()->NotSearchable() == 0 &&
                    size->text().startsWith(QStringLiteral("Database: ")));
        history::Message why;
        auto other = history::Store::Open(path, &why);
        QVERIFY(other != nullptr);
        other->HoldIndexing(true);
        other->Add(Fixture()[1]);
        other->Add(Fixture()[2]);
        other->Flush();
        QTRY_VERIFY(size->text().contains(QStringLiteral("2 item(s) not searchable yet")));
        QVERIFY(size->text().startsWith(QStringLiteral("Database: ")));
        other->HoldIndexing(false);
        other->Flush();
        QTRY_VERIFY(!size->text().contains(QStringLiteral("searchable")));
        QVERIFY(size->text().startsWith(QStringLiteral("Database: ")));
    }

    // HAR with the database: the export streams the rows shown (".har" added to a bare
    // name), the import adds what is not there yet and says how many of each.
    void panelHarWithTheDatabase() {
        QTemporaryDir dir;
        const std::filesystem::path root = dir.path().toStdString();
        InspectorPanel panel;
        QVERIFY(panel.UseDatabase(root / "one.sqlite", nullptr));
        panel.SetQuietExportErrors(true);
        for (const HistoryItem& item : Fixture()) {
            if (const auto* e = std::get_if<ExchangeItem>(&item))
                panel.AddExchange(*e);
            else
                panel.AddReport(std::get<ReportItem>(item));
        }
        QTRY_COMPARE(panel.Table()->model()->rowCount(), 8);
        const auto finish = [](QSignalSpy& spy) {
            return spy.wait(30000) ? spy.at(0).at(1).toString() : QStringLiteral("(no end)");
        };
        QSignalSpy exported(&panel, &InspectorPanel::HarExportFinished);
        QVERIFY(panel.StartHarExport(dir.filePath(QStringLiteral("all"))));
        QCOMPARE(finish(exported), QStringLiteral("8 item(s) exported to %1.")
                                       .arg(dir.filePath(QStringLiteral("all.har"))));
        QVERIFY(exported.at(0).at(0).toBool());
        // The filter applies: exchanges only.
        for (QCheckBox* box : panel.FilterBar()->findChildren<QCheckBox*>()) {
            if (box->text() == QStringLiteral("Reports"))
                box->setChecked(false);
        }
        QTRY_COMPARE(panel.Table()->model()->rowCount(), 3);
        QSignalSpy exchanges(&panel, &InspectorPanel::HarExportFinished);
        QVERIFY(panel.StartHarExport(dir.filePath(QStringLiteral("exchanges.har"))));
        QVERIFY(finish(exchanges).startsWith(QStringLiteral("3 item(s)")));

        InspectorPanel other;
        QVERIFY(other.UseDatabase(root / "two.sqlite", nullptr));
        other.SetQuietExportErrors(true);
        QSignalSpy first(&other, &InspectorPanel::HarImportFinished);
        QVERIFY(other.StartHarImport(dir.filePath(QStringLiteral("all.har"))));
        QCOMPARE(finish(first), QStringLiteral("8 items imported; 0 were in the History already."));
        QTRY_COMPARE(other.Table()->model()->rowCount(), 8);
        for (int row = 0; row < 8; ++row) {
            const auto item = ItemOf(*other.StoredHistory(), row);
            QVERIFY(item.has_value());
            QCOMPARE(HarEntry(*item), HarEntry(Fixture()[std::size_t(row)]));
        }
        // Again, and the exchanges: all there already.
        for (const char* name : {"all.har", "exchanges.har"}) {
            QSignalSpy again(&other, &InspectorPanel::HarImportFinished);
            QVERIFY(other.StartHarImport(dir.filePath(QString::fromLatin1(name))));
            QVERIFY(finish(again).startsWith(QStringLiteral("0 items imported;")));
        }
        QCOMPARE(history::Reader(root / "two.sqlite").Count({}), std::int64_t(8));
        // A file that is not a whole HAR adds nothing and says why.
        QFile cut(dir.filePath(QStringLiteral("cut.har")));
        QVERIFY(cut.open(QIODevice::WriteOnly));
        cut.write("{\"log\":{\"entries\":[");
        cut.close();
        QSignalSpy failed(&other, &InspectorPanel::HarImportFinished);
        QVERIFY(other.StartHarImport(cut.fileName()));
        QVERIFY(!finish(failed).isEmpty());
        QCOMPARE(failed.at(0).at(0).toBool(), false);
        QCOMPARE(history::Reader(root / "two.sqlite").Count({}), std::int64_t(8));
    }

    void detailShowsPrettyTreeAndRaw() {
        InspectorView view;
        ExchangeItem e =
            Exchange(0ms, "call/dial", 200, R"({"z":1.0,"a":[1e400,{"k":null}],"z":2})");
        view.SetItem(e);
        view.SetPart(1);
        QCOMPARE(view.HeadText(), QStringLiteral("HTTP/1.1 200 X\nContent-Type: application/json"));
        QCOMPARE(view.BodyText(),
                 QStringLiteral("{\n  \"z\": 1.0,\n  \"a\": [\n    1e400,\n    {\n      \"k\": "
                                "null\n    }\n  ],\n  \"z\": 2\n}"));
        QCOMPARE(view.ErrorText(), QString());
        view.SetMode(InspectorView::Mode::Raw);
        QCOMPARE(view.BodyText(), QStringLiteral(R"({"z":1.0,"a":[1e400,{"k":null}],"z":2})"));
        view.SetMode(InspectorView::Mode::Tree);
        QTreeWidget* tree = view.Tree();
        QCOMPARE(tree->topLevelItemCount(), 1);
        QTreeWidgetItem* root = tree->topLevelItem(0);
        QCOMPARE(root->childCount(), 3);
        QCOMPARE(root->child(0)->text(0), QStringLiteral("z"));
        QCOMPARE(root->child(0)->text(1), QStringLiteral("1.0"));
        QCOMPARE(root->child(1)->child(0)->text(0), QStringLiteral("[0]"));
        QCOMPARE(root->child(1)->child(0)->text(1), QStringLiteral("1e400"));
        QCOMPARE(root->child(2)->text(1), QStringLiteral("2"));
        tree->collapseItem(root->child(1));
        QVERIFY(!root->child(1)->isExpanded());

        // The request part; the copies.
        view.SetMode(InspectorView::Mode::Pretty);
        view.SetPart(0);
        QVERIFY(view.HeadText().startsWith(QStringLiteral("POST /api/v2.0.0/call/dial?token=tok")));
        QCOMPARE(view.BodyForCopy(), QStringLiteral(R"({"number":"1001","n":1.0})"));
        QVERIFY(view.ItemForCopy().contains(QString::fromStdString(e.reply)));
        QVERIFY(view.CurlForCopy().contains(QStringLiteral("token=***")));
        view.ClearSecrets()->setChecked(true);
        QVERIFY(view.CurlForCopy().contains(QStringLiteral("token=tok")));

        // Invalid JSON: raw, with the place of the first error.
        view.SetItem(Report(0ms, "10.0.0.30", "{\n  \"event\": Ring}"));
        QCOMPARE(view.BodyText(), QStringLiteral("{\n  \"event\": Ring}"));
        QVERIFY(view.ErrorText().contains(QStringLiteral("line 2, column 12")));
        QVERIFY(view.CurlForCopy().isEmpty());
    }

    void jsonCheck() {
        QCOMPARE(JsonCheck(QStringLiteral(R"({"a": [1, 2.50]})")), QString());
        const QString warning = JsonCheck(QStringLiteral("{\n  \"名\": 1,\n  \"b\": }"));
        QVERIFY(warning.contains(QStringLiteral("line 3, column 8")));
        QVERIFY(!JsonCheck(QString()).isEmpty());
    }

    // The import into the database, read as it is parsed: in batches (small here), what
    // is there already (before, or earlier in the same file, across batches) counted and not
    // added again, only the last of a member named twice, and a file that goes wrong
    // half-way, or a cancel before it began, adds nothing.
    void storeImportStreamsIntoTheDatabase() {
        QTemporaryDir dir;
        const std::filesystem::path root = dir.path().toStdString();
        const auto items = [](int from, int to) {
            std::vector<HistoryItem> list;
            for (int i = from; i < to; ++i) {
                if (i % 5 == 0)
                    list.push_back(Exchange(std::chrono::milliseconds(i), "login", 200, "{}"));
                else
                    list.push_back(Report(std::chrono::milliseconds(i), "10.0.0.30",
                                          R"({"event":"Ring","seq":)" + std::to_string(i) + "}"));
            }
            return list;
        };
        const auto join = [](std::vector<HistoryItem> a, const std::vector<HistoryItem>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        const auto write = [&dir](const char* name, const std::string& text) {
            const QString path = dir.filePath(QString::fromLatin1(name));
            QFile file(path);
            if (file.open(QIODevice::WriteOnly))
                file.write(text.data(), qint64(text.size()));
            return path;
        };
        const std::string all = HarDocument(items(0, 1000), Redaction::KeepAll());
        const std::string twice = std::string(R"({"log":{"entries":[)") +
                                  HarEntry(items(20'000, 20'001)[0], Redaction::KeepAll()) +
                                  R"(]},"log":)" +
                                  HarDocument(items(30'000, 30'003), Redaction::KeepAll())
                                      .substr(std::string_view(R"({"log":)").size());

        struct Case {
            const char* name;
            std::vector<HistoryItem> before;  // in the History already
            std::string file;
            bool ok;
            int added;
            int present;
        };
        const std::vector<Case> cases = {
            {"fresh", {}, all, true, 1000, 0},
            {"again", items(0, 1000), all, true, 0, 1000},
            {"some there", items(400, 420), all, true, 980, 20},
            // Each item twice, the copies a batch or more apart.
            {"itself", {}, HarDocument(join(items(0, 600), items(0, 600)), Redaction::KeepAll()),
             true, 600, 600},
            {"log twice", {}, twice, true, 3, 0},
            // The same moment, sender and port, other bytes: different items, and one of them
            // there already.
            {"same moment",
             {Report(std::chrono::milliseconds(5), "10.0.0.30", R"({"event":"Ring","seq":1})")},
             HarDocument({Report(std::chrono::milliseconds(5), "10.0.0.30",
                                 R"({"event":"Ring","seq":1})"),
                          Report(std::chrono::milliseconds(5), "10.0.0.30",
                                 R"({"event":"Ring","seq":2})"),
                          Report(std::chrono::milliseconds(5), "10.0.0.30",
                                 R"({"event":"Ring","seq":3})")},
                         Redaction::KeepAll()),
             true, 2, 1},
            {"cut half-way", {}, all.substr(0, all.size() / 2), false, 0, 0},
            {"not a HAR", {}, R"({"log":{"entries":[{}]},"log":[]})", false, 0, 0},
        };
        int n = 0;
        for (const Case& c : cases) {
            const std::filesystem::path database = root / ("h" + std::to_string(n) + ".sqlite");
            const QString file = write(("f" + std::to_string(n++) + ".har").c_str(), c.file);
            history::Message error;
            auto store = history::Store::Open(database, &error);
            QVERIFY2(store != nullptr, c.name);
            for (const HistoryItem& item : c.before)
                store->Add(item);
            store->Flush();
            HarStoreImport job(*store, file);
            job.SetBatchItems(256);
            QSignalSpy finished(&job, &HarStoreImport::Finished);
            QSignalSpy progress(&job, &HarStoreImport::Progress);
            job.Start();
            QVERIFY2(finished.wait(60000), c.name);
            const QString text = finished.at(0).at(1).toString();
            QCOMPARE(finished.at(0).at(0).toBool(), c.ok);
            if (c.ok) {
                QCOMPARE(text, QStringLiteral("%1 items imported; %2 were in the History already.")
                                   .arg(c.added)
                                   .arg(c.present));
                QVERIFY(progress.count() >= 2);
            } else {
                QVERIFY2(!text.isEmpty(), c.name);
            }
            QCOMPARE(history::Reader(database).Count({}),
                     std::int64_t(c.before.size()) + c.added);
            // The import held the text index back while it added; over, it lets it catch up.
            store->Flush();
            QCOMPARE(history::Reader(database).NotSearchable(), std::int64_t(0));
            if (QString::fromLatin1(c.name) == QLatin1String("log twice")) {
                history::Reader reader(database);
                const auto rows = reader.Page({}, history::Order::OldestFirst, {}, 10);
                QCOMPARE(rows.size(), std::size_t(3));
                QCOMPARE(HarEntry(*reader.Item(rows[0].id)), HarEntry(items(30'000, 30'001)[0]));
            }
        }

        // Cancelled before it began: nothing. Cancelled once the items go in: the text says
        // how many went in, and so many did.
        const QString file = write("cancel.har", all);
        for (const bool early : {true, false}) {
            const std::filesystem::path database =
                root / (early ? "early.sqlite" : "late.sqlite");
            history::Message error;
            auto store = history::Store::Open(database, &error);
            QVERIFY(store != nullptr);
            HarStoreImport job(*store, file);
            job.SetBatchItems(64);
            QSignalSpy finished(&job, &HarStoreImport::Finished);
            if (early)
                job.Cancel();
            // Past its first eighth the progress is the second reading, which adds the items.
            QObject::connect(&job, &HarStoreImport::Progress, &job,
                             [&job](qulonglong done, qulonglong total) {
                                 if (done > total / 2)
                                     job.Cancel();
                             });
            job.Start();
            QVERIFY(finished.wait(60000));
            const QString text = finished.at(0).at(1).toString();
            const std::int64_t count = history::Reader(database).Count({});
            if (early) {
                QCOMPARE(text, QStringLiteral("The import was cancelled."));
                QCOMPARE(count, std::int64_t(0));
            } else if (finished.at(0).at(0).toBool()) {
                // Done before the cancel arrived.
                QCOMPARE(count, std::int64_t(1000));
            } else {
                QCOMPARE(text, QStringLiteral("The import was cancelled; %1 of 1000 items were "
                                              "added.")
                                   .arg(count));
            }
        }
    }

    void harExportAndImportThroughThePanel() {
        QTemporaryDir dir;
        InspectorPanel panel;
        for (const HistoryItem& item : Fixture()) {
            if (const auto* e = std::get_if<ExchangeItem>(&item))
                panel.AddExchange(*e);
            else
                panel.AddReport(std::get<ReportItem>(item));
        }
        const QString all = dir.filePath(QStringLiteral("all.har"));
        QVERIFY(Export(panel, all));
        HistoryCriteria c;
        c.reports = false;
        panel.Filter()->SetCriteria(c);
        const QString exchanges = dir.filePath(QStringLiteral("exchanges.har"));
        QVERIFY(Export(panel, exchanges));

        InspectorPanel other;
        QVERIFY(Import(other, all));
        QCOMPARE(other.History()->Count(), std::size_t(8));
        for (std::size_t row = 0; row < 8; ++row)
            QCOMPARE(HarEntry(other.History()->Item(row)), HarEntry(Fixture()[row]));
        QVERIFY(Import(other, exchanges));
        QCOMPARE(other.History()->Count(), std::size_t(11));
        // A file that cannot be read, or is not a whole HAR, adds nothing.
        other.SetQuietExportErrors(true);
        QFile cut(dir.filePath(QStringLiteral("cut.har")));
        QVERIFY(cut.open(QIODevice::WriteOnly));
        QFile whole(all);
        QVERIFY(whole.open(QIODevice::ReadOnly));
        cut.write(whole.readAll().chopped(10));
        cut.close();
        for (const QString& name : {QStringLiteral("missing.har"), QStringLiteral("cut.har")}) {
            QSignalSpy finished(&other, &InspectorPanel::HarImportFinished);
            QVERIFY(other.StartHarImport(dir.filePath(name)));
            QVERIFY(finished.wait(30000));
            QCOMPARE(finished.at(0).at(0).toBool(), false);
            QVERIFY(!finished.at(0).at(1).toString().isEmpty());
            QCOMPARE(other.History()->Count(), std::size_t(11));
        }
    }

    // The export masks the secrets unless "Include secrets" is checked: the token in the
    // URL, a password sent, a token in a reply, and a secret variable's value the PBX
    // echoed (the panel is told of the values sent).
    void harExportMasksSecretsUnlessIncluded() {
        QTemporaryDir dir;
        InspectorPanel panel;
        ExchangeItem login = Exchange(0ms, "login", 200,
                                      R"({"status":"Success","token":"tk-in-reply","echo":"v4r-9"})");
        login.request = "POST /api/v2.0.0/login?token=tk-in-url HTTP/1.1\r\nHost: pbx\r\n\r\n"
                        R"({"username":"api","password":"pw-sent"})";
        panel.AddExchange(login);
        panel.AddReport(Report(1000ms, "10.0.0.30", R"({"event":"Ring","secret":"rep-s"})"));
        panel.NoteSecretValues({"v4r-9", ""});
        auto* include = panel.findChild<QCheckBox*>(QStringLiteral("harIncludeSecrets"));
        QVERIFY(include);
        QVERIFY(!include->isChecked());
        const std::vector<std::string> secrets = {"tk-in-reply", "v4r-9", "tk-in-url", "pw-sent",
                                                  "rep-s"};
        const auto read = [](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
        };

        const QString masked = dir.filePath(QStringLiteral("masked.har"));
        QVERIFY(Export(panel, masked));
        const std::string text = read(masked);
        const HarRead back = ReadHar(text);
        QVERIFY(back.ok);
        QCOMPARE(back.items.size(), std::size_t(2));
        for (const std::string& secret : secrets)
            QVERIFY2(text.find(secret) == std::string::npos, secret.c_str());
        QVERIFY(text.find("login?token=******") != std::string::npos);

        include->setChecked(true);
        const QString kept = dir.filePath(QStringLiteral("kept.har"));
        QVERIFY(Export(panel, kept));
        const std::string full = read(kept);
        for (const std::string& secret : secrets)
            QVERIFY2(full.find(secret) != std::string::npos, secret.c_str());
        const HarRead exact = ReadHar(full);
        QVERIFY(exact.ok);
        QCOMPARE(HarEntry(exact.items[0], Redaction::KeepAll()),
                 HarEntry(panel.History()->Item(0), Redaction::KeepAll()));
    }

    // A large export runs while the window goes on; what ends it early (the history
    // cleared, the button pressed again, the panel closed, a file that cannot be written)
    // leaves the file that was there as it was. An import, likewise, reads in the background
    // and adds a batch at a time.
    void harExportAndImportInTheBackground() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("big.har"));
        const QByteArray old = "an older file\n";
        auto writeOld = [&] {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(old);
        };
        auto fileIsOld = [&] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) && file.readAll() == old;
        };
        auto fill = [](InspectorPanel& panel) {
            std::vector<HistoryItem> items;
            for (int i = 0; i < 2500; ++i)
                items.push_back(Report(std::chrono::milliseconds(i), "10.0.0.30",
                                       R"({"event":"Ring","seq":)" + std::to_string(i) + "}"));
            panel.History()->Append(items);
        };

        {  // The whole history, with progress on the way.
            writeOld();
            InspectorPanel panel;
            fill(panel);
            auto* button = panel.findChild<QPushButton*>(QStringLiteral("exportHar"));
            QVERIFY(button);
            const QString idle = button->text();
            QSignalSpy finished(&panel, &InspectorPanel::HarExportFinished);
            QVERIFY(panel.StartHarExport(path));
            QVERIFY(panel.IsExporting());
            QVERIFY(!panel.StartHarExport(path));  // one at a time
            QVERIFY(button->text() != idle);
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
            QCOMPARE(finished.at(0).at(0).toBool(), true);
            QCOMPARE(button->text(), idle);
            QVERIFY(!panel.IsExporting());
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            const HarRead read = ReadHar(
                std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
            QVERIFY(read.ok);
            QCOMPARE(read.items.size(), std::size_t(2500));
            QCOMPARE(HarEntry(read.items.back()), HarEntry(panel.History()->Item(2499)));
        }
        // Ended early: the history cleared before every item was taken, or the button
        // pressed again.
        const std::vector<std::pair<const char*, std::function<void(InspectorPanel&)>>> endings = {
            {"cleared", [](InspectorPanel& panel) { panel.ClearHistory(); }},
            {"cancelled",
             [](InspectorPanel& panel) {
                 panel.findChild<QPushButton*>(QStringLiteral("exportHar"))->click();
             }},
        };
        for (const auto& [why, end] : endings) {
            writeOld();
            InspectorPanel panel;
            panel.SetQuietExportErrors(true);
            fill(panel);
            QSignalSpy finished(&panel, &InspectorPanel::HarExportFinished);
            QVERIFY(panel.StartHarExport(path));
            end(panel);
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
            QCOMPARE(finished.at(0).at(0).toBool(), false);
            QVERIFY2(finished.at(0).at(1).toString().contains(QLatin1String(why)), why);
            QVERIFY2(fileIsOld(), why);
        }
        {  // The panel closed mid-export: the first batch is taken at the start, the rest
           // (fill makes more than a batch) only once the event loop runs again, so the
           // export cannot be done yet however fast its writer is.
            writeOld();
            auto panel = std::make_unique<InspectorPanel>();
            fill(*panel);
            QVERIFY(panel->StartHarExport(path));
            panel.reset();
            QCoreApplication::processEvents();
            QVERIFY(fileIsOld());
        }
        {  // Imported a batch at a time, with progress; closing the panel mid-import is safe.
            InspectorPanel source;
            fill(source);
            const QString big = dir.filePath(QStringLiteral("import.har"));
            QVERIFY(Export(source, big));
            InspectorPanel panel;
            QSignalSpy finished(&panel, &InspectorPanel::HarImportFinished);
            QSignalSpy rows(panel.History(), &QAbstractItemModel::rowsInserted);
            QVERIFY(panel.StartHarImport(big));
            QVERIFY(panel.IsImporting());
            QVERIFY(!panel.StartHarImport(big));
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
            QCOMPARE(finished.at(0).at(0).toBool(), true);
            QCOMPARE(panel.History()->Count(), std::size_t(2500));
            QVERIFY(rows.count() > 1);  // not all in one go
            QCOMPARE(HarEntry(panel.History()->Item(2499)), HarEntry(source.History()->Item(2499)));

            {  // Cleared while the items go in: no question in the middle of the clear,
               // nothing of the import comes back, and what arrives next is kept.
                InspectorPanel clearing;
                bool boxShown = false;
                QTimer closer;
                closer.setInterval(20);
                QObject::connect(&closer, &QTimer::timeout, [&] {
                    if (QWidget* box = QApplication::activeModalWidget()) {
                        boxShown = true;
                        box->close();
                    }
                });
                closer.start();
                QSignalSpy stopped(&clearing, &InspectorPanel::HarImportFinished);
                // Cleared right after the first batch, before the next one goes in.
                bool cleared = false;
                QObject::connect(
                    clearing.History(), &QAbstractItemModel::rowsInserted, &clearing,
                    [&] {
                        if (!cleared) {
                            cleared = true;
                            clearing.ClearHistory();
                        }
                    },
                    Qt::QueuedConnection);
                QVERIFY(clearing.StartHarImport(big));
                QTRY_COMPARE_WITH_TIMEOUT(stopped.count(), 1, 30000);
                QVERIFY(cleared);
                QCOMPARE(stopped.at(0).at(0).toBool(), false);
                QCOMPARE(clearing.History()->Count(), std::size_t(0));
                clearing.AddReport(Report(0ms, "10.0.0.30", R"({"event":"Ring"})"));
                clearing.FlushPending();
                QCOMPARE(clearing.History()->Count(), std::size_t(1));
                QVERIFY(!boxShown);
            }

            InspectorPanel cancelled;
            cancelled.SetQuietExportErrors(true);
            QSignalSpy stopped(&cancelled, &InspectorPanel::HarImportFinished);
            QVERIFY(cancelled.StartHarImport(big));
            cancelled.findChild<QPushButton*>(QStringLiteral("importHar"))->click();
            QTRY_COMPARE_WITH_TIMEOUT(stopped.count(), 1, 30000);
            QCOMPARE(stopped.at(0).at(0).toBool(), false);
            QCOMPARE(cancelled.History()->Count(), std::size_t(0));

            auto closing = std::make_unique<InspectorPanel>();
            QVERIFY(closing->StartHarImport(big));
            QCoreApplication::processEvents();
            closing.reset();
            QCoreApplication::processEvents();
        }
        {  // A folder that is not there.
            InspectorPanel panel;
            panel.SetQuietExportErrors(true);
            fill(panel);
            QSignalSpy finished(&panel, &InspectorPanel::HarExportFinished);
            QVERIFY(panel.StartHarExport(dir.filePath(QStringLiteral("no/such/folder/x.har"))));
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
            QCOMPARE(finished.at(0).at(0).toBool(), false);
            QVERIFY(!finished.at(0).at(1).toString().isEmpty());
        }
    }

    // The time axis keeps its labels whole: a mark a minute when there is room, fewer
    // marks labelled to the second in a narrow chart.
    void chartTimeMarksFollowItsWidth() {
        ReportChart chart;
        auto* axis = qobject_cast<QDateTimeAxis*>(chart.chart()->axes(Qt::Horizontal).value(0));
        QVERIFY(axis);
        chart.resize(900, 300);
        chart.show();
        QTRY_COMPARE(axis->format(), QStringLiteral("hh:mm"));
        QCOMPARE(axis->tickCount(), 6);
        chart.resize(240, 200);
        QTRY_COMPARE(axis->format(), QStringLiteral("hh:mm:ss"));
        QVERIFY(axis->tickCount() >= 2 && axis->tickCount() < 6);
    }

    // Ten event types keep readable names: the legend stands beside the lines, one name
    // under another, each whole, and the title is whole too.
    void chartLegendKeepsTenTypesReadable() {
        ReportChart chart;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QStringList types;
        for (int i = 0; i < 10; ++i) {
            types << QStringLiteral("CallStateChanged%1").arg(i);
            for (int n = 0; n <= i; ++n)
                chart.AddReport(now, types.back());
        }
        chart.Refresh();
        chart.resize(340, 220);  // as beside the History's table
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        QLegend* legend = chart.chart()->legend();
        QCOMPARE(legend->alignment(), Qt::AlignRight);
        const QList<QLegendMarker*> markers = legend->markers();
        QVERIFY(markers.size() >= 3 && markers.size() <= int(ReportChart::kMaxLines) + 1);
        QVERIFY(chart.LineNames().contains(QStringLiteral("other types")));
        const QFontMetrics fm(legend->font());
        int widest = 0;
        for (QLegendMarker* marker : markers)
            widest = std::max(widest, fm.horizontalAdvance(marker->label()));
        QTRY_VERIFY2(legend->geometry().width() > widest + fm.height(),
                     qPrintable(QStringLiteral("legend %1 wide, names %2")
                                    .arg(legend->geometry().width())
                                    .arg(widest)));
        QVERIFY(legend->geometry().height() >= markers.size() * fm.height());
        // Shorter, it keeps fewer names, each on a row of its own.
        chart.resize(340, 120);
        QTRY_VERIFY(chart.chart()->legend()->markers().size() < markers.size());
        QVERIFY(chart.LineNames().contains(QStringLiteral("other types")));
        QTRY_VERIFY(legend->geometry().height() >= legend->markers().size() * fm.height());
        const QFontMetrics title(chart.chart()->titleFont());
        QVERIFY(title.horizontalAdvance(chart.chart()->title()) < chart.width());
    }

    void chartCountsBySecondAndType() {
        ReportChart chart;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        chart.AddReport(now, QStringLiteral("Ring"));
        chart.AddReport(now, QStringLiteral("Ring"));
        chart.AddReport(now - 2000, QStringLiteral("Answer"));
        chart.AddReport(now, QString());
        chart.AddReport(now - 301'000, QStringLiteral("Old"));  // outside the window
        QCOMPARE(chart.CountAt(QStringLiteral("Ring"), now), 2);
        QCOMPARE(chart.CountAt(QStringLiteral("Answer"), now - 2000), 1);
        QCOMPARE(chart.CountAt(QStringLiteral("Answer"), now), 0);
        QCOMPARE(chart.CountAt(QString(), now), 1);
        QCOMPARE(chart.CountAt(QStringLiteral("Old"), now - 301'000), 0);
        chart.Refresh();
        QStringList names = chart.LineNames();
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("(no type)"), QStringLiteral("Answer"),
                                     QStringLiteral("Ring")}));
        // More types than lines: the quietest share one.
        for (int i = 0; i < 12; ++i)
            chart.AddReport(now, QStringLiteral("T%1").arg(i));
        chart.Refresh();
        QCOMPARE(chart.LineNames().size(), int(ReportChart::kMaxLines) + 1);
        QVERIFY(chart.LineNames().contains(QStringLiteral("other types")));
    }
};

MAD_QTEST_MAIN(HistoryTest)
#include "history_test.moc"
