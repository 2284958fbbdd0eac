// What the window makes of the core's reports: server states set the server buttons and
// show a failed start, the end of an exchange gives Send back and shows its message,
// diagnostics reach the console. Every report comes from a worker thread, as in the
// program, and the widgets are checked once the queued calls have run.

#include <QFile>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/reporter.h"
#include "test_support.h"
#include "tests/support/console_capture.h"
#include "ui/control_ids.h"
#include "ui/morvaneapidemodlg.h"

using namespace morvane;

Q_DECLARE_METATYPE(std::vector<morvane::ServerStatus>)
Q_DECLARE_METATYPE(std::vector<morvane::ExchangeStatus>)

namespace {

// Runs `report` on a thread of its own, as a worker would, then lets the UI thread run
// every call the reports queued.
void FromWorker(const std::function<void()>& report) {
    std::thread worker(report);
    worker.join();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

QPushButton* Button(CMorvaneAPIDemoDlg& dlg, int id) {
    return qobject_cast<QPushButton*>(dlg.GetDlgItem(id));
}

ServerStatus Server(ServerState state, std::uint16_t port = 0, std::string reason = {},
                    std::string detail = {}) {
    ServerStatus status;
    status.state = state;
    status.port = port;
    status.reason = std::move(reason);
    status.detail = std::move(detail);
    return status;
}

ExchangeStatus Exchange(ExchangeState state, ExchangeOutcome outcome = ExchangeOutcome::Answered,
                        std::string message = {}) {
    ExchangeStatus status;
    status.state = state;
    status.outcome = outcome;
    status.message = std::move(message);
    return status;
}

// Points standard output and standard error at files for as long as it lives.
class CapturedConsole {
  public:
    explicit CapturedConsole(const test::ScratchDir& dir)
        : m_capture(QFile::encodeName(dir.Path(QStringLiteral("stdout.txt"))).toStdString(),
                    QFile::encodeName(dir.Path(QStringLiteral("stderr.txt"))).toStdString()) {}

    // Puts the streams back and gives what went to each.
    std::pair<QByteArray, QByteArray> Take() {
        m_capture.Restore();
        return {QByteArray::fromStdString(m_capture.Out()),
                QByteArray::fromStdString(m_capture.Err())};
    }

  private:
    test::ConsoleCapture m_capture;
};

}  // namespace

class BridgeTest : public QObject {
    Q_OBJECT
  private slots:
    // The server buttons follow the server's state; a failed start shows its reason in
    // the application's box and leaves the buttons as they were before Start.
    void serverStatusSetsTheButtons_data() {
        QTest::addColumn<std::vector<ServerStatus>>("statuses");
        QTest::addColumn<bool>("startEnabled");
        QTest::addColumn<bool>("stopEnabled");
        QTest::addColumn<QStringList>("boxes");
        using S = ServerState;
        QTest::newRow("listening") << std::vector{Server(S::Starting), Server(S::Listening, 8260)}
                                   << false << true << QStringList();
        QTest::newRow("stopped after listening")
            << std::vector{Server(S::Starting), Server(S::Listening, 8260), Server(S::Stopped)}
            << true << false << QStringList();
        QTest::newRow("stopped before any start")
            << std::vector{Server(S::Stopped)} << true << false << QStringList();
        QTest::newRow("starting changes nothing")
            << std::vector{Server(S::Starting)} << true << false << QStringList();
        QTest::newRow("starting again while listening changes nothing")
            << std::vector{Server(S::Listening, 8260), Server(S::Starting)} << false << true
            << QStringList();
        QTest::newRow("failed first start")
            << std::vector{Server(S::Starting), Server(S::Failed, 0, "Failed to bind the port.")}
            << true << false << QStringList{QStringLiteral("warning: Failed to bind the port.")};
        QTest::newRow("failed start after a stop")
            << std::vector{Server(S::Listening, 8260), Server(S::Stopped), Server(S::Starting),
                           Server(S::Failed, 0, "Failed to monitor the port.")}
            << true << false << QStringList{QStringLiteral("warning: Failed to monitor the port.")};
        QTest::newRow("failed start with what stood in the way")
            << std::vector{Server(S::Starting),
                           Server(S::Failed, 0, "Failed to bind the port.",
                                  "Port 8260 is already in use by another program.")}
            << true << false
            << QStringList{QStringLiteral("warning: Failed to bind the port.\nPort 8260 is "
                                          "already in use by another program.")};
        QTest::newRow("two failures, two boxes, UTF-8 reason")
            << std::vector{Server(S::Failed, 0, "Failed to establish socket."),
                           Server(S::Failed, 0, "端口 8260 无法使用。")}
            << true << false
            << QStringList{QStringLiteral("warning: Failed to establish socket."),
                           QStringLiteral("warning: 端口 8260 无法使用。")};
    }
    void serverStatusSetsTheButtons() {
        QFETCH(std::vector<ServerStatus>, statuses);
        QFETCH(bool, startEnabled);
        QFETCH(bool, stopEnabled);
        QFETCH(QStringList, boxes);
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);  // no request.txt: the start-up box
        dlg.OnBnClickedClearRecords();
        const Reporter reporter = dlg.MakeReporter();
        FromWorker([&] {
            for (const ServerStatus& status : statuses)
                reporter.Server(status);
        });
        QCOMPARE(Button(dlg, IDC_START_SERVER)->isEnabled(), startEnabled);
        QCOMPARE(Button(dlg, IDC_STOP_SERVER)->isEnabled(), stopEnabled);
        QCOMPARE(test::OpenBoxes(&dlg), boxes);
        // The server's entries are its own records; a state adds none.
        QCOMPARE(dlg.RecordsEdit()->LogicalText(), QString());
    }

