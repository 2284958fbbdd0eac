// The main window as a Linux desktop user meets it: the layout as it grows and shrinks,
// labels that fit in both languages and at larger fonts, records that follow only at the
// bottom, the questions before closing and before deleting log.txt, remembered settings,
// edited template bodies, the keyboard, Cancel for an exchange in flight, the server's
// status line and the language of messages and core texts; what a cancelled exchange still
// reports, closing while Send waits, failures to delete log.txt or to write the settings,
// and Server Settings confirmed while the server listens.
#include <unistd.h>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSettings>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QCheckBox>
#include <QChart>
#include <QScrollArea>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <tuple>

#include "qtest_shards.h"
#include "test_support.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_server.h"
#include "ui/certificate_dialog.h"
#include "ui/control_ids.h"
#include "ui/find_bar.h"
#include "ui/history_model.h"
#include "ui/inspector.h"
#include "ui/language.h"
#include "ui/morvaneapidemodlg.h"
#include "ui/window_settings.h"
#include "ui/window_status_line.h"
#include "ui/profile_bar.h"
#include "ui/report_chart.h"
#include "profiles/profile_store.h"
#include "ui/server_settings_dialog.h"
#include "ui/ui_bridge.h"

using namespace morvane;
using Button = QMessageBox::StandardButton;

Q_DECLARE_METATYPE(QMessageBox::StandardButton)

