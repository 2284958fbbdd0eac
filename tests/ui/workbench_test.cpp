// The window as a workbench kept open all day: the name typed in API Request is the one
// sent, Save as Template writes it into request.txt, the list follows the file as it
// changes on disk, the PBX's own verdict reaches the outcome line and the History, and a
// send raises one dialog at most.
#include <stdio.h>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include "profiles/profile_store.h"
#include "profiles/secret_store.h"
#include "test_support.h"
#include "tests/support/exchange_input.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_server.h"
#include "ui/control_ids.h"
#include "ui/history_filter.h"
#include "ui/history_model.h"
#include "ui/inspector.h"
#include "ui/morvaneapidemodlg.h"

using namespace morvane;
using Button = QMessageBox::StandardButton;

Q_DECLARE_METATYPE(QMessageBox::StandardButton)

namespace {

const QByteArray kTemplates =
    "# the lab's requests\r\n"
    "login#sign in,{\"username\":\"api\",\"password\":\"pw\"}\r\n"
    "extension/list#all,{\"page\":1}";  // no line end after the last line

bool ShowWindow(CMorvaneAPIDemoDlg& dlg) {
    dlg.show();
    if (!QTest::qWaitForWindowExposed(&dlg))
        return false;
    dlg.activateWindow();
    return QTest::qWaitForWindowActive(&dlg);
}

void AimAt(CMorvaneAPIDemoDlg& dlg, std::uint16_t port) {
    dlg.SetCheck(IDC_HTTP, 1);
    dlg.SetCheck(IDC_HTTPS, 0);
    dlg.SetDlgItemText(IDC_DEST_ADDRESS, QStringLiteral("127.0.0.1"));
    dlg.SetDlgItemText(IDC_DEST_PORT, QString::number(port));
}

// Types `name` into API Request's field as the user would, over what it showed.
void TypeRequestName(CMorvaneAPIDemoDlg& dlg, const QString& name) {
    QLineEdit* field = dlg.Controls().apiRequest->lineEdit();
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, name);
}

// Sends and waits until Send is back.
bool SendAndWait(CMorvaneAPIDemoDlg& dlg) {
    QTest::mouseClick(dlg.Controls().sendRequest, Qt::LeftButton);
    return QTest::qWaitFor([&dlg] { return !dlg.ExchangeRunning() && !dlg.ExchangeThreadsAlive(); },
                           10000);
}

QString Status(CMorvaneAPIDemoDlg& dlg) {
    return dlg.Controls().serverStatus->text() + dlg.Controls().serverStatus->toolTip();
}

}  // namespace

