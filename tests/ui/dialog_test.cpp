// The main window driven offscreen: start-up, language, radio buttons, keyboard,
// templates, the server buttons and an exchange that keeps the window responsive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <chrono>

#include "core/version.h"
#include "test_support.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_server.h"
#include "ui/about_dlg.h"
#include "ui/control_ids.h"
#include "ui/language.h"
#include "ui/morvaneapidemodlg.h"

using namespace morvane;

namespace {

// Four lines of request.txt content with CR LF endings. Only three templates come of them, because
// the line opening with "#" gives no list item. Each template line is read as name, "#", a
// description, a comma, then the body. The two "login" lines are both kept, which lets the tests
// check duplicate names. The second "login" sits at index 2 and its own body differs from the
// first's.
const QByteArray kTemplates =
    "# sample\r\n"
    "login#sign in,{\"username\":\"api\",\"password\":\"pw\"}\r\n"
    "extension/list#all,{\"page\":1}\r\n"
    "login#second login,{\"ignored\":true}\r\n";

// Reads a control through the dialog's GetDlgItemText rather than the widget, so each check sees
// the text the application itself would read back.
QString Text(CMorvaneAPIDemoDlg& dlg, int id) {
    return dlg.GetDlgItemText(id);
}

// QComboBox::setCurrentIndex does not emit activated; only a user pick does. Emitting it by hand
// makes the dialog react as if the user had chosen the item. This also happens when the index is
// already selected, which choosingTheSameTemplateKeepsTheBody depends on.
void ChooseItem(QComboBox* combo, int index) {
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

// A scripted PBX that answers each of `count` connections with `reply` once the whole
// request is in.
std::vector<test::ConnectionScript> AnswerEach(const QByteArray& reply, int count) {
    // Builds `count` copies of the same script, one per connection the loopback server accepts in
    // turn.
    return std::vector<test::ConnectionScript>(static_cast<std::size_t>(count),
                                               test::Answer({reply.toStdString()}));
}

// The requests of the connections `pbx` has taken so far.
QList<QByteArray> Requests(test::LoopbackServer& pbx) {
    // Collects the requests in the order the connections were accepted, up to the number accepted
    // so far.
    QList<QByteArray> requests;
    for (std::size_t i = 0; i < pbx.Accepted(); ++i)
        requests << QByteArray::fromStdString(pbx.Seen(i).request);
    return requests;
}

// Connects to 127.0.0.1:port and sends `bytes` (if any); the socket stays open.
int SendTo(int port, const QByteArray& bytes) {
    // On a failed connect this returns -1 without sending anything. reportServerThroughTheWindow
    // relies on that -1 to show that nothing listens any more.
    UniqueFd s = test::Connect(static_cast<std::uint16_t>(port));
    if (!s)
        return -1;
    if (!bytes.isEmpty())
        test::SendAll(s.Get(),
                      std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    // Release hands the descriptor to the caller, so the connection outlives this function and the
    // caller must close it.
    return s.Release();
}

// Shows the window and waits until it is on screen (and active, when asked).
bool ShowWindow(CMorvaneAPIDemoDlg& dlg, bool activate = false) {
    dlg.show();
    // Waits until the window is exposed before any key or focus work.
    if (!QTest::qWaitForWindowExposed(&dlg))
        return false;
    // Activation is needed only by tests that check focus or send keys that depend on the active
    // window.
    if (!activate)
        return true;
    dlg.activateWindow();
    return QTest::qWaitForWindowActive(&dlg);
}

// Start the Server on `port` from the window; true once the listener has swapped the buttons.
bool StartServer(CMorvaneAPIDemoDlg& dlg, int port) {
    dlg.SetDlgItemText(IDC_LISTEN_PORT, QString::number(port));
    // Calls the click handler directly. The listener swaps the buttons later, so the wait below
    // polls for up to 5000 ms until Start is disabled.
    dlg.OnBnClickedStartServer();
    return QTest::qWaitFor([&dlg] { return !dlg.IsWindowEnabled(IDC_START_SERVER); }, 5000);
}

}  // namespace

// Qt Test fixture: each private slot is one test, and a slot ending in _data supplies rows for the
// slot of the same name. Every test makes its own ScratchDir and its own dialog, so no state
// passes from one test to the next.
class DialogTest : public QObject {
    Q_OBJECT
  private slots:
    void startState() {
        // With no language argument the scratch directory starts the window in Chinese, which is
        // why the checks below compare Chinese captions.
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        // Activation is requested because the focus check below only holds for an active window.
        QVERIFY(ShowWindow(dlg, true));

        // Every entry of kLabelTable must show its Chinese caption at start.
        for (const LabelText& label : kLabelTable) {
            QCOMPARE(Text(dlg, label.id), QString::fromUtf8(label.chinese));
        }
        QCOMPARE(Text(dlg, IDC_LISTEN_PORT_LABEL), QStringLiteral("监听端口 ："));
        QCOMPARE(Text(dlg, IDC_LISTEN_PORT), QStringLiteral("8260"));
        QCOMPARE(Text(dlg, IDC_DEST_ADDRESS), QStringLiteral("192.168.1.100"));
        QCOMPARE(Text(dlg, IDC_DEST_PORT), QStringLiteral("8088"));
        QCOMPARE(Text(dlg, IDC_VERSION), QStringLiteral("2.0.0"));
        QCOMPARE(dlg.GetCheck(IDC_HTTPS), 1);
        QCOMPARE(dlg.GetCheck(IDC_HTTP), 0);
        // Start-up puts the keyboard focus in the destination address field.
        QCOMPARE(QApplication::focusWidget(), dlg.GetDlgItem(IDC_DEST_ADDRESS));
        QVERIFY(dlg.IsWindowEnabled(IDC_START_SERVER));
        // Nothing to stop before any start.
        QVERIFY(!dlg.IsWindowEnabled(IDC_STOP_SERVER));

        QComboBox* language = dlg.Combo(IDC_LANGUAGE);
        QCOMPARE(language->count(), 2);
        QCOMPARE(language->itemText(0), QStringLiteral("English"));
        QCOMPARE(language->itemText(1), QStringLiteral("中文"));
        // Index 0 is English and index 1 is Chinese; the Chinese start selects index 1.
        QCOMPARE(language->currentIndex(), 1);

        // Templates: file order, duplicates kept, the first one's body in the editor.
        QComboBox* requests = dlg.Combo(IDC_API_REQUEST);
        // The three templates of kTemplates, in file order, with the "# sample" line left out.
        QCOMPARE(requests->count(), 3);
        QCOMPARE(requests->itemText(1), QStringLiteral("extension/list"));
        QCOMPARE(requests->currentIndex(), 0);
        QCOMPARE(Text(dlg, IDC_REQUEST_BODY),
                 QStringLiteral("{\"username\":\"api\",\"password\":\"pw\"}"));
        // Lets any queued start-up message box open before the check that none is open.
        QApplication::processEvents();
        QVERIFY(test::OpenMessages(&dlg).isEmpty());
    }

    // The window is never shown here: template choice works on a hidden dialog too.
    void choosingATemplateShowsItsBody() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QComboBox* requests = dlg.Combo(IDC_API_REQUEST);
        // The hand-typed text is overwritten when another template is chosen.
        dlg.SetDlgItemText(IDC_REQUEST_BODY, QStringLiteral("typed by hand"));
        ChooseItem(requests, 1);
        QCOMPARE(Text(dlg, IDC_REQUEST_BODY), QStringLiteral("{\"page\":1}"));
        // The second "login" shows the body of the first one with that name.
        ChooseItem(requests, 2);
        QCOMPARE(Text(dlg, IDC_REQUEST_BODY),
                 QStringLiteral("{\"username\":\"api\",\"password\":\"pw\"}"));
    }

    // Choosing the template that is already selected keeps the edited body; another
    // item shows its own body, as it was last edited in this session.
    void choosingTheSameTemplateKeepsTheBody() {
        // Traces the per-item memory of edited bodies step by step. An edit belongs to the item
        // selected when it is made, and it comes back whenever that item is chosen again. The
        // memory is kept per list index, not per name: item 2 shares the name "login" with item 0
        // yet first shows its own file body.
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QComboBox* requests = dlg.Combo(IDC_API_REQUEST);
        const QString login = QStringLiteral("{\"username\":\"api\",\"password\":\"pw\"}");
        struct Step {
            // A negative choice means the body is typed instead of an item being chosen.
            int choose;  // -1: edit the body instead
            QString body;
        } const steps[] = {
            {-1, QStringLiteral("edited 1")},
            {0, QStringLiteral("edited 1")},  // the start-up selection again
            {1, QStringLiteral("{\"page\":1}")},
            {-1, QStringLiteral("edited 2")},
            {1, QStringLiteral("edited 2")},
            {1, QStringLiteral("edited 2")},
            {2, login},  // another item, even with the same name as item 0
            {-1, QStringLiteral("edited 3")},
            {0, QStringLiteral("edited 1")},  // item 0's edit is kept for the session
            {2, QStringLiteral("edited 3")},
        };
        for (const Step& step : steps) {
            if (step.choose < 0) {
                dlg.SetDlgItemText(IDC_REQUEST_BODY, step.body);
            } else {
                ChooseItem(requests, step.choose);
            }
            // After each step the body must equal the expected text, whether the step edited or
            // chose.
            QCOMPARE(Text(dlg, IDC_REQUEST_BODY), step.body);
        }
    }

    // Names whose bytes are not UTF-8 show with replacement characters, yet each item
    // finds its own template and sends its own name.
    void nonUtf8NamesChooseTheirOwnTemplate() {
        test::ScratchDir dir;
        // The names carry the bytes 0xFF and 0xFE, and both descriptions are empty. A single reply
        // is scripted, since exactly one request is sent.
        dir.Write(QStringLiteral("request.txt"), "ext\xff#,{\"n\":1}\next\xfe#,{\"n\":2}\n");
        test::LoopbackServer pbx(AnswerEach("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 1));
        CMorvaneAPIDemoDlg dlg;
        QComboBox* requests = dlg.Combo(IDC_API_REQUEST);
        QCOMPARE(requests->count(), 2);
        // Both invalid bytes decode to the same replacement character, so the two items look
        // identical and only their index tells them apart.
        QCOMPARE(requests->itemText(0), requests->itemText(1));  // both "ext\uFFFD"
        QCOMPARE(Text(dlg, IDC_REQUEST_BODY), QStringLiteral("{\"n\":1}"));
        ChooseItem(requests, 1);
        QCOMPARE(Text(dlg, IDC_REQUEST_BODY), QStringLiteral("{\"n\":2}"));
        ChooseItem(requests, 0);
        QCOMPARE(Text(dlg, IDC_REQUEST_BODY), QStringLiteral("{\"n\":1}"));

        ChooseItem(requests, 1);
        // Plain HTTP to the loopback server, so the exchange needs no TLS.
        dlg.SetCheck(IDC_HTTP, 1);
        dlg.SetCheck(IDC_HTTPS, 0);
        dlg.SetDlgItemText(IDC_DEST_ADDRESS, QStringLiteral("127.0.0.1"));
        dlg.SetDlgItemText(IDC_DEST_PORT, QString::number(pbx.Port()));
        dlg.OnBnClickedSendRequest();
        // The exchange runs off the UI thread; QTRY keeps the event loop turning for up to 15 s
        // until it ends.
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.ExchangeRunning(), 15000);
        const QList<QByteArray> requestsSeen = Requests(pbx);
        QCOMPARE(requestsSeen.size(), 1);
        // The raw name byte is sent percent-encoded as %FE, not as the replacement character the
        // list shows. The path part v2.0.0 matches the Version field's start value.
        QVERIFY(requestsSeen[0].startsWith("POST /api/v2.0.0/ext%FE?token="));
        QVERIFY(requestsSeen[0].endsWith("{\"n\":2}"));
    }

    // A request.txt that is refused or has cut lines is reported in one message box at
    // start; the window still starts with whatever could be read.
    void templateFileProblemsAtStart_data() {
        // Each row gives how request.txt is spoiled, the expected message with %1 for the file's
        // native path, and how many templates still load.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("templates");
        QTest::newRow("FIFO") << QStringLiteral("fifo")
                              << QStringLiteral(
                                     "%1 is not a regular file, so the request templates are "
                                     "not read from it. The request list stays empty.")
                              << 0;
        QTest::newRow("directory") << QStringLiteral("directory")
                                   << QStringLiteral(
                                          "%1 is not a regular file, so the request templates "
                                          "are not read from it. The request list stays empty.")
                                   << 0;
        QTest::newRow("over 4 MB") << QStringLiteral("large")
                                   << QStringLiteral(
                                          "%1 is larger than 4 MB, so the request templates are "
                                          "not read from it. The request list stays empty.")
                                   << 0;
        QTest::newRow("cut lines")
            << QStringLiteral("cut")
            << QStringLiteral(
                   "Some lines of %1 were too long and were cut: line 2 (name over 31 bytes) and "
                   "line 3 (body over 511 bytes). Only the text that fits is used.")
            << 3;
    }
    void templateFileProblemsAtStart() {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QFETCH(int, templates);
        // English start so the expected messages are the English texts.
        test::ScratchDir dir(test::StartLanguage::English);
        const QString path = dir.Path(QStringLiteral("request.txt"));
        if (kind == u"fifo") {
            // A FIFO at the template path must be refused as not a regular file.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == u"directory") {
            QVERIFY(QDir().mkdir(path));
        } else if (kind == u"large") {
            // 4 × 1024 × 1024 + 1 newlines, one byte over 4 MiB.
            dir.Write(QStringLiteral("request.txt"), QByteArray(4 * 1024 * 1024 + 1, '\n'));
        } else {
            dir.Write(QStringLiteral("request.txt"),
                      "a#,1\n" + QByteArray(40, 'n') + "#,2\nc#," + QByteArray(600, 'b') + "\n");
        }
        CMorvaneAPIDemoDlg dlg;
        // The start-up problem is reported in a message box. Processing events lets it open before
        // the check.
        QApplication::processEvents();
        QCOMPARE(test::OpenMessages(&dlg),
                 QStringList{message.arg(QDir::toNativeSeparators(path))});
        QCOMPARE(dlg.Combo(IDC_API_REQUEST)->count(), templates);
        // The rest of the start-up still runs: version and protocol keep their defaults even when
        // the templates fail.
        QCOMPARE(Text(dlg, IDC_VERSION), QStringLiteral("2.0.0"));
        QCOMPARE(dlg.GetCheck(IDC_HTTPS), 1);
        if (templates > 0) {
            // The cut name keeps its first 31 bytes.
            QCOMPARE(dlg.Combo(IDC_API_REQUEST)->itemText(1), QString(31, u'n'));
        }
    }

    void startWithoutTemplateFileCompletes() {
        // No request.txt is written, so start-up finds no template file.
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        QApplication::processEvents();
        const QStringList messages = test::OpenMessages(&dlg);
        // The missing file gives one message that names request.txt, and start-up goes on.
        QCOMPARE(messages.size(), 1);
        QVERIFY(messages.first().contains(QStringLiteral("request.txt")));
        QCOMPARE(dlg.Combo(IDC_API_REQUEST)->count(), 0);
        // An empty list has no selection, and the body stays empty.
        QCOMPARE(dlg.Combo(IDC_API_REQUEST)->currentIndex(), -1);
        QCOMPARE(Text(dlg, IDC_REQUEST_BODY), QString());
        QCOMPARE(Text(dlg, IDC_LISTEN_PORT), QStringLiteral("8260"));
        QCOMPARE(Text(dlg, IDC_VERSION), QStringLiteral("2.0.0"));
        QCOMPARE(dlg.GetCheck(IDC_HTTPS), 1);
        // The language label still gets its Chinese caption, so labelling is not skipped when the
        // file is missing.
        QCOMPARE(Text(dlg, IDC_LANGUAGE_LABEL), QStringLiteral("语言 ："));
    }

    // A label's mnemonic goes on its letter, or (a caption without it) as "(&X)" before the
    // closing colon; the text reads back as it was set.
    void mnemonicsComeAndGo_data() {
        // The rows fix the insertion rules. A letter found in the caption, in either case, gets
        // "&" before it. Otherwise "(&X)" is added with the letter upper-cased. It goes before a
        // trailing colon, wide or ASCII, and before any blank in front of that colon; with no
        // colon it goes at the end.
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QChar>("letter");
        QTest::addColumn<QString>("shown");
        QTest::newRow("first letter") << "Monitor Port ：" << QChar(u'M') << "&Monitor Port ：";
        QTest::newRow("inside, other case") << "Version：" << QChar(u'v') << "&Version：";
        QTest::newRow("Latin in Chinese") << " API 请求：" << QChar(u'A') << " &API 请求：";
        QTest::newRow("Chinese, wide colon") << "监听端口 ：" << QChar(u'M') << "监听端口(&M) ：";
        QTest::newRow("Chinese, no colon") << "语言" << QChar(u'l') << "语言(&L)";
        QTest::newRow("ASCII colon") << "端口:" << QChar(u'P') << "端口(&P):";
    }
    void mnemonicsComeAndGo() {
        QFETCH(QString, caption);
        QFETCH(QChar, letter);
        QFETCH(QString, shown);
        // Adding and then removing the mnemonic must give back the original caption.
        QCOMPARE(WithMnemonic(caption, letter), shown);
        QCOMPARE(WithoutMnemonic(shown), caption);
        // A bare DialogLayer with one registered label shows that the mnemonic handling lives in
        // the layer, not in the main window. 4242 is just an id no other control uses.
        DialogLayer dialog;
        auto* label = new QLabel(&dialog);
        // Plain text, so the "&" stays in the label's text and can be compared.
        label->setTextFormat(Qt::PlainText);
        dialog.RegisterControl(4242, label);
        // The letter is set before the caption, so SetDlgItemText is the call that must add the
        // mnemonic.
        SetMnemonicLetter(label, letter);
        dialog.SetDlgItemText(4242, caption);
        QCOMPARE(label->text(), shown);
        // Reading back through the layer strips the mnemonic again.
        QCOMPARE(dialog.GetDlgItemText(4242), caption);
    }

    void languageSwitchBothWays() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        // User input is made before switching, to prove the switch leaves it alone. Item 0 gets
        // one edit and item 1 another, so the per-item bodies must survive too.
        dlg.SetDlgItemText(IDC_DEST_ADDRESS, QStringLiteral("pbx.example"));
        dlg.SetDlgItemText(IDC_REQUEST_BODY, QStringLiteral("{\"edited\":1}"));
        ChooseItem(dlg.Combo(IDC_API_REQUEST), 1);
        dlg.SetDlgItemText(IDC_REQUEST_BODY, QStringLiteral("{\"edited\":2}"));
        dlg.AppendRecord(QStringLiteral("kept"));
        // The pane text is saved before the switch for the comparison after it.
        const QString pane = dlg.RecordsEdit()->LogicalText();

        // Index 0 switches to English; every label in the table must change.
        ChooseItem(dlg.Combo(IDC_LANGUAGE), 0);
        for (const LabelText& label : kLabelTable) {
            QCOMPARE(Text(dlg, label.id), QString::fromUtf8(label.english));
        }
        // These two labels are checked by full caption in addition to the table loop.
        QCOMPARE(Text(dlg, IDC_VERSION_LABEL), QStringLiteral("Version："));
        QCOMPARE(Text(dlg, IDC_DEST_ADDRESS_LABEL), QStringLiteral("Destination Address ："));

        // Back to Chinese, which must restore every Chinese caption.
        ChooseItem(dlg.Combo(IDC_LANGUAGE), 1);
        for (const LabelText& label : kLabelTable) {
            QCOMPARE(Text(dlg, label.id), QString::fromUtf8(label.chinese));
        }
        QCOMPARE(Text(dlg, IDC_API_REQUEST_LABEL), QStringLiteral(" API 请求："));

        // Nothing the user typed or chose is reset by the two switches, and the records pane is
        // unchanged.
        QCOMPARE(Text(dlg, IDC_DEST_ADDRESS), QStringLiteral("pbx.example"));
        QCOMPARE(Text(dlg, IDC_REQUEST_BODY), QStringLiteral("{\"edited\":2}"));
        QCOMPARE(dlg.Combo(IDC_API_REQUEST)->currentIndex(), 1);
        QCOMPARE(dlg.RecordsEdit()->LogicalText(), pane);
    }

    void typingInTheLanguageFieldChangesNothing() {
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        // The missing-file message is closed first so it does not take the keyboard.
        test::CloseMessages(&dlg);
        QVERIFY(ShowWindow(dlg));
        QLineEdit* edit = dlg.Combo(IDC_LANGUAGE)->lineEdit();
        edit->selectAll();
        // The typed text matches an item's name, yet Return must neither switch the language nor
        // close the window.
        QTest::keyClicks(edit, QStringLiteral("English"));
        QTest::keyClick(edit, Qt::Key_Return);
        // The Start caption is still Chinese, so no switch happened.
        QCOMPARE(Text(dlg, IDC_START_SERVER), QStringLiteral("打开服务器"));
        QCOMPARE(dlg.Combo(IDC_LANGUAGE)->currentIndex(), 1);
        QVERIFY(dlg.isVisible());
    }

    // Typing a name into a list's edit field and leaving it selects nothing.
    void typedNamesAreNoSelection() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg, true));
        dlg.SetDlgItemText(IDC_REQUEST_BODY, QStringLiteral("{\"edited\":true}"));

        struct Case {
            int id;
            const char* typed;
        } cases[] = {{IDC_LANGUAGE, "English"},
                     {IDC_LANGUAGE, "e"},
                     {IDC_API_REQUEST, "EXT"},
                     {IDC_API_REQUEST, "extension/list"}};
        for (const Case& c : cases) {
            QComboBox* combo = dlg.Combo(c.id);
            // The selection before typing; it must be the same after focus leaves.
            const int index = combo->currentIndex();
            combo->lineEdit()->setFocus();
            combo->lineEdit()->selectAll();
            QTest::keyClicks(combo->lineEdit(), QString::fromUtf8(c.typed));
            // Moving the focus elsewhere is how the field is left.
            dlg.GetDlgItem(IDC_DEST_ADDRESS)->setFocus();  // leave the field
            QApplication::processEvents();
            QCOMPARE(combo->currentIndex(), index);
        }
        QCOMPARE(Text(dlg, IDC_START_SERVER), QStringLiteral("打开服务器"));
        // The hand edit is still in the body, so no template was loaded.
        QCOMPARE(Text(dlg, IDC_REQUEST_BODY), QStringLiteral("{\"edited\":true}"));
    }

    void enterPressesTheFocusedButton() {
        test::ScratchDir dir(test::StartLanguage::English);
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);
        QVERIFY(ShowWindow(dlg));
        // Stop is enabled only while the server listens: Enter on Start starts it first.
        dlg.SetDlgItemText(IDC_LISTEN_PORT, QString::number(test::FreePort()));
        QWidget* start = dlg.GetDlgItem(IDC_START_SERVER);
        start->setFocus();
        // Return on the focused Start presses it like a click.
        QTest::keyClick(start, Qt::Key_Return);
        // The buttons swap once the listener is up, so this polls.
        QTRY_VERIFY(dlg.IsWindowEnabled(IDC_STOP_SERVER));
        QWidget* stop = dlg.GetDlgItem(IDC_STOP_SERVER);
        stop->setFocus();
        QTest::keyClick(stop, Qt::Key_Return);
        QTRY_VERIFY(!dlg.IsWindowEnabled(IDC_STOP_SERVER));
        // The English stop line in the records shows that Stop really ran.
        QVERIFY(
            dlg.RecordsEdit()->LogicalText().contains(QStringLiteral("Port monitoring stopped.")));
        QVERIFY(dlg.isVisible());
    }

    // The body is read back exactly as it was set, and with CR LF line breaks once the
    // user has edited it; no character is changed on the way.
    void bodyIsReadBackExactly() {
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);
        // A non-breaking space and a trailing lone CR must come back unchanged.
        // QTextDocument::toPlainText would turn the non-breaking space into a plain space, so a
        // read through it would fail this check.
        const QString set = QStringLiteral("{\"a\":\"x\u00a0y\"}\r");
        dlg.SetDlgItemText(IDC_REQUEST_BODY, set);
        QCOMPARE(Text(dlg, IDC_REQUEST_BODY), set);

        auto* body = qobject_cast<QPlainTextEdit*>(dlg.GetDlgItem(IDC_REQUEST_BODY));
        dlg.SetDlgItemText(IDC_REQUEST_BODY, QStringLiteral("{"));
        // The cursor is moved to the end so the typed line follows the "{".
        QTextCursor c = body->textCursor();
        c.movePosition(QTextCursor::End);
        body->setTextCursor(c);
        QTest::keyClick(body, Qt::Key_Return);
        QTest::keyClicks(body, QStringLiteral("\"k\":\"\u00a0\"}"));
        // The line break typed by the user reads back as CR LF, and the non-breaking space is
        // still there.
        QCOMPARE(Text(dlg, IDC_REQUEST_BODY), QStringLiteral("{\r\n\"k\":\"\u00a0\"}"));
    }

    // F1 opens the About box; its OK closes it and the window takes input again.
    void aboutBoxOnF1() {
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);
        QVERIFY(ShowWindow(dlg, true));
        QString title;
        QString text;
        bool iconShown = false;
        // F1 opens the About box modally, and keyClick does not return until that box closes. The
        // zero-delay timer fires inside the box's own event loop. It records what the box shows
        // and clicks OK, which ends the modal loop so keyClick can return.
        QTimer::singleShot(0, [&] {
            QWidget* about = QApplication::activeModalWidget();
            if (!about)
                return;
            title = about->windowTitle();
            if (auto* label = about->findChild<QLabel*>(QStringLiteral("AboutText"))) {
                text = label->text();
            }
            if (auto* icon = about->findChild<QLabel*>(QStringLiteral("AboutIcon"))) {
                iconShown = !icon->pixmap().isNull();
            }
            auto* ok = about->findChild<QPushButton*>(QStringLiteral("IDOK"));
            // OK is captioned in Chinese because the window started in Chinese.
            QCOMPARE(ok->text(), QStringLiteral("确定"));
            QTest::mouseClick(ok, Qt::LeftButton);
        });
        QTest::keyClick(&dlg, Qt::Key_F1);
        QCOMPARE(title, QStringLiteral("关于 MorvaneAPIDemo"));
        // "MorvaneAPIDemo，1.0 版" for version 1.0.x: major.minor of the project's version.
        QCOMPARE(text,
                 QStringLiteral("MorvaneAPIDemo，%1.%2 版").arg(kVersionMajor).arg(kVersionMinor));
        QCOMPARE(text, CAboutDlg::AboutText());
        // The literal text is checked only when the project version is 1.0.0, where the expected
        // string is known.
        if (QByteArray(kVersion) == "1.0.0") {
            QCOMPARE(text, QStringLiteral("MorvaneAPIDemo，1.0 版"));
        }
        QVERIFY(iconShown);
        // After OK no modal box remains, and the main window is still shown.
        QVERIFY(QApplication::activeModalWidget() == nullptr);
        QVERIFY(dlg.isVisible());
    }

    void radioButtonsExcludeEachOther() {
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);
        QVERIFY(ShowWindow(dlg));
        auto* http = qobject_cast<QRadioButton*>(dlg.GetDlgItem(IDC_HTTP));
        auto* https = qobject_cast<QRadioButton*>(dlg.GetDlgItem(IDC_HTTPS));
        // Clicking an already checked button keeps it checked; clicking the other one unchecks the
        // first. GetCheck reads 1 for checked and 0 for unchecked.
        struct Step {
            QRadioButton* click;
            int http;
            int https;
        } steps[] = {{http, 1, 0}, {http, 1, 0}, {https, 0, 1}, {https, 0, 1}, {http, 1, 0}};
        for (const Step& s : steps) {
            QTest::mouseClick(s.click, Qt::LeftButton);
            QCOMPARE(dlg.GetCheck(IDC_HTTP), s.http);
            QCOMPARE(dlg.GetCheck(IDC_HTTPS), s.https);
        }
    }

    // Enter never closes the window nor presses a button without the focus; Esc closes.
    void enterDoesNotClose_data() {
        // Each row is a control that holds the focus while Return and keypad Enter are pressed.
        QTest::addColumn<int>("id");
        QTest::newRow("listen port") << IDC_LISTEN_PORT;
        QTest::newRow("destination address") << IDC_DEST_ADDRESS;
        QTest::newRow("destination port") << IDC_DEST_PORT;
        QTest::newRow("version") << IDC_VERSION;
        QTest::newRow("records pane") << IDC_RECORDS;
        QTest::newRow("request list") << IDC_API_REQUEST;
    }
    void enterDoesNotClose() {
        QFETCH(int, id);
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        // QDialog emits finished on both accept and reject, so a count of zero means the dialog
        // was not closed.
        QSignalSpy finished(&dlg, &QDialog::finished);
        QWidget* target = dlg.GetDlgItem(id);
        // Keys go to a combo box's edit field, so that field is the target.
        if (auto* combo = qobject_cast<QComboBox*>(target))
            target = combo->lineEdit();
        target->setFocus();
        // The pane is saved beforehand. A line break in it, or a button pressed by the keys, would
        // change it.
        const QString paneBefore = dlg.RecordsEdit()->LogicalText();
        QTest::keyClick(target, Qt::Key_Return);
        // Qt treats Key_Enter as the keypad Enter, separate from Return, so both are checked.
        QTest::keyClick(target, Qt::Key_Enter);
        QApplication::processEvents();
        QVERIFY(dlg.isVisible());
        QCOMPARE(finished.count(), 0);
        QCOMPARE(dlg.RecordsEdit()->LogicalText(), paneBefore);  // no line break, no button
        // No exchange started, so Send was not pressed either.
        QVERIFY(!dlg.ExchangeRunning());
    }

    void enterInTheBodyStartsANewLine() {
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);
        QVERIFY(ShowWindow(dlg));
        auto* body = qobject_cast<QPlainTextEdit*>(dlg.GetDlgItem(IDC_REQUEST_BODY));
        body->setFocus();
        QTest::keyClicks(body, QStringLiteral("{"));
        QTest::keyClick(body, Qt::Key_Return);
        QTest::keyClicks(body, QStringLiteral("}"));
        // The widget's own text uses "\n". CR LF appears only when the text is read through
        // GetDlgItemText.
        QCOMPARE(body->toPlainText(), QStringLiteral("{\n}"));
        QVERIFY(dlg.isVisible());
    }

    // Esc, wherever the focus is, keeps the window: not closed, nothing asked.
    void escapeKeepsTheWindow() {
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);
        QVERIFY(ShowWindow(dlg));
        QSignalSpy finished(&dlg, &QDialog::finished);
        // An address field, the body editor and a button: Esc and Shift+Esc on each.
        for (const int id : {IDC_DEST_ADDRESS, IDC_REQUEST_BODY, IDC_SEND_REQUEST}) {
            QWidget* target = dlg.GetDlgItem(id);
            target->setFocus();
            QTest::keyClick(target, Qt::Key_Escape);
            QTest::keyClick(target, Qt::Key_Escape, Qt::ShiftModifier);
        }
        QApplication::processEvents();
        // QDialog normally rejects on Esc. No finished signal, the window still shown and no open
        // box mean Esc neither closed nor asked anything.
        QCOMPARE(finished.count(), 0);
        QVERIFY(dlg.isVisible());
        QVERIFY(test::OpenMessages(&dlg).isEmpty());
    }

    void listenPortCheck_data() {
        // Each row is a listen port text that Start must refuse. 1024 and 65536 lie just past the
        // ends of the accepted range, and text that is not wholly a number is refused too.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("1024") << QStringLiteral("1024") << false;
        QTest::newRow("0") << QStringLiteral("0") << false;
        QTest::newRow("-1") << QStringLiteral("-1") << false;
        QTest::newRow("65536") << QStringLiteral("65536") << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("letters") << QStringLiteral("port") << false;
        QTest::newRow("digits then letters") << QStringLiteral("8260x") << false;
        // Wider than 32 bits, and 8260 once wrapped to 32 bits: refused, not read as 8260.
        QTest::newRow("2^32 + 8260") << QStringLiteral("4294975556") << false;
        QTest::newRow("8260 - 2^32") << QStringLiteral("-4294959036") << false;
        // Twenty-three digits are wider than 64 bits as well as 32.
        QTest::newRow("23 digits") << QStringLiteral("12345678901234567890123") << false;
    }
    void listenPortCheck() {
        QFETCH(QString, text);
        test::ScratchDir dir(test::StartLanguage::English);
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);
        QVERIFY(ShowWindow(dlg, true));
        dlg.SetDlgItemText(IDC_LISTEN_PORT, text);
        // The handler is called directly; the refusal is shown at once in a message box.
        dlg.OnBnClickedStartServer();
        QCOMPARE(test::OpenMessages(&dlg),
                 QStringList{QStringLiteral("Please enter an appropriate port.")});
        // The refused text is cleared from the field.
        QCOMPARE(Text(dlg, IDC_LISTEN_PORT), QString());
        test::CloseMessages(&dlg);
        // After the box closes, the focus goes back to the listen port field; QTRY waits for that
        // to settle.
        QTRY_COMPARE(dlg.focusWidget(), dlg.GetDlgItem(IDC_LISTEN_PORT));
    }

    // A sign and blanks around the number are part of reading a number: the server starts.
    void listenPortAcceptsSignAndBlanks_data() {
        QTest::addColumn<QString>("pattern");
        QTest::newRow("plus sign") << QStringLiteral("+%1");
        QTest::newRow("blanks around") << QStringLiteral(" %1 ");
        // U+3000 is the ideographic space. Blanks of that kind around the number are also
        // accepted.
        QTest::newRow("ideographic spaces") << QStringLiteral("\u3000%1\u3000");
    }
    void listenPortAcceptsSignAndBlanks() {
        QFETCH(QString, pattern);
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);
        // A free port, so the only possible failure is in reading the text.
        const int port = test::FreePort();
        dlg.SetDlgItemText(IDC_LISTEN_PORT, pattern.arg(port));
        dlg.OnBnClickedStartServer();
        QTRY_VERIFY_WITH_TIMEOUT(!dlg.IsWindowEnabled(IDC_START_SERVER), 5000);
        QVERIFY(dlg.IsWindowEnabled(IDC_STOP_SERVER));
        QVERIFY(test::OpenMessages(&dlg).isEmpty());
        // A connection that succeeds proves the server listens on the number that was read.
        const int peer = SendTo(port, QByteArray());
        QVERIFY(peer >= 0);
        ::close(peer);
        dlg.OnBnClickedStopServer();
        // Stopping again leaves no listener behind for the next row.
        QTRY_VERIFY(dlg.IsWindowEnabled(IDC_START_SERVER));
    }

    // A port another socket holds: the start fails in the application's box and the
    // buttons stay as they were before Start.
    void listenPortInUse() {
        test::ScratchDir dir(test::StartLanguage::English);
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);
        // Binding port 0 on all addresses lets the system pick a free port. This socket then holds
        // it and listens on it, so the dialog's bind on that port must fail.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = 0;
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        QCOMPARE(::listen(fd, 1), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        const int port = ntohs(a.sin_port);
        // Ports of 1024 and below are refused by the port check before any bind, so that test
        // would not reach the in-use path.
        if (port < 1025) {
            ::close(fd);
            QSKIP("the system gave a privileged port");
        }
        dlg.SetDlgItemText(IDC_LISTEN_PORT, QString::number(port));
        dlg.OnBnClickedStartServer();
        // The reason names the port and why it cannot be had.
        QTRY_COMPARE_WITH_TIMEOUT(
            test::OpenBoxes(&dlg),
            QStringList{QStringLiteral("warning: Failed to bind the port.\n"
                                       "Port %1 is already in use by another program.")
                            .arg(port)},
            5000);
        QVERIFY(dlg.IsWindowEnabled(IDC_START_SERVER));
        QVERIFY(!dlg.IsWindowEnabled(IDC_STOP_SERVER));
        ::close(fd);
    }

    void stopBeforeStartSwapsButtons() {
        test::ScratchDir dir(test::StartLanguage::English);
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);
        // Stop with no server running still goes through the stop path. Start stays enabled and
        // Stop disabled.
        dlg.OnBnClickedStopServer();
        QTRY_VERIFY(dlg.IsWindowEnabled(IDC_START_SERVER));
        QTRY_VERIFY(!dlg.IsWindowEnabled(IDC_STOP_SERVER));
        // The stop line is logged with two leading blanks and followed by an empty line.
        QTRY_VERIFY(dlg.RecordsEdit()->LogicalText().contains(
            QStringLiteral("  Port monitoring stopped.\r\n\r\n")));
    }

    // The exchange runs off the UI thread: the window keeps serving events while a
    // server sits on the request, and closing the window ends the exchange at once.
    void windowStaysResponsiveAndClosesMidExchange() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        // A loopback server that accepts but never answers, so the exchange stays open until
        // something ends it.
        test::SilentServer server;
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg));
        dlg.SetCheck(IDC_HTTP, 1);
        dlg.SetCheck(IDC_HTTPS, 0);
        dlg.SetDlgItemText(IDC_DEST_ADDRESS, QStringLiteral("127.0.0.1"));
        dlg.SetDlgItemText(IDC_DEST_PORT, QString::number(server.Port()));

        auto* send = qobject_cast<QPushButton*>(dlg.GetDlgItem(IDC_SEND_REQUEST));
        QTest::mouseClick(send, Qt::LeftButton);
        // The click marks the exchange as running and disables Send before it returns.
        QVERIFY(dlg.ExchangeRunning());
        QVERIFY(!send->isEnabled());

        // A 10 ms timer firing on the UI thread counts turns of the event loop. Twenty ticks mean
        // at least about 200 ms of event handling while the exchange runs.
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
        timer.start(10);
        // The request entry shows up while the server still holds the reply back.
        QTRY_VERIFY_WITH_TIMEOUT(dlg.RecordsEdit()->LogicalText().contains(
                                     QStringLiteral("POST /api/v2.0.0/login HTTP/1.1")),
                                 5000);
        // The request line is already in the pane, yet the exchange is still running because no
        // reply came.
        QVERIFY(dlg.ExchangeRunning());
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 20, 5000);
        QVERIFY(dlg.ExchangeRunning());

        // The records hold the request, never saved: closing asks, and Discard closes.
        MessageBoxHook::setNextAnswer(QMessageBox::Discard);
        // Closing is timed: it must not wait for the silent server.
        const auto start = std::chrono::steady_clock::now();
        dlg.close();
        const auto took = std::chrono::steady_clock::now() - start;
        QVERIFY(!dlg.isVisible());
        // Closing the window ends the running exchange.
        QVERIFY(!dlg.ExchangeRunning());
        QVERIFY2(took < std::chrono::seconds(2), "closing waited for the exchange");
    }

    // Send Request end to end over plain TCP: the request and the reply in the pane, the
    // token of the login reply carried by the next request, the button back on.
    void sendRequestsCarryTheToken() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        // A login reply carrying the token. Its Content-Length is computed from the body's size
        // below, so the body can change without the header going wrong.
        const QByteArray body = "{\"errcode\":0,\"token\":\"tk-4711\",\"expires\":1800}";
        // Two scripted connections: one for the login and one for the request after it.
        test::LoopbackServer pbx(
            AnswerEach("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           QByteArray::number(body.size()) + "\r\n\r\n" + body,
                       2));
        CMorvaneAPIDemoDlg dlg;
        dlg.SetCheck(IDC_HTTP, 1);
        dlg.SetCheck(IDC_HTTPS, 0);
        dlg.SetDlgItemText(IDC_DEST_ADDRESS, QStringLiteral("127.0.0.1"));
        dlg.SetDlgItemText(IDC_DEST_PORT, QString::number(pbx.Port()));

        // Item 0, the first "login", is selected at start, so this sends the login.
        dlg.OnBnClickedSendRequest();
        // Send is enabled again and the exchange is over, so the next request can start.
        QTRY_VERIFY_WITH_TIMEOUT(dlg.IsWindowEnabled(IDC_SEND_REQUEST) && !dlg.ExchangeRunning(),
                                 15000);
        // Item 1 is extension/list, which must carry the token taken from the login reply.
        ChooseItem(dlg.Combo(IDC_API_REQUEST), 1);
        dlg.OnBnClickedSendRequest();
        QTRY_VERIFY_WITH_TIMEOUT(dlg.IsWindowEnabled(IDC_SEND_REQUEST) && !dlg.ExchangeRunning(),
                                 15000);
        // Records can still be waiting to reach the pane; the pane is read only after none are
        // pending.
        QTRY_VERIFY(!dlg.RecordsPending());

        const QList<QByteArray> requests = Requests(pbx);
        QCOMPARE(requests.size(), 2);
        // The login request carries no query string.
        QVERIFY(requests[0].startsWith("POST /api/v2.0.0/login HTTP/1.1\r\n"));
        QVERIFY(
            requests[1].startsWith("POST /api/v2.0.0/extension/list?token=tk-4711 HTTP/1.1\r\n"));
        const QString pane = dlg.RecordsEdit()->LogicalText();
        // The pane shows the request exactly as sent, and the reply body.
        QVERIFY(pane.contains(QString::fromUtf8(requests[0])));
        QVERIFY(pane.contains(QString::fromUtf8(body)));
        // One status line for each of the two replies.
        QCOMPARE(pane.count(QStringLiteral("HTTP/1.1 200 OK")), 2);
    }

    // Send is disabled while an exchange runs, which pushes the focus on to the next
    // control. When the exchange ends the focus comes back to Send, unless the user has
    // put it somewhere else meanwhile.
    void focusReturnsToSendAfterTheExchange_data() {
        QTest::addColumn<bool>("moveFocus");
        QTest::newRow("focus left alone") << false;
        QTest::newRow("focus moved to the body") << true;
    }
    void focusReturnsToSendAfterTheExchange() {
        QFETCH(bool, moveFocus);
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        test::SilentServer server;
        CMorvaneAPIDemoDlg dlg;
        QVERIFY(ShowWindow(dlg, true));
        dlg.SetCheck(IDC_HTTP, 1);
        dlg.SetCheck(IDC_HTTPS, 0);
        dlg.SetDlgItemText(IDC_DEST_ADDRESS, QStringLiteral("127.0.0.1"));
        dlg.SetDlgItemText(IDC_DEST_PORT, QString::number(server.Port()));

        // The exchange below never gets a reply until the connection is reset, so the focus can be
        // watched while Send is disabled.
        QWidget* send = dlg.GetDlgItem(IDC_SEND_REQUEST);
        QWidget* body = dlg.GetDlgItem(IDC_REQUEST_BODY);
        send->setFocus();
        QCOMPARE(dlg.focusWidget(), send);
        // Space presses the focused push button, the keyboard path to Send.
        QTest::keyClick(send, Qt::Key_Space);
        QVERIFY(dlg.ExchangeRunning());
        QVERIFY(!send->isEnabled());
        // Disabling Send moved the focus away from it.
        QVERIFY(dlg.focusWidget() != send);
        if (moveFocus)
            body->setFocus();

        // The request is on its way; resetting the connection ends the exchange.
        QTRY_VERIFY_WITH_TIMEOUT(dlg.RecordsEdit()->LogicalText().contains(
                                     QStringLiteral("POST /api/v2.0.0/login HTTP/1.1")),
                                 5000);
        // Resetting the silent server's connection makes the exchange fail and end, which enables
        // Send again.
        server.Close();
        QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled() && !dlg.ExchangeRunning(), 15000);
        // The focus is back on Send only when the user left it where the disabling put it.
        QCOMPARE(dlg.focusWidget(), moveFocus ? body : send);
    }

    // The report server driven from the window: start, a report shown and logged, an
    // idle peer left open, and closing the window ends every server thread.
    void reportServerThroughTheWindow() {
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        const int port = test::FreePort();
        // StartServer waits until the buttons have swapped.
        QVERIFY(StartServer(dlg, port));
        QVERIFY(dlg.IsWindowEnabled(IDC_STOP_SERVER));
        // The start line is logged in English, with two leading blanks.
        QTRY_VERIFY(dlg.RecordsEdit()->LogicalText().contains(
            QStringLiteral("  Server started. Start to monitor the port.\r\n")));

        // A JSON object followed by extra text, sent as a report on its own connection.
        const int report = SendTo(port, "{\"event\":{\"type\":\"ring\",\"ext\":\"1001\"}} trailer");
        QVERIFY(report >= 0);
        // The pane shows the whole received text after the peer address and ">>".
        QTRY_VERIFY_WITH_TIMEOUT(
            dlg.RecordsEdit()->LogicalText().contains(QStringLiteral(
                "  127.0.0.1>>{\"event\":{\"type\":\"ring\",\"ext\":\"1001\"}} trailer\r\n")),
            5000);
        // log.txt ends with only the JSON object, followed by CR LF. The trailer after the object
        // is left out of the log.
        QTRY_VERIFY(test::ReadBytes(dir.Path(QStringLiteral("log.txt")))
                        .endsWith(" {\"event\":{\"type\":\"ring\",\"ext\":\"1001\"}}\r\n"));
        ::close(report);

        // A peer that connects and sends nothing; closing must not wait for it.
        const int idle = SendTo(port, QByteArray());
        QVERIFY(idle >= 0);
        // The window is shown only now, so the close below has a visible window to hide.
        QVERIFY(ShowWindow(dlg));
        MessageBoxHook::setNextAnswer(QMessageBox::Discard);  // the server runs: closing asks
        const auto start = std::chrono::steady_clock::now();
        dlg.close();
        QVERIFY(!dlg.isVisible());
        // Closing, with the idle peer still connected, takes under 2 s.
        QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::seconds(2));
        ::close(idle);
        // Nothing listens any more.
        QCOMPARE(SendTo(port, QByteArray()), -1);
    }

    // Clear Records while reports keep arriving: nothing breaks, the pane and log.txt
    // start over, and every log line written afterwards is whole.
    void clearRecordsDuringReports() {
        test::ScratchDir dir(test::StartLanguage::English);
        dir.Write(QStringLiteral("request.txt"), kTemplates);
        CMorvaneAPIDemoDlg dlg;
        const int port = test::FreePort();
        QVERIFY(StartServer(dlg, port));

        // Sixty reports on separate connections from another thread, while the UI thread clears
        // the records.
        constexpr int kReports = 60;
        // Each report connects, sends and closes at once. A failed connect is skipped without
        // counting it.
        std::thread sender([port] {
            for (int i = 0; i < kReports; ++i) {
                const int fd = SendTo(port, QByteArray("{\"seq\":") + QByteArray::number(i) + "}");
                if (fd >= 0)
                    ::close(fd);
            }
        });
        for (int i = 0; i < 5; ++i) {
            QTest::qWait(5);
            // Deleting a log.txt with reports in it asks first; yes.
            MessageBoxHook::clearAnswers();
            MessageBoxHook::setNextAnswer(QMessageBox::Yes);
            dlg.OnBnClickedClearRecords();
            // Each clear runs to its end before the next one starts.
            QTRY_VERIFY(!dlg.ClearingRecords());
        }
        // Joining first makes the report below the last one sent.
        sender.join();
        // One more report after the last clear: it must show and be logged.
        const int last = SendTo(port, "{\"seq\":999}");
        QVERIFY(last >= 0);
        ::close(last);
        QTRY_VERIFY_WITH_TIMEOUT(
            dlg.RecordsEdit()->LogicalText().contains(QStringLiteral("127.0.0.1>>{\"seq\":999}")),
            10000);
        // The last report reaches log.txt after all the clears.
        QTRY_VERIFY(
            test::ReadBytes(dir.Path(QStringLiteral("log.txt"))).contains("{\"seq\":999}\r\n"));
        // Stopping the server makes sure no more writes reach the log before it is read.
        dlg.OnBnClickedStopServer();
        QTRY_VERIFY(dlg.IsWindowEnabled(IDC_START_SERVER));
        const QByteArray log = test::ReadBytes(dir.Path(QStringLiteral("log.txt")));
        // Each log line must be "MyLogInfo: ", four colon-separated numbers, a blank and one
        // {"seq":n} object. A torn or interleaved write would fail this match.
        const QRegularExpression line(
            QStringLiteral("^MyLogInfo: \\d+:\\d+:\\d+:\\d+ \\{\"seq\":\\d+\\}$"));
        // The log is split on LF. Each piece but an empty one must end in CR, so every line ends
        // in CR LF.
        for (const QByteArray& l : log.split('\n')) {
            if (l.isEmpty())
                continue;
            QVERIFY2(l.endsWith('\r'), l.constData());
            QVERIFY2(line.match(QString::fromUtf8(l.chopped(1))).hasMatch(), l.constData());
        }
    }
};

QTEST_MAIN(DialogTest)
#include "dialog_test.moc"