namespace {

const QByteArray kTemplates =
    "login#sign in,{\"username\":\"api\",\"password\":\"pw\"}\r\n"
    "extension/list#all,{\"page\":1}\r\n";
const QString kLoginBody = QStringLiteral("{\"username\":\"api\",\"password\":\"pw\"}");

bool ShowWindow(CMorvaneAPIDemoDlg& dlg) {
    dlg.show();
    if (!QTest::qWaitForWindowExposed(&dlg))
        return false;
    dlg.activateWindow();
    return QTest::qWaitForWindowActive(&dlg);
}

void ChooseItem(QComboBox* combo, int index) {
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

// Points the window at a loopback PBX over plain HTTP.
void AimAt(CMorvaneAPIDemoDlg& dlg, std::uint16_t port) {
    dlg.SetCheck(IDC_HTTP, 1);
    dlg.SetCheck(IDC_HTTPS, 0);
    dlg.SetDlgItemText(IDC_DEST_ADDRESS, QStringLiteral("127.0.0.1"));
    dlg.SetDlgItemText(IDC_DEST_PORT, QString::number(port));
}

// Sets the application's font to `percent` of the usual size for as long as it lives.
class FontScale {
  public:
    explicit FontScale(int percent) : m_saved(QApplication::font()) {
        QFont f = m_saved;
        f.setPointSizeF(m_saved.pointSizeF() * percent / 100.0);
        QApplication::setFont(f);
    }
    ~FontScale() { QApplication::setFont(m_saved); }

  private:
    QFont m_saved;
};

// The window's controls that show text, with what they show.
QList<QWidget*> TextControls(const MainControls& ui) {
    return {ui.listenPortLabel, ui.startServer,  ui.stopServer,      ui.clearRecords,
            ui.saveRecords,     ui.versionLabel, ui.apiRequestLabel, ui.resetTemplate,
            ui.languageLabel,   ui.http,         ui.https,           ui.destAddressLabel,
            ui.destPortLabel,   ui.sendRequest,  ui.cancelExchange};
}

QString ShownText(QWidget* w) {
    // A label's mnemonic mark is not drawn.
    if (auto* label = qobject_cast<QLabel*>(w))
        return QString(label->text()).remove(QLatin1Char('&'));
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return button->text();
    return {};
}

// Sends one HTTP report to the report server and returns its answer (the whole answer, or
// what came before the server closed, within the loopback helpers' limit).
std::string PostReport(std::uint16_t port, const std::string& target,
                       const std::string& headers = {}) {
    const std::string body = "{\"event\":\"ring\"}";
    UniqueFd s = test::Connect(port);
    if (!s)
        return {};
    test::SendAll(s.Get(), "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                               "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    return test::ReadAnswers(s.Get(), 1);
}

// Opens Server Settings, lets `edit` change the fields and presses OK.
template <typename Edit>
bool ConfirmServerSettings(CMorvaneAPIDemoDlg& dlg, bool runningNote, Edit edit) {
    QTest::mouseClick(dlg.Controls().serverSettings, Qt::LeftButton);
    auto* dialog = dlg.findChild<ServerSettingsDialog*>();
    if (!dialog || !dialog->isVisible())
        return false;
    if (dialog->findChild<QLabel*>(QStringLiteral("runningNote"))->isVisible() != runningNote)
        return false;
    edit(*dialog);
    QPushButton* ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
    if (!ok->isEnabled())
        return false;
    ok->click();
    return !dialog->isVisible();
}

int ConnectTo(std::uint16_t port, const QByteArray& bytes) {
    UniqueFd s = test::Connect(port);
    if (!s)
        return -1;
    test::SendAll(s.Get(),
                  std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    return s.Release();
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT
  private slots:
    // Growing gives the room to the records, and some to the body; shrinking stops at a
    // minimum where every control still shows whole and none covers another.
    void layoutGrowsTheRecordsAndKeepsAMinimum() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        const MainControls& ui = dlg.Controls();
        const QSize opening = dlg.size();
        const QSize records = ui.records->size();
        const QSize body = ui.requestBody->size();

        dlg.resize(opening * 2);
        QTRY_COMPARE(dlg.size(), opening * 2);
        QTRY_VERIFY(ui.records->height() > records.height());
        const int recordsGrew = ui.records->height() - records.height();
        const int bodyGrew = ui.requestBody->height() - body.height();
        QVERIFY2(recordsGrew > opening.height() / 2, qPrintable(QString::number(recordsGrew)));
        QVERIFY(bodyGrew > 0);
        QVERIFY(bodyGrew < recordsGrew);
        QVERIFY(ui.records->width() > records.width() + opening.width() / 2);

        dlg.resize(10, 10);
        QTRY_COMPARE(dlg.size(), dlg.minimumSize());
        QVERIFY(dlg.minimumSize().width() > 100 && dlg.minimumSize().height() > 100);
        QList<QWidget*> controls = TextControls(ui);
        controls << ui.listenPort << ui.records << ui.requestBody << ui.version << ui.apiRequest
                 << ui.language << ui.destAddress << ui.destPort;
        for (QWidget* w : controls) {
            if (!w->isVisible())
                continue;
            const QRect r(w->mapTo(&dlg, QPoint(0, 0)), w->size());
            QVERIFY2(dlg.rect().contains(r), qPrintable(w->objectName()));
            QVERIFY2(w->width() >= w->minimumSizeHint().width(), qPrintable(w->objectName()));
            QVERIFY2(w->height() >= w->minimumSizeHint().height(), qPrintable(w->objectName()));
            for (QWidget* other : controls) {
                if (other == w || !other->isVisible())
                    continue;
                const QRect o(other->mapTo(&dlg, QPoint(0, 0)), other->size());
                QVERIFY2(!r.intersects(o), qPrintable(w->objectName() + QStringLiteral(" covers ") +
                                                      other->objectName()));
            }
        }
    }

    // Every label and button shows its whole text, measured with its own font, in both
    // languages and at 100 %, 125 % and 150 % font size, with the window at its minimum.
    void labelsFitTheirText_data() {
        QTest::addColumn<bool>("english");
        QTest::addColumn<int>("percent");
        for (const int percent : {100, 125, 150}) {
            QTest::addRow("Chinese %d%%", percent) << false << percent;
            QTest::addRow("English %d%%", percent) << true << percent;
        }
    }
    void labelsFitTheirText() {
        QFETCH(bool, english);
        QFETCH(int, percent);
        const FontScale scale(percent);
        test::ScratchDir dir(english ? test::StartLanguage::English : test::StartLanguage::Chinese);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        for (const LabelText& label : kLabelTable) {
            QCOMPARE(dlg.GetDlgItemText(label.id),
                     QString::fromUtf8(english ? label.english : label.chinese));
        }
        dlg.Controls().busy->show();  // as during an exchange
        dlg.Controls().cancelExchange->show();
        dlg.resize(10, 10);
        QTRY_COMPARE(dlg.size(), dlg.minimumSize());
        for (QWidget* w : TextControls(dlg.Controls())) {
            const QString text = ShownText(w);
            QVERIFY2(!text.isEmpty(), qPrintable(w->objectName()));
            const QFontMetrics fm = w->fontMetrics();
            const QString what = w->objectName() + QStringLiteral(": ") + text;
            if (auto* label = qobject_cast<QLabel*>(w)) {
                QVERIFY2(fm.horizontalAdvance(text) <= label->contentsRect().width(),
                         qPrintable(what));
                QVERIFY2(fm.height() <= label->contentsRect().height(), qPrintable(what));
            } else {
                // A button's own measure of what its text and frame need.
                QVERIFY2(w->width() >= w->sizeHint().width(), qPrintable(what));
                QVERIFY2(w->height() >= w->sizeHint().height(), qPrintable(what));
                QVERIFY2(fm.horizontalAdvance(text) < w->width(), qPrintable(what));
            }
        }
    }

    // At the bottom the records follow new entries; scrolled up they stay where the user
    // is, until the user goes back to the end.
    void recordsFollowOnlyAtTheBottom() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        RecordsView* records = dlg.Controls().records;
        QScrollBar* bar = dlg.RecordsEdit()->verticalScrollBar();
        for (int i = 0; i < 200; ++i)
            dlg.AppendRecord(QStringLiteral("entry %1").arg(i));
        QTRY_VERIFY(!dlg.RecordsPending());
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(records->FollowingEnd());

        bar->setValue(bar->maximum() / 2);
        const int place = bar->value();
        QTRY_VERIFY(!records->FollowingEnd());
        for (int i = 0; i < 50; ++i)
            dlg.AppendRecord(QStringLiteral("more %1").arg(i));
        QTRY_VERIFY(!dlg.RecordsPending());
        QCOMPARE(bar->value(), place);
        QVERIFY(bar->value() < bar->maximum());

        records->FollowEnd();
        dlg.AppendRecord(QStringLiteral("last"));
        QTRY_VERIFY(!dlg.RecordsPending());
        QTRY_COMPARE(bar->value(), bar->maximum());
        QVERIFY(records->FollowingEnd());
    }

    // Closing asks once (Save / Discard / Cancel) when the records hold entries never
    // saved or the server runs, whether by the close button or Ctrl+Q. Esc never closes
    // the window and asks nothing, whatever there is to lose.
    void closeAsksWhenSomethingWouldBeLost_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("entries");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<bool>("server");
        QTest::addColumn<Button>("answer");
        QTest::addColumn<QString>("saveAs");  // the Save dialog's answer; "-" for none
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("closes");
        const QString none = QStringLiteral("-");
        const QString esc = QStringLiteral("esc");
        const QString button = QStringLiteral("close button");
        const QString ctrlQ = QStringLiteral("ctrl+q");
        QTest::newRow("nothing to lose")
            << button << false << false << false << Button::Cancel << none << false << true;
        QTest::newRow("entries saved")
            << ctrlQ << true << true << false << Button::Cancel << none << false << true;
        QTest::newRow("entries, Discard")
            << ctrlQ << true << false << false << Button::Discard << none << true << true;
        QTest::newRow("entries, Cancel")
            << button << true << false << false << Button::Cancel << none << true << false;
        QTest::newRow("entries, Save") << ctrlQ << true << false << false << Button::Save
                                       << QStringLiteral("saved.txt") << true << true;
        QTest::newRow("entries, Save, file dialog cancelled")
            << button << true << false << false << Button::Save << QString() << true << false;
        QTest::newRow("server, Cancel")
            << button << false << false << true << Button::Cancel << none << true << false;
        QTest::newRow("server, Discard")
            << ctrlQ << false << false << true << Button::Discard << none << true << true;
        QTest::newRow("Esc, nothing to lose")
            << esc << false << false << false << Button::Discard << none << false << false;
        QTest::newRow("Esc, entries never saved")
            << esc << true << false << false << Button::Discard << none << false << false;
        QTest::newRow("Esc, server running")
            << esc << false << false << true << Button::Discard << none << false << false;
    }
    void closeAsksWhenSomethingWouldBeLost() {
        QFETCH(QString, how);
        QFETCH(bool, entries);
        QFETCH(bool, saved);
        QFETCH(bool, server);
        QFETCH(Button, answer);
        QFETCH(QString, saveAs);
        QFETCH(bool, asked);
        QFETCH(bool, closes);
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        if (entries) {
            dlg.AppendRecord(QStringLiteral("an entry worth keeping"));
            QTRY_VERIFY(!dlg.RecordsPending());
            if (saved)
                QVERIFY(dlg.SaveRecordsTo(dir.Path(QStringLiteral("earlier.txt"))));
        }
        const int port = test::FreePort();
        if (server) {
            dlg.SetDlgItemText(IDC_LISTEN_PORT, QString::number(port));
            dlg.OnBnClickedStartServer();
            QTRY_VERIFY(dlg.ServerRunning());
        }
        // A second answer stays unused when the question is asked once.
        MessageBoxHook::setNextAnswer(answer);
        MessageBoxHook::setNextAnswer(Button::Cancel);
        if (saveAs != u"-")
            MessageBoxHook::setNextSaveFileName(saveAs.isEmpty() ? saveAs : dir.Path(saveAs));

        if (how == u"esc") {
            QTest::keyClick(dlg.Controls().destAddress, Qt::Key_Escape);
        } else if (how == u"ctrl+q") {
            QTest::keyClick(dlg.Controls().destAddress, Qt::Key_Q, Qt::ControlModifier);
        } else {
            dlg.close();
        }
        QCOMPARE(MessageBoxHook::pendingAnswers(), asked ? 1 : 2);
        QCOMPARE(!dlg.isVisible(), closes);
        if (asked) {
            QVERIFY(MessageBoxHook::lastQuestion().contains(
                server ? QStringLiteral("report server is running")
                       : QStringLiteral("entries that were never saved")));
        }
        if (!saveAs.isEmpty() && saveAs != u"-") {
            QVERIFY(test::ReadBytes(dir.Path(saveAs)).contains("an entry worth keeping"));
        }
        // Closed, the server no longer listens; left open, it still does.
        if (server) {
            const int peer = ConnectTo(static_cast<std::uint16_t>(port), QByteArray());
            QCOMPARE(peer >= 0, !closes);
            if (peer >= 0)
                ::close(peer);
        }
    }

    // Clear Records deletes a log.txt with reports only after a yes that names how many
    // it holds, or clears the pane alone; an empty or missing log is cleared without a
    // question. A log.txt that
    // cannot be deleted (here a folder that holds a file) stays, and the user is told.
    void clearAsksBeforeDeletingTheLog_data() {
        QTest::addColumn<QByteArray>("log");  // "-": no log.txt; "folder": a folder
        QTest::addColumn<Button>("answer");
        QTest::addColumn<QString>("question");  // empty: none asked
        QTest::addColumn<bool>("cleared");
        QTest::addColumn<QString>("message");  // what the box says; empty: no box
        QTest::newRow("no log.txt")
            << QByteArray("-") << Button::Cancel << QString() << true << QString();
        QTest::newRow("empty log.txt")
            << QByteArray() << Button::Cancel << QString() << true << QString();
        QTest::newRow("three reports, Cancel")
            << QByteArray("MyLogInfo: 1 {}\r\nMyLogInfo: 2 {}\r\nMyLogInfo: 3 {}\r\n")
            << Button::Cancel
            << QStringLiteral("log.txt holds 3 reports. Clear the records and delete them?")
            << false << QString();
        // No is "Clear the Pane Only": log.txt keeps its reports.
        QTest::newRow("three reports, the pane alone")
            << QByteArray("MyLogInfo: 1 {}\r\nMyLogInfo: 2 {}\r\nMyLogInfo: 3 {}\r\n") << Button::No
            << QStringLiteral("log.txt holds 3 reports. Clear the records and delete them?") << true
            << QString();
        QTest::newRow("one report without a line end, Yes")
            << QByteArray("MyLogInfo: 1 {}") << Button::Yes
            << QStringLiteral("log.txt holds 1 report. Clear the records and delete it?") << true
            << QString();
        QTest::newRow("a long day, Yes")
            << QByteArray("MyLogInfo: 1 {\"event\":\"ring\"}\r\n").repeated(5014) << Button::Yes
            << QStringLiteral("log.txt holds 5,014 reports. Clear the records and delete them?")
            << true << QString();
        QTest::newRow("log.txt cannot be deleted")
            << QByteArray("folder") << Button::Cancel << QString() << true
            << QStringLiteral(
                   "The records were cleared, but %1 could not be deleted (Is a "
                   "directory); it still holds the reports.");
    }
    void clearAsksBeforeDeletingTheLog() {
        QFETCH(QByteArray, log);
        QFETCH(Button, answer);
        QFETCH(QString, question);
        QFETCH(bool, cleared);
        QFETCH(QString, message);
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        const bool folder = log == "folder";
        if (folder) {
            QVERIFY(QDir(dir.Path(QString())).mkpath(QStringLiteral("log.txt")));
            dir.Write(QStringLiteral("log.txt/kept"), "MyLogInfo: 1 {}\r\n");
        } else if (log != "-") {
            dir.Write(QStringLiteral("log.txt"), log);
        }
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        dlg.AppendRecord(QStringLiteral("on screen"));
        QTRY_VERIFY(!dlg.RecordsPending());
        MessageBoxHook::setNextAnswer(answer);
        QTest::keyClick(dlg.Controls().destAddress, Qt::Key_L, Qt::ControlModifier);  // Ctrl+L
        QTRY_VERIFY(!dlg.ClearingRecords());
        QCOMPARE(MessageBoxHook::pendingAnswers(), question.isEmpty() ? 1 : 0);
        if (!question.isEmpty())
            QCOMPARE(MessageBoxHook::lastQuestion(), question);
        QCOMPARE(dlg.RecordsEdit()->LogicalText().isEmpty(), cleared);
        const bool logThere = QFile::exists(dir.Path(QStringLiteral("log.txt")));
        QCOMPARE(logThere, folder || (log != "-" && (!cleared || answer == Button::No)));
        if (logThere && !folder)
            QCOMPARE(test::ReadBytes(dir.Path(QStringLiteral("log.txt"))), log);
        const QStringList expected =
            message.isEmpty() ? QStringList()
                              : QStringList{message.arg(
                                    QDir::toNativeSeparators(dir.Path(QStringLiteral("log.txt"))))};
        QCOMPARE(test::OpenMessages(&dlg), expected);
    }

    // What the user set is there at the next start, read from the settings place.
    void settingsAreRememberedAcrossStarts() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        QVERIFY(QDir(dir.Path(QString())).mkdir(QStringLiteral("saved")));
        const QString savedFile = dir.Path(QStringLiteral("saved/records.txt"));
        {
            CMorvaneAPIDemoDlg dlg;
            QVERIFY(ShowWindow(dlg));
            ChooseItem(dlg.Combo(IDC_LANGUAGE), 0);  // English
            QTest::mouseClick(dlg.Controls().http, Qt::LeftButton);
            dlg.SetDlgItemText(IDC_DEST_ADDRESS, QStringLiteral("pbx.lan"));
            dlg.SetDlgItemText(IDC_DEST_PORT, QStringLiteral("8443"));
            dlg.SetDlgItemText(IDC_VERSION, QStringLiteral("3.1.0"));
            dlg.SetDlgItemText(IDC_LISTEN_PORT, QStringLiteral("9000"));
            dlg.resize(dlg.size() + QSize(120, 80));
            QVERIFY(dlg.SaveRecordsTo(savedFile));
            dlg.close();
            QVERIFY(!dlg.isVisible());
        }
        QVERIFY(
            QFile::exists(dir.Path(QStringLiteral("settings/MorvaneAPIDemo/MorvaneAPIDemo.ini"))));
        CMorvaneAPIDemoDlg dlg;
        QCOMPARE(dlg.Combo(IDC_LANGUAGE)->currentText(), QStringLiteral("English"));
        QCOMPARE(dlg.GetDlgItemText(IDC_START_SERVER), QStringLiteral("Start the Server"));
        QCOMPARE(dlg.GetCheck(IDC_HTTP), 1);
        QCOMPARE(dlg.GetCheck(IDC_HTTPS), 0);
        QCOMPARE(dlg.GetDlgItemText(IDC_DEST_ADDRESS), QStringLiteral("pbx.lan"));
        QCOMPARE(dlg.GetDlgItemText(IDC_DEST_PORT), QStringLiteral("8443"));
        QCOMPARE(dlg.GetDlgItemText(IDC_VERSION), QStringLiteral("3.1.0"));
        QCOMPARE(dlg.GetDlgItemText(IDC_LISTEN_PORT), QStringLiteral("9000"));
        QSettings settings(QSettings::IniFormat, QSettings::UserScope,
                           QStringLiteral("MorvaneAPIDemo"), QStringLiteral("MorvaneAPIDemo"));
        QCOMPARE(settings.value(QStringLiteral("records/saveFolder")).toString(),
                 dir.Path(QStringLiteral("saved")));
        QVERIFY(!settings.value(QStringLiteral("window/geometry")).toByteArray().isEmpty());
    }