class WorkbenchTest : public QObject {
    Q_OBJECT
  private slots:
    // The name shown in API Request goes out, with the editor's body, whether it is a
    // template or typed; a typed name the request line cannot carry is refused as Send
    // refuses any such name, and nothing connects.
    void typedNameIsSent_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QByteArray>("requestLine");  // empty: refused
        QTest::newRow("no template")
            << QStringLiteral("test/slow") << QByteArray("POST /api/v2.0.0/test/slow?token=");
        QTest::newRow("another template's name")
            << QStringLiteral("extension/list") << QByteArray("POST /api/v2.0.0/extension/list?");
        QTest::newRow("the template chosen")
            << QStringLiteral("login") << QByteArray("POST /api/v2.0.0/login HTTP/1.1");
        QTest::newRow("a blank") << QStringLiteral("test slow") << QByteArray();
        QTest::newRow("a query") << QStringLiteral("test?x=1") << QByteArray();
    }
    void typedNameIsSent() {
        QFETCH(QString, typed);
        QFETCH(QByteArray, requestLine);
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        test::LoopbackServer pbx({test::Answer({test::HttpReply("{\"errcode\":0}")})});
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        test::CloseMessages(&dlg);
        AimAt(dlg, pbx.Port());
        TypeRequestName(dlg, typed);
        dlg.SetDlgItemText(IDC_REQUEST_BODY, QStringLiteral("{\"probe\":1}"));
        QVERIFY(SendAndWait(dlg));
        if (requestLine.isEmpty()) {
            QTRY_COMPARE(test::OpenMessages(&dlg),
                         QStringList{QStringLiteral(
                             "The request name cannot hold blanks, control characters, '?' or "
                             "'#'.")});
            QCOMPARE(pbx.Accepted(), std::size_t{0});
            return;
        }
        const QByteArray request = QByteArray::fromStdString(pbx.Seen(0).request);
        QVERIFY2(request.startsWith(requestLine), request.constData());
        QVERIFY(request.endsWith("\r\n\r\n{\"probe\":1}"));
        // The History names it as sent.
        HistoryModel* history = dlg.Controls().history->History();
        QTRY_COMPARE(history->rowCount(), 1);
        QCOMPARE(history->index(0, HistoryModel::NameColumn).data().toString(), typed);
    }

    // Save as Template writes the name shown and the editor's body (on one line) into
    // request.txt; the file's other lines stay byte for byte, and a last line without its
    // end gets one (CR LF, as the file's lines end). A name already there is replaced
    // only after a yes. The list shows the saved template, chosen, and the editor keeps
    // its text.
    void saveAsTemplate_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Button>("answer");  // to "replace?"; NoButton: not asked
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("new name") << QStringLiteral("test/slow") << Button::NoButton
                                  << QByteArray(kTemplates +
                                                "\r\ntest/slow#,{ \"probe\": [1, 2] }\r\n");
        QTest::newRow("a template's name, replaced")
            << QStringLiteral("login") << Button::Yes
            << QByteArray(
                   "# the lab's requests\r\nlogin#sign in,{ \"probe\": [1, 2] }\r\n"
                   "extension/list#all,{\"page\":1}");
        QTest::newRow("a template's name, kept")
            << QStringLiteral("login") << Button::No << kTemplates;
    }
    void saveAsTemplate() {
        QFETCH(QString, name);
        QFETCH(Button, answer);
        QFETCH(QByteArray, file);
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        test::CloseMessages(&dlg);
        QComboBox* list = dlg.Controls().apiRequest;
        TypeRequestName(dlg, name);
        const QString body = QStringLiteral("{\n  \"probe\": [1, 2]\n}\n");
        dlg.SetDlgItemText(IDC_REQUEST_BODY, body);
        if (answer != Button::NoButton)
            MessageBoxHook::setNextAnswer(answer);
        MessageBoxHook::setNextAnswer(Button::Cancel);  // stays unused
        QTest::mouseClick(dlg.Controls().saveTemplate, Qt::LeftButton);
        QCOMPARE(MessageBoxHook::pendingAnswers(), 1);
        if (answer != Button::NoButton)
            QVERIFY(MessageBoxHook::lastQuestion().contains(QStringLiteral("Replace its body")));
        QCOMPARE(test::ReadBytes(dir.Path(QStringLiteral("request.txt"))), file);
        QVERIFY(test::OpenMessages(&dlg).isEmpty());
        QCOMPARE(dlg.GetDlgItemText(IDC_REQUEST_BODY), body);
        QCOMPARE(list->currentText(), name);
        if (answer == Button::No)
            return;
        QCOMPARE(list->count(), answer == Button::Yes ? 2 : 3);
        QCOMPARE(list->itemText(list->currentIndex()), name);
        QVERIFY(Status(dlg).contains(answer == Button::Yes ? QStringLiteral("Replaced the body")
                                                           : QStringLiteral("Added the template")));
    }

    // What cannot be saved is said, and the file stays as it was.
    void saveAsTemplateRefuses_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("said");
        QTest::newRow("a blank in the name")
            << QStringLiteral("a b") << QStringLiteral("{}")
            << QStringLiteral("The request name cannot hold blanks");
        QTest::newRow("a hash in the name")
            << QStringLiteral("a#b") << QStringLiteral("{}") << QStringLiteral("'#'");
        QTest::newRow("no name") << QString() << QStringLiteral("{}")
                                 << QStringLiteral("Type the request's name");
        QTest::newRow("a long name")
            << QString(32, u'n') << QStringLiteral("{}") << QStringLiteral("at most 31 bytes");
        QTest::newRow("no body") << QStringLiteral("x") << QStringLiteral(" \n")
                                 << QStringLiteral("Please enter the contents to send.");
        QTest::newRow("a long body") << QStringLiteral("x") << QString(512, u'b')
                                     << QStringLiteral("at most 511 bytes on one line");
    }
    void saveAsTemplateRefuses() {
        QFETCH(QString, name);
        QFETCH(QString, body);
        QFETCH(QString, said);
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        test::CloseMessages(&dlg);
        TypeRequestName(dlg, name);
        dlg.SetDlgItemText(IDC_REQUEST_BODY, body);
        QTest::mouseClick(dlg.Controls().saveTemplate, Qt::LeftButton);
        const QStringList messages = test::OpenMessages(&dlg);
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].contains(said), qPrintable(messages[0]));
        QCOMPARE(test::ReadBytes(dir.Path(QStringLiteral("request.txt"))), kTemplates);
    }

    // request.txt changed on disk, whether rewritten in place or replaced by a rename (as
    // editors save), is read again: the list follows, the editor keeps its edits and the
    // chosen template stays chosen.
    void listFollowsTheFile() {
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        test::CloseMessages(&dlg);
        QComboBox* list = dlg.Controls().apiRequest;
        QCOMPARE(list->count(), 2);
        dlg.SetDlgItemText(IDC_REQUEST_BODY, QStringLiteral("{\"edited\":true}"));

        // Replaced by a rename.
        dir.Write(QStringLiteral("request.new"), "first#,{}\n" + kTemplates);
        QCOMPARE(::rename(qPrintable(dir.Path(QStringLiteral("request.new"))),
                          qPrintable(dir.Path(QStringLiteral("request.txt")))),
                 0);
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), 3, 5000);
        QCOMPARE(list->itemText(0), QStringLiteral("first"));
        QCOMPARE(list->currentText(), QStringLiteral("login"));
        QCOMPARE(list->currentIndex(), 1);
        QCOMPARE(dlg.GetDlgItemText(IDC_REQUEST_BODY), QStringLiteral("{\"edited\":true}"));
        QVERIFY(Status(dlg).contains(QStringLiteral("The request list was read again")));

        // Then rewritten in place: the watch followed the new file.
        {
            QFile f(dir.Path(QStringLiteral("request.txt")));
            QVERIFY(f.open(QIODevice::Append));
            f.write("\nlast#,{}\n");
        }
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), 4, 5000);
        QCOMPARE(list->itemText(3), QStringLiteral("last"));
        QCOMPARE(dlg.GetDlgItemText(IDC_REQUEST_BODY), QStringLiteral("{\"edited\":true}"));
        QVERIFY(test::OpenMessages(&dlg).isEmpty());
    }

    // A reply whose JSON says the call failed: the outcome line says so after HTTP's
    // word, the History shows the row as failed, and its status filter finds it.
    void pbxFailureIsShown() {
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        test::LoopbackServer pbx(
            {test::Answer({test::HttpReply(
                 R"({"status":"Failed","errcode":10005,"errmsg":"TOKEN INVALID"})")}),
             test::Answer({test::HttpReply(R"({"status":"Success"})")})});
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        test::CloseMessages(&dlg);
        AimAt(dlg, pbx.Port());
        QVERIFY(SendAndWait(dlg));
        QVERIFY(SendAndWait(dlg));
        QTRY_VERIFY(!dlg.RecordsPending());
        const QString records = dlg.RecordsEdit()->LogicalText();
        QVERIFY2(records.contains(
                     QStringLiteral("HTTP 200 OK · the PBX says Failed: 10005 TOKEN INVALID · ")),
                 qPrintable(records));
        QVERIFY(test::OpenMessages(&dlg).isEmpty());  // answered: no box

        InspectorPanel* panel = dlg.Controls().history;
        HistoryModel* history = panel->History();
        QTRY_COMPARE(history->rowCount(), 2);
        QCOMPARE(history->index(0, HistoryModel::StatusColumn).data().toString(),
                 QStringLiteral("200 OK · failed"));
        QCOMPARE(history->index(1, HistoryModel::StatusColumn).data().toString(),
                 QStringLiteral("200 OK"));
        QVERIFY(history->index(0, HistoryModel::ResultColumn)
                    .data()
                    .toString()
                    .contains(QStringLiteral("the PBX says Failed: 10005 TOKEN INVALID")));
        HistoryCriteria criteria;
        criteria.status = StatusClass::PbxFailed;
        panel->Filter()->SetCriteria(criteria);
        QCOMPARE(panel->Filter()->rowCount(), 1);
        QCOMPARE(panel->Filter()->mapToSource(panel->Filter()->index(0, 0)).row(), 0);
    }

    // One send, one dialog at most: with no keyring the secret is asked for, and what the
    // keyring could not do is said on the status line, not in a box beside the question
    // about the body or the message the exchange ends with.
    void oneDialogPerSend_data() {
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("questions");      // asked through the hook
        QTest::addColumn<QStringList>("boxes");  // open at the end
        QTest::newRow("nothing listens")
            << false << QStringLiteral("{\"password\":\"{{password}}\"}") << 0
            << QStringList{QStringLiteral("Please check the IP address and port you entered.")};
        QTest::newRow("a body that is not JSON, sent anyway")
            << true << QStringLiteral("{\"password\":\"{{password}}\"") << 1 << QStringList{};
    }
    void oneDialogPerSend() {
        QFETCH(bool, listening);
        QFETCH(QString, body);
        QFETCH(int, questions);
        QFETCH(QStringList, boxes);
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        {
            const std::unique_ptr<QSettings> settings = OpenProgramSettings();
            ProfileStore profiles(*settings);
            Profile p = DefaultProfile();
            p.variables = {{QStringLiteral("password"), QString(), true}};
            QVERIFY(profiles.Save(p));
        }
        std::optional<test::LoopbackServer> pbx;
        std::uint16_t port = test::FreePort();
        if (listening) {
            pbx.emplace(std::vector<test::ConnectionScript>{
                test::Answer({test::HttpReply("{\"errcode\":0}")})});
            port = pbx->Port();
        }
        CMorvaneAPIDemoDlg dlg(nullptr, std::make_unique<MemorySecretStore>(false));
        QVERIFY(ShowWindow(dlg));
        test::CloseMessages(&dlg);
        AimAt(dlg, port);
        dlg.SetDlgItemText(IDC_REQUEST_BODY, body);
        MessageBoxHook::setNextSecret(QStringLiteral("typed-secret"));
        for (int i = 0; i < questions; ++i)
            MessageBoxHook::setNextAnswer(Button::Yes);
        MessageBoxHook::setNextAnswer(Button::Cancel);  // one more would be a second question
        QTest::mouseClick(dlg.Controls().sendRequest, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(
            dlg.ExchangeNumber() > 0 && !dlg.ExchangeRunning() && !dlg.ExchangeThreadsAlive(),
            10000);
        QApplication::processEvents();
        QCOMPARE(MessageBoxHook::pendingAnswers(), 1);
        QCOMPARE(test::OpenMessages(&dlg), boxes);
        QVERIFY(Status(dlg).contains(QStringLiteral("kept for this session only")));
        if (listening)
            QVERIFY(pbx->Seen(0).request.find("typed-secret") != std::string::npos);
    }
};

QTEST_MAIN(WorkbenchTest)
#include "workbench_test.moc"