    // Send, disabled at the click, is enabled again when the exchange has finished,
    // whatever the outcome; a message comes in the dialog's own box, without an icon.
    void exchangeStatusGivesSendBack_data() {
        QTest::addColumn<std::vector<ExchangeStatus>>("statuses");
        QTest::addColumn<bool>("sendEnabled");
        QTest::addColumn<QStringList>("boxes");
        using S = ExchangeState;
        using O = ExchangeOutcome;
        QTest::newRow("started") << std::vector{Exchange(S::Started)} << false << QStringList();
        QTest::newRow("answered") << std::vector{Exchange(S::Started), Exchange(S::Finished)}
                                  << true << QStringList();
        QTest::newRow("failed without a message")
            << std::vector{Exchange(S::Started), Exchange(S::Finished, O::Failed)} << true
            << QStringList();
        QTest::newRow("refused with a message")
            << std::vector{Exchange(S::Started),
                           Exchange(S::Finished, O::Refused, "Please enter the contents to send.")}
            << true << QStringList{QStringLiteral("none: Please enter the contents to send.")};
        QTest::newRow("failed with a message")
            << std::vector{Exchange(S::Started), Exchange(S::Finished, O::Failed, "Sending error.")}
            << true << QStringList{QStringLiteral("none: Sending error.")};
        QTest::newRow("UTF-8 message")
            << std::vector{Exchange(S::Finished, O::Refused, "无法连接 127.0.0.1。")} << true
            << QStringList{QStringLiteral("none: 无法连接 127.0.0.1。")};
    }
    void exchangeStatusGivesSendBack() {
        QFETCH(std::vector<ExchangeStatus>, statuses);
        QFETCH(bool, sendEnabled);
        QFETCH(QStringList, boxes);
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);
        dlg.OnBnClickedClearRecords();
        dlg.EnableWindow(IDC_SEND_REQUEST, false);  // as the click leaves it
        const Reporter reporter = dlg.MakeReporter();
        FromWorker([&] {
            for (const ExchangeStatus& status : statuses)
                reporter.Exchange(status);
        });
        QCOMPARE(Button(dlg, IDC_SEND_REQUEST)->isEnabled(), sendEnabled);
        QCOMPARE(test::OpenBoxes(&dlg), boxes);
        QCOMPARE(dlg.RecordsEdit()->LogicalText(), QString());
        // The server buttons are no business of an exchange: as they were at the start.
        QVERIFY(Button(dlg, IDC_START_SERVER)->isEnabled());
        QVERIFY(!Button(dlg, IDC_STOP_SERVER)->isEnabled());
    }

    // Diagnostics go to the process's standard output or standard error as they are,
    // line ends included, and nothing of them reaches the window.
    void diagnosticsGoToTheConsole() {
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);
        dlg.OnBnClickedClearRecords();
        const Reporter reporter = dlg.MakeReporter();
        CapturedConsole console(dir);
        FromWorker([&] {
            reporter.Diagnostic("Connected with ECDHE-RSA-AES256-GCM-SHA384 encryption\n",
                                DiagnosticStream::Output);
            reporter.Diagnostic("error:0A000086:SSL routines::certificate verify failed\n",
                                DiagnosticStream::Error);
            reporter.Diagnostic("主题: CN=pbx\r\n", DiagnosticStream::Output);
            reporter.Diagnostic("no line end", DiagnosticStream::Error);
        });
        const auto [out, err] = console.Take();
        QCOMPARE(out, QByteArray("Connected with ECDHE-RSA-AES256-GCM-SHA384 encryption\n"
                                 "主题: CN=pbx\r\n"));
        QCOMPARE(err, QByteArray("error:0A000086:SSL routines::certificate verify failed\n"
                                 "no line end"));
        QCOMPARE(dlg.RecordsEdit()->LogicalText(), QString());
        QVERIFY(test::OpenBoxes(&dlg).isEmpty());
    }

    // A worker that reports after the window has gone reaches nothing: every call is
    // dropped, diagnostics included.
    void reportsAfterTheWindowAreDropped() {
        test::ScratchDir dir;
        Reporter reporter;
        {
            CMorvaneAPIDemoDlg dlg;
            reporter = dlg.MakeReporter();
            // Queued while the window lives, run after it has gone.
            FromWorker([&] { reporter.Server(Server(ServerState::Listening, 8260)); });
            std::thread worker([&] {
                reporter.Server(Server(ServerState::Failed, 0, "Failed to bind the port."));
                reporter.Exchange(
                    Exchange(ExchangeState::Finished, ExchangeOutcome::Refused, "Sending error."));
            });
            worker.join();
        }
        CapturedConsole console(dir);
        FromWorker([&] {
            reporter.AppendRecord("late entry");
            reporter.Server(Server(ServerState::Stopped));
            reporter.Exchange(Exchange(ExchangeState::Finished));
            reporter.Diagnostic("late diagnostic\n", DiagnosticStream::Output);
            reporter.Diagnostic("late error\n", DiagnosticStream::Error);
        });
        const auto [out, err] = console.Take();
        QCOMPARE(out, QByteArray());
        QCOMPARE(err, QByteArray());
    }
};

QTEST_MAIN(BridgeTest)
#include "bridge_test.moc"