    // A body edited for one template is there again when that template is chosen again
    // (for this session); Reset to Template brings the file's body back.
    void editedBodiesAreKeptPerTemplate() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QComboBox* requests = dlg.Combo(IDC_API_REQUEST);
        const QString page = QStringLiteral("{\"page\":1}");
        struct Step {
            const char* action;  // "edit", "choose", "reset"
            int item;
            QString body;  // what the editor shows afterwards
        } const steps[] = {
            {"edit", 0, QStringLiteral("{\"username\":\"me\"}")},
            {"choose", 1, page},
            {"edit", 1, QStringLiteral("{\"page\":7}")},
            {"choose", 0, QStringLiteral("{\"username\":\"me\"}")},
            {"reset", 0, kLoginBody},
            {"choose", 1, QStringLiteral("{\"page\":7}")},
            {"choose", 0, kLoginBody},  // the reset forgot the edit
            {"reset", 0, kLoginBody},
        };
        for (const Step& step : steps) {
            const QString action = QString::fromLatin1(step.action);
            if (action == u"edit") {
                dlg.SetDlgItemText(IDC_REQUEST_BODY, step.body);
            } else if (action == u"choose") {
                ChooseItem(requests, step.item);
            } else {
                QTest::mouseClick(dlg.Controls().resetTemplate, Qt::LeftButton);
            }
            QCOMPARE(requests->currentIndex(), step.item);
            QCOMPARE(dlg.GetDlgItemText(IDC_REQUEST_BODY), step.body);
        }
    }

    // Ctrl+Enter sends from wherever the focus is, and types no line break.
    void ctrlEnterSendsFromAnywhere_data() {
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("key");
        QTest::newRow("body, Return") << QStringLiteral("requestBody") << int(Qt::Key_Return);
        QTest::newRow("body, keypad Enter") << QStringLiteral("requestBody") << int(Qt::Key_Enter);
        QTest::newRow("destination address")
            << QStringLiteral("destAddress") << int(Qt::Key_Return);
        QTest::newRow("records") << QStringLiteral("records") << int(Qt::Key_Return);
        QTest::newRow("request list") << QStringLiteral("apiRequest") << int(Qt::Key_Return);
    }
    void ctrlEnterSendsFromAnywhere() {
        QFETCH(QString, where);
        QFETCH(int, key);
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        test::LoopbackServer pbx(
            {test::Answer({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"})});
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        AimAt(dlg, pbx.Port());
        QWidget* target = dlg.findChild<QWidget*>(where);
        QVERIFY(target);
        if (auto* combo = qobject_cast<QComboBox*>(target))
            target = combo->lineEdit();
        if (auto* records = qobject_cast<RecordsView*>(target))
            target = records->pane();
        target->setFocus();
        QTest::keyClick(target, static_cast<Qt::Key>(key), Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(pbx.Accepted(), std::size_t{1}, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.ExchangeRunning(), 10000);
        QVERIFY(
            QByteArray::fromStdString(pbx.Seen(0).request).startsWith("POST /api/v2.0.0/login"));
        QCOMPARE(dlg.GetDlgItemText(IDC_REQUEST_BODY), kLoginBody);
        QVERIFY(dlg.isVisible());
    }

    // While a request is in flight the busy indicator and Cancel show; Cancel (or Esc)
    // gives the window back at once, and the exchange's thread ends well within the
    // exchange's own limits (10 s for a reply).
    void cancelEndsAnExchangeInFlight_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("Cancel button") << false;
        QTest::newRow("Esc") << true;
    }
    void cancelEndsAnExchangeInFlight() {
        QFETCH(bool, escape);
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        test::SilentServer pbx;  // takes the connection, never answers
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        AimAt(dlg, pbx.Port());
        const MainControls& ui = dlg.Controls();
        QVERIFY(!ui.busy->isVisible());
        QVERIFY(!ui.cancelExchange->isVisible());
        QTest::mouseClick(ui.sendRequest, Qt::LeftButton);
        QVERIFY(dlg.ExchangeRunning());
        QVERIFY(ui.busy->isVisible());
        QVERIFY(ui.cancelExchange->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(dlg.RecordsEdit()->LogicalText().contains(
                                     QStringLiteral("POST /api/v2.0.0/login HTTP/1.1")),
                                 5000);

        QElapsedTimer clock;
        clock.start();
        if (escape)
            QTest::keyClick(ui.destAddress, Qt::Key_Escape);
        else
            QTest::mouseClick(ui.cancelExchange, Qt::LeftButton);
        const qint64 windowBack = clock.nsecsElapsed();
        QVERIFY(!dlg.ExchangeRunning());
        QVERIFY(ui.sendRequest->isEnabled());
        QVERIFY(!ui.busy->isVisible());
        QVERIFY(!ui.cancelExchange->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.ExchangeThreadsAlive(), 2000);
        qInfo("cancel: window back after %.3f ms, exchange thread ended after %.3f ms",
              static_cast<double>(windowBack) / 1e6,
              static_cast<double>(clock.nsecsElapsed()) / 1e6);
        QVERIFY(dlg.isVisible());  // Esc in flight ends the request, not the program
        QTRY_VERIFY(dlg.RecordsEdit()->LogicalText().contains(
            QStringLiteral("The request was cancelled.")));
        QTest::qWait(50);
        QVERIFY(MessageBoxHook::pendingAnswers() == 0 && test::OpenMessages(&dlg).isEmpty());
    }

    // While the server runs, the status line shows the port, open connections, reports
    // received and reports per second; stopped, it is empty.
    void serverStatusLine() {
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        QLabel* status = dlg.Controls().serverStatus;
        QVERIFY(status->text().isEmpty());
        const int port = test::FreePort();
        dlg.SetDlgItemText(IDC_LISTEN_PORT, QString::number(port));
        dlg.OnBnClickedStartServer();
        QTRY_VERIFY(dlg.ServerRunning());
        QVERIFY(status->text().startsWith(QStringLiteral("Listening on port %1 · ").arg(port)));
        for (int i = 0; i < 3; ++i) {
            const int fd = ConnectTo(static_cast<std::uint16_t>(port),
                                     "{\"seq\":" + QByteArray::number(i) + "}");
            QVERIFY(fd >= 0);
            ::close(fd);
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            status->text().contains(QStringLiteral(" · 3 reports received · ")), 5000);
        QCOMPARE(WindowStatusLine::ServerStatusText(8260, 2, 12345, 2.5),
                 QStringLiteral("Listening on port 8260 · 2 open connections · 12,345 reports "
                                "received · 2.5 reports/s"));
        dlg.OnBnClickedStopServer();
        QTRY_VERIFY(!dlg.ServerRunning());
        QVERIFY(status->text().isEmpty());
    }

    // Stop the Server is enabled only while the server listens, Start the Server only
    // while it does not: before any start, after a start that failed, and after Stop.
    void stopIsEnabledOnlyWhileTheServerRuns() {
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        const MainControls& ui = dlg.Controls();
        const auto buttons = [&ui] {
            return std::pair{ui.startServer->isEnabled(), ui.stopServer->isEnabled()};
        };
        const std::pair stopped{true, false}, listening{false, true};
        QCOMPARE(buttons(), stopped);

        test::SilentServer taken;  // holds a loopback port
        dlg.SetDlgItemText(IDC_LISTEN_PORT, QString::number(taken.Port()));
        dlg.OnBnClickedStartServer();
        QTRY_VERIFY_WITH_TIMEOUT(!test::OpenMessages(&dlg).isEmpty(), 5000);
        QVERIFY(!dlg.ServerRunning());
        QCOMPARE(buttons(), stopped);
        test::CloseMessages(&dlg);

        dlg.SetDlgItemText(IDC_LISTEN_PORT, QString::number(test::FreePort()));
        dlg.OnBnClickedStartServer();
        QTRY_VERIFY(dlg.ServerRunning());
        QCOMPARE(buttons(), listening);
        QTest::mouseClick(ui.stopServer, Qt::LeftButton);
        QTRY_VERIFY(!dlg.ServerRunning());
        QCOMPARE(buttons(), stopped);
        QVERIFY(test::OpenMessages(&dlg).isEmpty());
    }

    // While the server listens the status line shows the URL to give the PBX, its secret
    // masked; Copy puts it on the clipboard with the secret whole, and the line says so
    // without showing it. A secret confirmed while listening is in the next copy.
    void statusLineShowsTheUrlForThePbx() {
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        const MainControls& ui = dlg.Controls();
        QVERIFY(ui.copyServerUrl->isHidden());
        ServerSettings settings = dlg.CurrentServerSettings();
        settings.secret = "pbx s3cret";
        dlg.SetServerSettings(settings);
        const std::uint16_t port = test::FreePort();
        dlg.SetDlgItemText(IDC_LISTEN_PORT, QString::number(port));
        dlg.OnBnClickedStartServer();
        QTRY_VERIFY(dlg.ServerRunning());
        const QString url =
            QStringLiteral("http://%1:%2/?token=").arg(LanAddress(MachineAddresses())).arg(port);
        QLabel* status = ui.serverStatus;
        QVERIFY2(
            status->text().contains(QStringLiteral("for the PBX: ") + url + QStringLiteral("••••")),
            qPrintable(status->text()));
        QVERIFY(!status->text().contains(QStringLiteral("s3cret")));
        QVERIFY(ui.copyServerUrl->isVisible());
        QVERIFY(ui.copyServerUrl->isEnabled());

        QGuiApplication::clipboard()->clear();
        QTest::mouseClick(ui.copyServerUrl, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), url + QStringLiteral("pbx%20s3cret"));
        QVERIFY2(status->text().endsWith(
                     QStringLiteral(" — The URL for the PBX was copied to the clipboard.")),
                 qPrintable(status->text()));
        QVERIFY(!status->text().contains(QStringLiteral("s3cret")));
        QVERIFY(!status->toolTip().contains(QStringLiteral("s3cret")));

        MessageBoxHook::setNextAnswer(QMessageBox::No);  // no restart is to be asked
        QVERIFY(ConfirmServerSettings(dlg, true, [](ServerSettingsDialog& d) {
            d.findChild<QLineEdit*>(QStringLiteral("sharedSecret"))->setText(QStringLiteral("new"));
        }));
        QTest::mouseClick(ui.copyServerUrl, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), url + QStringLiteral("new"));

        dlg.OnBnClickedStopServer();
        QTRY_VERIFY(!dlg.ServerRunning());
        QVERIFY(ui.copyServerUrl->isHidden());
        QCOMPARE(status->text(),
                 QStringLiteral("The URL for the PBX was copied to the clipboard."));
    }

    // The language reaches the window's messages and the core's texts (through the
    // reporter's translate hook, on any thread); English keeps the English texts.
    void languageReachesMessagesAndCoreTexts() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        const Reporter reporter = dlg.MakeReporter();
        const char* source = "Port %1 is already in use by another program.";
        std::string translated;
        std::thread worker([&] { translated = reporter.Tr(source, {"8260"}); });
        worker.join();
        QCOMPARE(QString::fromStdString(translated),
                 QStringLiteral("端口 8260 已被其他程序占用。"));
        dlg.SetDlgItemText(IDC_LISTEN_PORT, QStringLiteral("80"));
        dlg.OnBnClickedStartServer();
        QCOMPARE(test::OpenMessages(&dlg), QStringList{QStringLiteral("请输入合适的端口。")});
        test::CloseMessages(&dlg);
        QCOMPARE(dlg.Controls().tabs->tabText(0), QStringLiteral("记录"));

        ChooseItem(dlg.Combo(IDC_LANGUAGE), 0);
        QCOMPARE(reporter.Tr(source, {"8260"}),
                 std::string("Port 8260 is already in use by another program."));
        dlg.OnBnClickedStartServer();
        QCOMPARE(test::OpenMessages(&dlg),
                 QStringList{QStringLiteral("Please enter an appropriate port.")});
        QCOMPARE(dlg.Controls().tabs->tabText(0), QStringLiteral("Records"));
    }

    // The server settings remembered from an earlier run reach Start the Server (here a
    // shared secret, which a report that is not HTTP cannot carry); choosing a PBX profile
    // puts its destination into the fields.
    void serverSettingsAndProfilesReachTheWindow() {
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        {
            const std::unique_ptr<QSettings> settings = OpenProgramSettings();
            ServerSettings server;
            server.bind = "127.0.0.1";
            WriteServerSettings(*settings, server);
            ProfileStore profiles(*settings);
            Profile lab = DefaultProfile();
            lab.host = QStringLiteral("10.1.2.3");
            lab.port = 9443;
            lab.https = false;
            lab.apiVersion = QStringLiteral("2.1.0");
            QVERIFY(profiles.Add(QStringLiteral("lab"), lab));
            std::optional<Profile> added = profiles.Find(QStringLiteral("lab"));
            QVERIFY(added);
            added->host = lab.host;
            added->port = lab.port;
            added->https = lab.https;
            added->apiVersion = lab.apiVersion;
            QVERIFY(profiles.Save(*added));
        }
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        QTRY_COMPARE(dlg.CurrentServerSettings().bind, std::string("127.0.0.1"));

        QVERIFY(dlg.Controls().profiles->Choose(QStringLiteral("lab")));
        QTRY_COMPARE(dlg.GetDlgItemText(IDC_DEST_ADDRESS), QStringLiteral("10.1.2.3"));
        QCOMPARE(dlg.GetDlgItemText(IDC_DEST_PORT), QStringLiteral("9443"));
        QCOMPARE(dlg.GetCheck(IDC_HTTP), 1);
        QCOMPARE(dlg.GetCheck(IDC_HTTPS), 0);
        QCOMPARE(dlg.GetDlgItemText(IDC_VERSION), QStringLiteral("2.1.0"));

        ServerSettings withSecret = dlg.CurrentServerSettings();
        withSecret.secret = "s3cret";
        dlg.SetServerSettings(withSecret);
        const int port = test::FreePort();
        dlg.SetDlgItemText(IDC_LISTEN_PORT, QString::number(port));
        dlg.OnBnClickedStartServer();
        QTRY_VERIFY(dlg.ServerRunning());
        const int fd = ConnectTo(static_cast<std::uint16_t>(port), "{\"event\":\"raw\"}");
        QVERIFY(fd >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            dlg.RecordsEdit()->LogicalText().contains(QStringLiteral(
                "refused: a report that is not HTTP cannot carry the shared secret")),
            5000);
        ::close(fd);
        QVERIFY(!QFile::exists(dir.Path(QStringLiteral("log.txt"))));
    }

    // A destination typed since a profile was applied is never dropped without a word when
    // another profile is chosen: Save keeps it in the profile it was typed in (and it is
    // back when that profile is chosen again), Discard takes the new profile's, Cancel stays
    // on the profile with the fields as typed. Untouched fields are not asked about.
    void profileSwitchAsksAboutTypedDestination_data() {
        QTest::addColumn<bool>("edited");
        QTest::addColumn<Button>("answer");
        QTest::newRow("not edited") << false << Button::Cancel;
        QTest::newRow("edited, Save") << true << Button::Save;
        QTest::newRow("edited, Discard") << true << Button::Discard;
        QTest::newRow("edited, Cancel") << true << Button::Cancel;
    }
    void profileSwitchAsksAboutTypedDestination() {
        QFETCH(bool, edited);
        QFETCH(Button, answer);
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        {
            const std::unique_ptr<QSettings> settings = OpenProgramSettings();
            ProfileStore profiles(*settings);
            for (const auto& [name, host, port] :
                 {std::tuple{"lab", "10.1.2.3", 9443}, std::tuple{"office", "10.9.9.9", 8443}}) {
                std::optional<Profile> p =
                    profiles.Add(QString::fromLatin1(name), DefaultProfile());
                QVERIFY(p);
                p->host = QString::fromLatin1(host);
                p->port = port;
                QVERIFY(profiles.Save(*p));
            }
        }
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        const MainControls& ui = dlg.Controls();
        QVERIFY(ui.profiles->Choose(QStringLiteral("lab")));
        QCOMPARE(dlg.GetDlgItemText(IDC_DEST_ADDRESS), QStringLiteral("10.1.2.3"));
        if (edited) {
            dlg.SetDlgItemText(IDC_DEST_ADDRESS, QStringLiteral("127.0.0.1"));
            dlg.SetDlgItemText(IDC_DEST_PORT, QStringLiteral("18443"));
        }
        MessageBoxHook::setNextAnswer(answer);
        QVERIFY(ui.profiles->Choose(QStringLiteral("office")));
        QCOMPARE(MessageBoxHook::pendingAnswers(), edited ? 0 : 1);
        if (edited) {
            QCOMPARE(MessageBoxHook::lastQuestion(),
                     QStringLiteral("The destination was edited since the profile \"lab\" was "
                                    "chosen. Keep the edits in \"lab\" before switching to "
                                    "\"office\"?"));
        }
        const std::unique_ptr<QSettings> settings = OpenProgramSettings();
        const Profile lab = *ProfileStore(*settings).Find(QStringLiteral("lab"));
        if (answer == Button::Cancel && edited) {
            QCOMPARE(ui.profiles->CurrentProfile().name, QStringLiteral("lab"));
            QCOMPARE(dlg.GetDlgItemText(IDC_DEST_ADDRESS), QStringLiteral("127.0.0.1"));
            QCOMPARE(dlg.GetDlgItemText(IDC_DEST_PORT), QStringLiteral("18443"));
            QCOMPARE(lab.host, QStringLiteral("10.1.2.3"));
            return;
        }
        QCOMPARE(ui.profiles->CurrentProfile().name, QStringLiteral("office"));
        QCOMPARE(dlg.GetDlgItemText(IDC_DEST_ADDRESS), QStringLiteral("10.9.9.9"));
        QCOMPARE(dlg.GetDlgItemText(IDC_DEST_PORT), QStringLiteral("8443"));
        const bool saved = answer == Button::Save;
        QCOMPARE(lab.host, saved ? QStringLiteral("127.0.0.1") : QStringLiteral("10.1.2.3"));
        QCOMPARE(lab.port, saved ? 18443 : 9443);
        // Back to lab: nothing more is asked, and a saved edit is there again.
        QVERIFY(ui.profiles->Choose(QStringLiteral("lab")));
        QCOMPARE(MessageBoxHook::pendingAnswers(), edited ? 0 : 1);
        QCOMPARE(dlg.GetDlgItemText(IDC_DEST_ADDRESS), lab.host);
        QCOMPARE(dlg.GetDlgItemText(IDC_DEST_PORT), QString::number(lab.port));
    }

    // A shared secret confirmed in Server Settings while the server listens holds for the
    // very next report, without a restart: one without it or with a wrong one is answered
    // 401 and not logged; the secret never shows in the records or the History.
    void secretSetWhileListeningHoldsAtOnce() {
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        const std::uint16_t port = test::FreePort();
        dlg.SetDlgItemText(IDC_LISTEN_PORT, QString::number(port));
        dlg.OnBnClickedStartServer();
        QTRY_VERIFY(dlg.ServerRunning());
        // Nothing is to be asked; an answer in advance keeps a question from blocking.
        MessageBoxHook::setNextAnswer(QMessageBox::No);
        QVERIFY(ConfirmServerSettings(dlg, true, [](ServerSettingsDialog& d) {
            d.findChild<QLineEdit*>(QStringLiteral("sharedSecret"))
                ->setText(QStringLiteral("hook-s3cret"));
        }));
        QCOMPARE(MessageBoxHook::pendingAnswers(), 1);
        QCOMPARE(dlg.CurrentServerSettings().secret, std::string("hook-s3cret"));
        QVERIFY(dlg.ServerRunning());

        const struct {
            const char* name;
            std::string target;
            std::string headers;
            const char* answer;
        } rows[] = {
            {"no secret", "/", "", "HTTP/1.1 401 "},
            {"wrong bearer", "/", "Authorization: Bearer hook-s3cre7\r\n", "HTTP/1.1 401 "},
            {"wrong token", "/?token=hook-s3cre7", "", "HTTP/1.1 401 "},
            {"bearer", "/", "Authorization: Bearer hook-s3cret\r\n", "HTTP/1.1 200 "},
            {"token", "/?token=hook-s3cret", "", "HTTP/1.1 200 "},
        };
        for (const auto& row : rows) {
            const std::string answer = PostReport(port, row.target, row.headers);
            QVERIFY2(answer.starts_with(row.answer), (row.name + (": " + answer)).c_str());
        }
        const QString log = dir.Path(QStringLiteral("log.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(test::ReadBytes(log).count("MyLogInfo: "), 2, 5000);
        InspectorPanel* history = dlg.Controls().history;
        QTRY_VERIFY_WITH_TIMEOUT((history->FlushPending(), history->History()->Count() == 5), 5000);
        QTRY_VERIFY(!dlg.RecordsPending());
        const QString records = dlg.RecordsEdit()->LogicalText();
        QVERIFY2(!records.contains(QStringLiteral("hook-s3cret")), qPrintable(records));
        QVERIFY(!records.contains(QStringLiteral("hook-s3cre7")));
        for (std::size_t i = 0; i < history->History()->Count(); ++i) {
            const HistoryRecord& item = history->History()->Record(i);
            for (int f = 0; f < HistoryRecord::FieldCount; ++f) {
                const std::string_view text = item.Text(static_cast<HistoryRecord::Field>(f));
                QVERIFY2(text.find("hook-s3cre") == std::string_view::npos,
                         std::string(text).c_str());
            }
            QCOMPARE(item.status, i < 3 ? 401 : 200);
        }
    }

    // Without a keyring service the window says so once, plainly, on the status line: at
    // start, and not again (nor in a box) when a shared secret cannot be kept.
    void missingKeyringIsSaidOnce() {
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg(nullptr, std::make_unique<MemorySecretStore>(false));
        QVERIFY(ShowWindow(dlg));
        QLabel* status = dlg.Controls().serverStatus;
        QTRY_COMPARE(status->text(),
                     QStringLiteral("Secrets are kept for this session only: no keyring service "
                                    "is running"));
        QVERIFY(ConfirmServerSettings(dlg, false, [](ServerSettingsDialog& d) {
            d.findChild<QLineEdit*>(QStringLiteral("sharedSecret"))->setText(QStringLiteral("s"));
        }));
        QCOMPARE(dlg.CurrentServerSettings().secret, std::string("s"));
        // The keyring's answer is posted to the event loop; then nothing more is said.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        QVERIFY(test::OpenMessages(&dlg).isEmpty());
        QCOMPARE(status->text(), NoKeyringMessage());
    }

    // A new listen address needs a new listener: OK asks, and Yes restarts the server on
    // the same port with it; No keeps the running listener and says when it applies.
    void newAddressRestartsTheServerAfterAQuestion_data() {
        QTest::addColumn<Button>("answer");
        QTest::newRow("Yes") << Button::Yes;
        QTest::newRow("No") << Button::No;
    }
    void newAddressRestartsTheServerAfterAQuestion() {
        QFETCH(Button, answer);
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        QVERIFY(ConfirmServerSettings(dlg, false, [](ServerSettingsDialog&) {}));
        const std::uint16_t port = test::FreePort();
        dlg.SetDlgItemText(IDC_LISTEN_PORT, QString::number(port));
        dlg.OnBnClickedStartServer();
        QTRY_VERIFY(dlg.ServerRunning());
        MessageBoxHook::setNextAnswer(answer);
        QVERIFY(ConfirmServerSettings(dlg, true, [](ServerSettingsDialog& d) {
            d.findChild<QLineEdit*>(QStringLiteral("bindAddress"))
                ->setText(QStringLiteral("127.0.0.1"));
        }));
        QCOMPARE(MessageBoxHook::pendingAnswers(), 0);
        QVERIFY(MessageBoxHook::lastQuestion().contains(QStringLiteral("Restart it now")));
        QCOMPARE(dlg.CurrentServerSettings().bind, std::string("127.0.0.1"));
        const auto started = [&] {
            return dlg.RecordsEdit()->LogicalText().count(
                QStringLiteral("Server started. Start to monitor the port."));
        };
        if (answer == Button::Yes) {
            QTRY_VERIFY_WITH_TIMEOUT(started() == 2 && dlg.ServerRunning(), 5000);
            QVERIFY(dlg.RecordsEdit()->LogicalText().contains(
                QStringLiteral("Port monitoring stopped.")));
            QVERIFY(dlg.Controls().serverStatus->text().startsWith(
                QStringLiteral("Listening on port %1 · ").arg(port)));
        } else {
            QTRY_VERIFY(dlg.RecordsEdit()->LogicalText().contains(QStringLiteral(
                "The new address and HTTPS settings apply at the next Start the Server.")));
            QCOMPARE(started(), 1);
            QVERIFY(dlg.ServerRunning());
        }
        QVERIFY(PostReport(port, "/").starts_with("HTTP/1.1 200 "));
        QVERIFY(test::OpenMessages(&dlg).isEmpty());
    }

    // Exchanges and reports reach the History tab; a body that is not JSON is questioned
    // (No sends nothing, Yes sends it as it is).
    void historyAndTheJsonCheck() {
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        test::LoopbackServer pbx(
            {test::Answer({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"})});
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        AimAt(dlg, pbx.Port());
        const MainControls& ui = dlg.Controls();
        QCOMPARE(ui.tabs->count(), 2);
        QCOMPARE(ui.tabs->tabText(1), QStringLiteral("History"));

        dlg.SetDlgItemText(IDC_REQUEST_BODY, QStringLiteral("{\"number\": 1001,}"));
        MessageBoxHook::setNextAnswer(QMessageBox::No);
        QTest::mouseClick(ui.sendRequest, Qt::LeftButton);
        QVERIFY(MessageBoxHook::lastQuestion().contains(QStringLiteral("Send it anyway?")));
        QVERIFY(MessageBoxHook::lastQuestion().contains(QStringLiteral("line 1")));
        QVERIFY(!dlg.ExchangeRunning());

        MessageBoxHook::setNextAnswer(QMessageBox::Yes);
        QTest::mouseClick(ui.sendRequest, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(pbx.Accepted(), std::size_t{1}, 5000);
        QVERIFY(QByteArray::fromStdString(pbx.Seen(0).request).endsWith("{\"number\": 1001,}"));
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.ExchangeRunning(), 10000);
        ui.history->FlushPending();
        QTRY_COMPARE_WITH_TIMEOUT(ui.history->History()->rowCount(), 1, 5000);
    }

    // A certificate that verification refused is offered for pinning; trusting it pins its
    // fingerprint in the current profile.
    void refusedCertificateCanBePinned() {
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        ExchangeItem item;
        item.failure = ExchangeFailure::TlsUntrusted;
        item.outcome = "TLS: certificate not trusted (self-signed certificate).";
        PeerCertificate cert;
        cert.subject = "CN=pbx.lab";
        cert.issuer = "CN=pbx.lab";
        for (int i = 0; i < 32; ++i)
            cert.sha256 += i == 0 ? "AB" : ":AB";
        cert.selfSigned = true;
        item.peerCertificate = cert;
        dlg.MakeReporter().Exchange(item);
        CertificateDialog* offer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((offer = dlg.findChild<CertificateDialog*>()) != nullptr, 5000);
        offer->TrustButton()->click();
        QTRY_COMPARE(dlg.Controls().profiles->CurrentProfile().pinnedSha256,
                     QString::fromStdString(cert.sha256));
        QTRY_VERIFY(
            dlg.RecordsEdit()->LogicalText().contains(QStringLiteral("Pinned the certificate")));
    }

    // A certificate is pinned in the profile the request was sent with, though another
    // is chosen by the time the user trusts it; what a cancelled exchange still reports
    // (its History item, a refused certificate) is dropped.
    void lateItemsFollowTheirExchange_data() {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("exchange still running") << false;
        QTest::newRow("exchange cancelled") << true;
    }
    void lateItemsFollowTheirExchange() {
        QFETCH(bool, cancel);
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        {
            const std::unique_ptr<QSettings> settings = OpenProgramSettings();
            ProfileStore profiles(*settings);
            QVERIFY(profiles.Add(QStringLiteral("lab"), DefaultProfile()));
            QVERIFY(profiles.Add(QStringLiteral("office"), DefaultProfile()));
        }
        test::SilentServer pbx;  // takes the connection, never answers
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        const MainControls& ui = dlg.Controls();
        QVERIFY(ui.profiles->Choose(QStringLiteral("lab")));
        AimAt(dlg, pbx.Port());
        QTest::mouseClick(ui.sendRequest, Qt::LeftButton);
        QVERIFY(dlg.ExchangeRunning());
        const quint64 number = dlg.ExchangeNumber();
        // The loopback address typed for lab is not wanted in it.
        MessageBoxHook::setNextAnswer(QMessageBox::Discard);
        QVERIFY(ui.profiles->Choose(QStringLiteral("office")));
        if (cancel)
            QTest::mouseClick(ui.cancelExchange, Qt::LeftButton);

        // What the exchange's thread reports when the PBX's certificate is refused.
        ExchangeItem item;
        item.failure = ExchangeFailure::TlsUntrusted;
        item.outcome = "TLS: certificate not trusted (self-signed certificate).";
        PeerCertificate cert;
        cert.subject = cert.issuer = "CN=pbx.lab";
        cert.sha256 = "12:34:56:78";
        cert.selfSigned = true;
        item.peerCertificate = cert;
        dlg.Bridge().MakeExchangeReporter(number).Exchange(item);
        QCoreApplication::processEvents();  // delivers the queued item
        ui.history->FlushPending();
        if (cancel) {
            QCOMPARE(ui.history->History()->rowCount(), 0);
            QCOMPARE(dlg.findChild<CertificateDialog*>(), nullptr);
            QTRY_VERIFY_WITH_TIMEOUT(!dlg.ExchangeThreadsAlive(), 5000);
            ui.history->FlushPending();
            QCOMPARE(ui.history->History()->rowCount(), 0);  // nor the thread's own item
            return;
        }
        QCOMPARE(ui.history->History()->rowCount(), 1);
        CertificateDialog* offer = dlg.findChild<CertificateDialog*>();
        QVERIFY(offer);
        offer->TrustButton()->click();
        QTRY_VERIFY(dlg.RecordsEdit()->LogicalText().contains(
            QStringLiteral("Pinned the certificate 12:34:56:78 in the profile \"lab\"")));
        const std::unique_ptr<QSettings> settings = OpenProgramSettings();
        ProfileStore profiles(*settings);
        QCOMPARE(profiles.Find(QStringLiteral("lab"))->pinnedSha256, QStringLiteral("12:34:56:78"));
        QCOMPARE(profiles.Find(QStringLiteral("office"))->pinnedSha256, QString());
        QCOMPARE(ui.profiles->CurrentProfile().name, QStringLiteral("office"));
        QTest::mouseClick(ui.cancelExchange, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.ExchangeThreadsAlive(), 5000);
    }

    // Send waits for the body's variables; once the window has begun closing, their
    // values arriving start nothing.
    void noExchangeStartsOnceClosing() {
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        test::LoopbackServer pbx(
            {test::Answer({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"})});
        {
            const std::unique_ptr<QSettings> settings = OpenProgramSettings();
            ProfileStore profiles(*settings);
            Profile p = DefaultProfile();
            p.variables = {{QStringLiteral("ext"), QStringLiteral("1001"), false}};
            QVERIFY(profiles.Save(p));
        }
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        AimAt(dlg, pbx.Port());
        dlg.SetDlgItemText(IDC_REQUEST_BODY, QStringLiteral("{\"number\":\"{{ext}}\"}"));
        QTest::mouseClick(dlg.Controls().sendRequest, Qt::LeftButton);
        QVERIFY(!dlg.ExchangeThreadsAlive());  // the values come later
        dlg.done(QDialog::Rejected);
        QCoreApplication::processEvents();  // the values arrive
        QVERIFY(!dlg.ExchangeThreadsAlive());
        QVERIFY(!dlg.ExchangeRunning());
        QCOMPARE(pbx.Accepted(), std::size_t{0});
    }

    // Settings that cannot be written are said once on the status line: at the start when
    // the file cannot be written, or at the first write that fails. A pin that cannot be
    // kept (it holds for the session) is said there too, and the settings' trouble is not
    // said again after it.
    void settingsAndPinFailuresAreSaid_data() {
        QTest::addColumn<bool>("fromTheStart");
        QTest::newRow("unwritable from the start") << true;
        QTest::newRow("unwritable since a profile was chosen") << false;
    }
    void settingsAndPinFailuresAreSaid() {
        QFETCH(bool, fromTheStart);
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        const QString file = dir.Path(QStringLiteral("settings/MorvaneAPIDemo/MorvaneAPIDemo.ini"));
        {
            const std::unique_ptr<QSettings> settings = OpenProgramSettings();
            ProfileStore profiles(*settings);
            QVERIFY(profiles.Add(QStringLiteral("lab"), DefaultProfile()));
            settings->setValue(QStringLiteral("language"), QStringLiteral("English"));
        }
        // The settings file becomes a folder: it can be neither read nor written.
        const auto breakSettings = [&] {
            return QFile::rename(file, file + QStringLiteral(".bak")) && QDir().mkpath(file);
        };
        if (fromTheStart)
            QVERIFY(breakSettings());
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        QLabel* status = dlg.Controls().serverStatus;
        // In the window's language: a settings file that cannot be read cannot say English.
        const QString settingsProblem =
            CMorvaneAPIDemoDlg::tr(
                "The settings cannot be written to %1; what is changed in this "
                "session is lost when the program ends.")
                .arg(QDir::toNativeSeparators(file));
        if (!fromTheStart) {
            QVERIFY(status->text().isEmpty());
            QVERIFY(breakSettings());
            QVERIFY(dlg.Controls().profiles->Choose(QStringLiteral("lab")));
        }
        QCOMPARE(status->text(), settingsProblem);
        QVERIFY(test::OpenMessages(&dlg).isEmpty());

        ExchangeItem item;
        item.failure = ExchangeFailure::TlsPinMismatch;
        item.outcome = "TLS: the certificate does not match the pinned fingerprint.";
        PeerCertificate cert;
        cert.subject = cert.issuer = "CN=pbx.lab";
        cert.sha256 = "AB:CD";
        item.peerCertificate = cert;
        dlg.MakeReporter().Exchange(item);
        CertificateDialog* offer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((offer = dlg.findChild<CertificateDialog*>()) != nullptr, 5000);
        offer->TrustButton()->click();
        const QString pinProblem =
            CMorvaneAPIDemoDlg::tr(
                "The certificate %1 is pinned in the profile \"%2\" for this "
                "session only: the settings cannot be written to %3.")
                .arg(QStringLiteral("AB:CD"),
                     fromTheStart ? QStringLiteral("Default") : QStringLiteral("lab"),
                     QDir::toNativeSeparators(file));
        QTRY_COMPARE(status->text(), pinProblem);
        QVERIFY(!dlg.RecordsEdit()->LogicalText().contains(QStringLiteral("Pinned")));
        // It holds for the session all the same.
        QCOMPARE(dlg.Controls().profiles->CurrentProfile().pinnedSha256, QStringLiteral("AB:CD"));
        // Another failing write: the settings' trouble was said already.
        {
            const std::unique_ptr<QSettings> settings = OpenProgramSettings();
            ProfileStore profiles(*settings);
            QVERIFY(profiles.Add(QStringLiteral("spare"), DefaultProfile()));
        }
        dlg.Controls().profiles->Reload();
        QVERIFY(dlg.Controls().profiles->Choose(QStringLiteral("spare")));
        QCOMPARE(dlg.Controls().profiles->CurrentProfile().name, QStringLiteral("spare"));
        QCOMPARE(status->text(), pinProblem);
        QVERIFY(test::OpenMessages(&dlg).isEmpty());
    }

    // Tab goes through every control in the order they are seen, row by row and left to
    // right, the page shown included, and comes back to the first.
    void tabOrderFollowsTheLayout_data() {
        QTest::addColumn<bool>("history");
        QTest::addColumn<QStringList>("page");
        QTest::newRow("Records") << false << QStringList{QStringLiteral("recordsPane")};
        QTest::newRow("History") << true
                                 << QStringList{
                                        QStringLiteral("historySearch"),
                                        QStringLiteral("historyRequests"),
                                        QStringLiteral("historyReplies"),
                                        QStringLiteral("historyReports"),
                                        QStringLiteral("historyEventType"),
                                        QStringLiteral("historySender"),
                                        QStringLiteral("historyStatus"),
                                        QStringLiteral("historyCameAfter"),
                                        QStringLiteral("historyWithin"),
                                        QStringLiteral("historyTable"),
                                        QStringLiteral("harIncludeSecrets"),
                                        QStringLiteral("exportHar"),
                                        QStringLiteral("clearHistory"),
                                        QStringLiteral("importHar"),
                                        QStringLiteral("historyParts"),
                                        QStringLiteral("modePretty"),
                                        QStringLiteral("modeTree"),
                                        QStringLiteral("modeRaw"),
                                        QStringLiteral("copyBody"),
                                        QStringLiteral("copyItem"),
                                        QStringLiteral("copyCurl"),
                                        QStringLiteral("curlInClear"),
                                        QStringLiteral("historyBody"),
                                        QStringLiteral("historyHeaders"),
                                    };
    }
    void tabOrderFollowsTheLayout() {
        QFETCH(bool, history);
        QFETCH(QStringList, page);
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        const MainControls& ui = dlg.Controls();
        if (history) {
            ui.tabs->setCurrentIndex(1);
            // An item in the detail, so its parts show.
            ReportItem report;
            report.received = WallClock::now();
            report.http = true;
            report.raw = "POST / HTTP/1.1\r\nHost: pbx\r\n\r\n{\"event\":\"ring\"}";
            ui.history->AddReport(report);
            ui.history->FlushPending();
            ui.history->Table()->selectRow(0);
        }
        ui.cancelExchange->show();  // as during an exchange
        QStringList expected = {QStringLiteral("listenPort"),  QStringLiteral("serverSettings"),
                                QStringLiteral("startServer"), QStringLiteral("stopServer"),
                                QStringLiteral("clearRecords"), QStringLiteral("saveRecords"),
                                QStringLiteral("qt_tabwidget_tabbar"),
                                QStringLiteral("hideRequestArea")};
        expected << page;
        expected << QStringList{QStringLiteral("requestBody"),    QStringLiteral("version"),
                                QStringLiteral("apiRequest"),     QStringLiteral("resetTemplate"),
                                QStringLiteral("saveTemplate"),
                                QStringLiteral("language"),       QStringLiteral("http"),
                                QStringLiteral("https"),          QStringLiteral("destAddress"),
                                QStringLiteral("destPort"),       QStringLiteral("profileChoice"),
                                QStringLiteral("manageProfiles"), QStringLiteral("sendRequest"),
                                QStringLiteral("showSecrets"),    QStringLiteral("cancelExchange")};
        // What Tab stops at: shown controls that take the focus from the keyboard, not the
        // parts of a control (a list's field) nor one that hands its focus on (the tabs to
        // their bar).
        const auto stop = [&dlg](QWidget* w) {
            if (!w->isVisibleTo(&dlg) || !(w->focusPolicy() & Qt::TabFocus) || w == &dlg ||
                w->focusProxy() != nullptr)
                return false;
            for (QWidget* p = w->parentWidget(); p != nullptr && p != &dlg; p = p->parentWidget()) {
                if (qobject_cast<QComboBox*>(p) || qobject_cast<QAbstractSpinBox*>(p) ||
                    qobject_cast<QTabBar*>(p) ||
                    (qobject_cast<QAbstractScrollArea*>(p) && !qobject_cast<QScrollArea*>(p)))
                    return false;
            }
            return true;
        };
        QStringList seen;
        QWidget* w = ui.listenPort;
        for (int i = 0; i < 1000; ++i) {
            if (stop(w))
                seen << w->objectName();
            w = w->nextInFocusChain();
            if (w == ui.listenPort)
                break;
        }
        QCOMPARE(seen, expected);
        // Tab itself goes that way: from the body (which takes no Tab of its own) on.
        ui.requestBody->setFocus();
        QTest::keyClick(ui.requestBody, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), ui.version);
    }

    // With the request area hidden, the History at the opening size shows at least ten
    // rows and at least fifteen lines of a body; the area comes back as it was, by its
    // button or by Ctrl+Shift+R, and the History's own splitter never drags the detail away.
    void historyHasRoomWithTheRequestAreaHidden_data() {
        QTest::addColumn<bool>("english");
        QTest::newRow("Chinese") << false;
        QTest::newRow("English") << true;
    }
    void historyHasRoomWithTheRequestAreaHidden() {
        QFETCH(bool, english);
        test::ScratchDir dir(english ? test::StartLanguage::English : test::StartLanguage::Chinese);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        const MainControls& ui = dlg.Controls();
        const QSize opening = dlg.size();
        const QList<int> shownSizes = ui.requestSplitter->sizes();
        QVERIFY(ui.requestBody->isVisible());

        QVERIFY(!ui.hideRequestArea->accessibleName().isEmpty());
        QTest::mouseClick(ui.hideRequestArea, Qt::LeftButton);
        QTRY_VERIFY(!ui.requestBody->isVisible());
        QVERIFY(ui.hideRequestArea->isChecked());
        ui.tabs->setCurrentIndex(1);
        std::string body = "{";
        for (int i = 0; i < 40; ++i)
            body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
        body += "}";
        for (int i = 0; i < 40; ++i) {
            ReportItem report;
            report.received = WallClock::now();
            report.senderAddress = "192.168.100.200";
            report.senderPort = 45678;
            report.http = true;
            report.method = "POST";
            report.target = "/report";
            report.raw = "POST /report HTTP/1.1\r\nHost: pbx\r\nContent-Type: application/json\r\n"
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            report.json = body;
            ui.history->AddReport(report);
        }
        ui.history->FlushPending();
        QTableView* table = ui.history->Table();
        table->selectRow(0);
        auto* viewer = ui.history->findChild<QPlainTextEdit*>(QStringLiteral("historyBody"));
        QVERIFY(viewer);
        QTRY_VERIFY(viewer->isVisible() && viewer->blockCount() > 15);
        QCOMPARE(dlg.size(), opening);

        int rows = 0;
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            const QRect r = table->visualRect(table->model()->index(row, 0));
            rows += table->viewport()->rect().contains(r) ? 1 : 0;
        }
        const int lines = viewer->viewport()->height() / viewer->fontMetrics().lineSpacing();
        const QString seen = QStringLiteral("%1 rows, %2 lines in %3x%4")
                                 .arg(rows).arg(lines).arg(opening.width()).arg(opening.height());
        QVERIFY2(rows >= 10, qPrintable(seen));
        QVERIFY2(lines >= 15, qPrintable(seen));
        // The peer and the name show whole.
        const QFontMetrics fm = table->fontMetrics();
        QVERIFY(table->columnWidth(HistoryModel::PeerColumn) >
                fm.horizontalAdvance(QStringLiteral("192.168.100.200:45678")));

        // The History's splitter dragged as far as it goes leaves the detail.
        QSplitter* split = ui.history->TableSplitter();
        split->setSizes({split->height(), 0});
        QTRY_VERIFY(ui.history->Detail()->height() > 0);
        QVERIFY(ui.history->Detail()->height() >= ui.history->Detail()->minimumSizeHint().height());
        QVERIFY(viewer->height() > 0);

        // Ctrl+Shift+R brings the request area back as it was.
        QTest::keyClick(table, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
        QTRY_VERIFY(ui.requestBody->isVisible());
        QVERIFY(!ui.hideRequestArea->isChecked());
        QTRY_COMPARE(ui.requestSplitter->sizes(), shownSizes);
    }

    // The splitters' places and a hidden request area are there again at the next start.
    void splittersAreRemembered() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        QList<int> history;
        {
            CMorvaneAPIDemoDlg dlg;
            QVERIFY(ShowWindow(dlg));
            const MainControls& ui = dlg.Controls();
            ui.hideRequestArea->click();
            QVERIFY(!RequestAreaShown(ui));
            ui.tabs->setCurrentIndex(1);
            QSplitter* split = ui.history->TableSplitter();
            QTRY_VERIFY(split->isVisible() && split->height() > 300);
            const int total = split->sizes().value(0) + split->sizes().value(1);
            split->setSizes({total / 3, total - total / 3});
            history = split->sizes();
            dlg.done(0);
        }
        CMorvaneAPIDemoDlg again;
        QVERIFY(ShowWindow(again));
        const MainControls& ui = again.Controls();
        QVERIFY(!RequestAreaShown(ui));
        QVERIFY(ui.hideRequestArea->isChecked());
        ui.tabs->setCurrentIndex(1);
        // The same share for the table (the window's size is remembered too).
        const auto share = [](const QList<int>& sizes) {
            return double(sizes.value(0)) / std::max(sizes.value(0) + sizes.value(1), 1);
        };
        QTRY_VERIFY2(std::abs(share(ui.history->TableSplitter()->sizes()) - share(history)) < 0.03,
                     qPrintable(QString::number(share(ui.history->TableSplitter()->sizes()))));
    }

    // Every control one can reach has a name that a screen reader says, in both
    // languages: each label names its field (and gives it an Alt key), the others are
    // named. Seen through the accessibility tree, as assistive tools see the window.
    void everyControlHasAnAccessibleName_data() {
        QTest::addColumn<bool>("english");
        QTest::addColumn<bool>("history");
        QTest::newRow("Chinese, Records") << false << false;
        QTest::newRow("Chinese, History") << false << true;
        QTest::newRow("English, Records") << true << false;
        QTest::newRow("English, History") << true << true;
    }
    void everyControlHasAnAccessibleName() {
        QFETCH(bool, english);
        QFETCH(bool, history);
        test::ScratchDir dir(english ? test::StartLanguage::English : test::StartLanguage::Chinese);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        const MainControls& ui = dlg.Controls();
        ui.tabs->setCurrentIndex(history ? 1 : 0);
        ui.records->ShowFind();
        ui.cancelExchange->show();
        ui.busy->show();

        QAccessibleInterface* root = QAccessible::queryAccessibleInterface(&dlg);
        QVERIFY(root);
        QList<QAccessibleInterface*> todo = {root};
        QStringList unnamed;
        int focusable = 0;
        for (int guard = 0; !todo.isEmpty() && guard < 100000; ++guard) {
            QAccessibleInterface* node = todo.takeFirst();
            for (int i = 0; i < node->childCount(); ++i) {
                if (QAccessibleInterface* child = node->child(i))
                    todo << child;
            }
            const QAccessible::State state = node->state();
            if (!state.focusable || state.invisible)
                continue;
            auto* w = qobject_cast<QWidget*>(node->object());
            if (w == nullptr || w == &dlg || !w->isVisibleTo(&dlg))
                continue;
            ++focusable;
            if (node->text(QAccessible::Name).trimmed().isEmpty())
            {
                QString path;
                for (QWidget* p = w; p != nullptr && p != &dlg; p = p->parentWidget())
                    path = QLatin1String(p->metaObject()->className()) + QLatin1Char(':') +
                           p->objectName() + QLatin1Char('/') + path;
                unnamed << path;
            }
        }
        QVERIFY(focusable > (history ? 30 : 20));
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral(", "))));

        // The labels name their fields; Alt and the label's letter goes to the field.
        const std::pair<QLabel*, QWidget*> labelled[] = {
            {ui.listenPortLabel, ui.listenPort}, {ui.versionLabel, ui.version},
            {ui.apiRequestLabel, ui.apiRequest}, {ui.languageLabel, ui.language},
            {ui.destAddressLabel, ui.destAddress}, {ui.destPortLabel, ui.destPort}};
        QSet<QKeySequence> keys;
        for (const auto& [label, field] : labelled) {
            QCOMPARE(label->buddy(), field);
            const QKeySequence key = QKeySequence::mnemonic(label->text());
            QVERIFY2(!key.isEmpty(), qPrintable(label->text()));
            QVERIFY2(!keys.contains(key), qPrintable(label->text()));
            keys.insert(key);
            // The field is labelled by its label (a list on Linux says its text as its name
            // and its label through this relation).
            QAccessibleInterface* named = QAccessible::queryAccessibleInterface(field);
            QAccessibleInterface* by = QAccessible::queryAccessibleInterface(label);
            bool labelledBy = false;
            for (const auto& [other, relation] : named->relations(QAccessible::Label))
                labelledBy = labelledBy || other->object() == by->object();
            QVERIFY2(labelledBy, qPrintable(field->objectName()));
        }
        ui.sendRequest->setFocus();
        QTest::keyClick(&dlg, Qt::Key_D, Qt::AltModifier);
        QTRY_VERIFY(ui.destAddress->hasFocus());
        QTest::keyClick(&dlg, Qt::Key_P, Qt::AltModifier);
        QTRY_VERIFY(ui.destPort->hasFocus());
    }

    // Switching the language retranslates the History too: its filters, buttons, columns,
    // the detail and the chart.
    void languageSwitchReachesTheHistory() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        const MainControls& ui = dlg.Controls();
        ui.tabs->setCurrentIndex(1);
        auto* clear = ui.history->findChild<QPushButton*>(QStringLiteral("clearHistory"));
        auto* requests = ui.history->findChild<QCheckBox*>(QStringLiteral("historyRequests"));
        auto* search = ui.history->findChild<QLineEdit*>(QStringLiteral("historySearch"));
        auto* pretty = ui.history->findChild<QToolButton*>(QStringLiteral("modePretty"));
        QVERIFY(clear && requests && search && pretty);
        QAbstractItemModel* model = ui.history->Table()->model();
        const auto texts = [&] {
            return QStringList{clear->text(), requests->text(), search->placeholderText(),
                               pretty->text(),
                               model->headerData(0, Qt::Horizontal).toString(),
                               ui.history->Detail()->SummaryText(),
                               ui.history->Chart()->chart()->title()};
        };
        const QStringList chinese = texts();
        QCOMPARE(clear->text(), QCoreApplication::translate("morvane::InspectorPanel", "Clear history"));
        ChooseItem(dlg.Combo(IDC_LANGUAGE), dlg.Combo(IDC_LANGUAGE)->findText(QStringLiteral("English")));
        // The other windows' parts hear of the change a moment later.
        QTRY_COMPARE(texts(), (QStringList{QStringLiteral("Clear history"), QStringLiteral("Requests"),
                                       QStringLiteral("Search, bodies too"), QStringLiteral("Pretty"),
                                       QStringLiteral("Time"),
                                       QStringLiteral("Select an exchange or a report."),
                                       QStringLiteral("Reports per second, last five minutes")}));
        const QStringList english = texts();
        for (qsizetype i = 0; i < english.size(); ++i)
            QVERIFY2(chinese[i] != english[i], qPrintable(english[i]));
        ChooseItem(dlg.Combo(IDC_LANGUAGE), dlg.Combo(IDC_LANGUAGE)->findText(QString::fromUtf8(kLanguageChinese)));
        QTRY_COMPARE(texts(), chinese);
    }

    // The window fits the screens of the laptops and desktops it is used on at 125 % and
    // 150 %: its minimum and its opening size fit the screen's room in logical pixels, less
    // a title bar and a panel, in both languages.
    void windowFitsScaledScreens_data() {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<double>("scale");
        QTest::addColumn<bool>("english");
        for (const QSize screen : {QSize(1366, 768), QSize(1600, 1000)}) {
            for (const double scale : {1.25, 1.5}) {
                for (const bool english : {false, true}) {
                    QTest::addRow("%dx%d at %d%%, %s", screen.width(), screen.height(),
                                  int(scale * 100), english ? "English" : "Chinese")
                        << screen << scale << english;
                }
            }
        }
    }
    void windowFitsScaledScreens() {
        QFETCH(QSize, screen);
        QFETCH(double, scale);
        QFETCH(bool, english);
        test::ScratchDir dir(english ? test::StartLanguage::English : test::StartLanguage::Chinese);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        // The screen's room in logical pixels: a panel of 32 px at its edge, and the
        // window's own title bar (about 32 px) and borders (4 px each side).
        const QRect available(0, 32, int(screen.width() / scale),
                              int(screen.height() / scale) - 32);
        const QMargins frame(4, 32, 4, 4);
        const QSize room = available.marginsRemoved(frame).size();
        const QSize minimum = dlg.minimumSizeHint().expandedTo(dlg.minimumSize());
        QVERIFY2(minimum.width() <= room.width() && minimum.height() <= room.height(),
                 qPrintable(QStringLiteral("minimum %1x%2, room %3x%4")
                                .arg(minimum.width()).arg(minimum.height())
                                .arg(room.width()).arg(room.height())));
        // Opened there, remembered or not, it fits wholly.
        const QSize opening = dlg.size().expandedTo(minimum);
        const QRect opened = FitOntoScreen(QRect(QPoint(-20, 0), opening), frame, available);
        QVERIFY(available.contains(opened.marginsAdded(frame)));
        QVERIFY2(opened.width() >= minimum.width() && opened.height() >= minimum.height(),
                 qPrintable(QStringLiteral("opened %1x%2, minimum %3x%4")
                                .arg(opened.width()).arg(opened.height())
                                .arg(minimum.width()).arg(minimum.height())));
        dlg.resize(room);
        QVERIFY(ShowWindow(dlg));
        QTRY_COMPARE(dlg.size(), room);
        // Every control shows at least as large as it needs.
        const MainControls& ui = dlg.Controls();
        for (QWidget* w : TextControls(ui) + QList<QWidget*>{ui.listenPort, ui.records, ui.requestBody,
                                                           ui.version, ui.apiRequest, ui.language,
                                                           ui.destAddress, ui.destPort, ui.showSecrets}) {
            if (!w->isVisible())
                continue;
            const QRect r(w->mapTo(&dlg, QPoint(0, 0)), w->size());
            QVERIFY2(dlg.rect().contains(r), qPrintable(w->objectName()));
            QVERIFY2(w->width() >= w->minimumSizeHint().width(), qPrintable(w->objectName()));
        }
    }

    // Ctrl+S saves the records (the folder is remembered), Ctrl+F opens the find bar.
    void saveAndFindShortcuts() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        dlg.AppendRecord(QStringLiteral("find me"));
        QTRY_VERIFY(!dlg.RecordsPending());
        MessageBoxHook::setNextSaveFileName(dir.Path(QStringLiteral("ctrl-s.txt")));
        QTest::keyClick(dlg.Controls().requestBody, Qt::Key_S, Qt::ControlModifier);
        QVERIFY(test::ReadBytes(dir.Path(QStringLiteral("ctrl-s.txt"))).contains("find me"));
        QVERIFY(!dlg.Controls().records->HasUnsavedEntries());

        QVERIFY(!dlg.Controls().records->findBar()->isVisible());
        QTest::keyClick(dlg.Controls().destAddress, Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY(dlg.Controls().records->findBar()->isVisible());
    }
};

MAD_QTEST_MAIN(WindowTest)
#include "window_test.moc"
