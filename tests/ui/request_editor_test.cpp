// The request templates in a bare dialog with the window's request list and body editor:
// the list filled from request.txt (names kept as their bytes), the chosen body shown,
// bodies edited this session kept per template, Reset to Template, and the start-up
// message about the file.

#include <QComboBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextCursor>

#include "test_support.h"
#include "ui/control_ids.h"
#include "ui/dialog_layer.h"
#include "ui/request_editor.h"

using namespace morvane;

namespace {

// A dialog with only the controls the editor works on.
struct Window {
    Window() {
        list->setEditable(true);
        dialog.RegisterControl(IDC_API_REQUEST, list);
        dialog.RegisterControl(IDC_REQUEST_BODY, body);
    }
    void Choose(int index) { dialog.SetCurSel(IDC_API_REQUEST, index); }
    QString Body() const { return dialog.GetDlgItemText(IDC_REQUEST_BODY); }
    // Replaces the body as the user's typing would.
    void Type(const QString& text) {
        QTextCursor cursor(body->document());
        cursor.select(QTextCursor::Document);
        cursor.insertText(text);
    }

    DialogLayer dialog;
    QComboBox* list = new QComboBox(&dialog);
    QPlainTextEdit* body = new QPlainTextEdit(&dialog);
};

}  // namespace

class RequestEditorTest : public QObject {
    Q_OBJECT
  private slots:
    void EditedBodiesAreKeptPerTemplate() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"),
                  "first#,{\"a\":1}\n"
                  "second#,{\"b\":2}\n"
                  "bytes\xff#,{\"c\":3}\n");
        Window w;
        RequestEditor editor(w.dialog);
        QCOMPARE(editor.ShownIndex(), -1);
        const TemplateLoad load = editor.Load("request.txt");
        QCOMPARE(load.result, LoadResult::Loaded);
        QCOMPARE(w.list->count(), 3);
        QCOMPARE(w.list->currentIndex(), 0);
        QCOMPARE(editor.SelectedName(), std::optional<std::string>("first"));
        // The name as stored, though the list shows it as text.
        w.Choose(2);
        QCOMPARE(editor.SelectedName(), std::optional<std::string>("bytes\xff"));
        w.Choose(0);

        editor.ShowSelected();
        QCOMPARE(editor.ShownIndex(), 0);
        QCOMPARE(w.Body(), QStringLiteral("{\"a\":1}"));
        w.Type(QStringLiteral("{\"a\":\"edited\"}"));
        w.Choose(1);
        editor.ShowSelected();
        QCOMPARE(w.Body(), QStringLiteral("{\"b\":2}"));
        w.Choose(2);
        editor.ShowSelected();
        QCOMPARE(w.Body(), QStringLiteral("{\"c\":3}"));
        // Back to the first: its edited body, not the file's.
        w.Choose(0);
        editor.ShowSelected();
        QCOMPARE(w.Body(), QStringLiteral("{\"a\":\"edited\"}"));
        // Reset puts the file's back, and leaving it then keeps nothing edited.
        editor.ResetToTemplate();
        QCOMPARE(w.Body(), QStringLiteral("{\"a\":1}"));
        w.Choose(1);
        editor.ShowSelected();
        w.Choose(0);
        editor.ShowSelected();
        QCOMPARE(w.Body(), QStringLiteral("{\"a\":1}"));
    }

    // The name sent is what the list's field shows: a chosen item's stored name, the item
    // whose text was typed, or the typed text itself.
    void TypedNamesAreWhatIsSent() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"),
                  "first#,{\"a\":1}\nsecond#,{\"b\":2}\nbytes\xff#,{\"c\":3}\n");
        Window w;
        RequestEditor editor(w.dialog);
        editor.Load("request.txt");
        const struct {
            QString typed;
            std::optional<std::string> sent;
        } cases[] = {
            {QStringLiteral("test/slow"), "test/slow"},
            {QStringLiteral("second"), "second"},
            {QStringLiteral("first"), "first"},
            {QStringLiteral("Second"), "Second"},          // no item: sent as typed
            {QStringLiteral("bytes\uFFFD"), "bytes\xff"},  // the item's own bytes
            {QStringLiteral("分机/查询"), "分机/查询"},
            {QString(), std::nullopt},
        };
        for (const auto& c : cases) {
            w.Choose(0);
            w.list->setEditText(c.typed);
            QCOMPARE(editor.SelectedName(), c.sent);
            QCOMPARE(w.list->currentIndex(), 0);  // typing chooses nothing
        }
    }

    // Reading the file again keeps the user's work: the chosen template found again by its
    // name, bodies edited for templates still there, a typed name and the editor's text;
    // an unedited body follows the file.
    void ReloadKeepsEdits() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"),
                  "first#,{\"a\":1}\nsecond#,{\"b\":2}\nthird#,{\"c\":3}\n");
        Window w;
        RequestEditor editor(w.dialog);
        editor.Load("request.txt");
        editor.ShowSelected();
        w.Type(QStringLiteral("edited first"));
        w.Choose(2);
        editor.ShowSelected();
        w.Type(QStringLiteral("edited third"));
        w.Choose(1);
        editor.ShowSelected();
        QCOMPARE(w.Body(), QStringLiteral("{\"b\":2}"));

        // A template before them all, second's body changed, third gone.
        dir.Write(QStringLiteral("request.txt"),
                  "zero#,{}\nfirst#,{\"a\":1}\nsecond#,{\"b\":22}\n");
        QCOMPARE(editor.Reload("request.txt").result, LoadResult::Loaded);
        QCOMPARE(w.list->count(), 3);
        QCOMPARE(w.list->currentIndex(), 2);
        QCOMPARE(editor.ShownIndex(), 2);
        QCOMPARE(w.Body(), QStringLiteral("{\"b\":22}"));
        w.Choose(1);
        editor.ShowSelected();
        QCOMPARE(w.Body(), QStringLiteral("edited first"));

        // An edited body and a typed name stay as they are.
        w.Type(QStringLiteral("first, edited again"));
        w.list->setEditText(QStringLiteral("test/slow"));
        dir.Write(QStringLiteral("request.txt"), "first#,{\"a\":100}\nlast#,{}\n");
        editor.Reload("request.txt");
        QCOMPARE(w.list->count(), 2);
        QCOMPARE(w.list->currentText(), QStringLiteral("test/slow"));
        QCOMPARE(editor.SelectedName(), std::optional<std::string>("test/slow"));
        QCOMPARE(w.Body(), QStringLiteral("first, edited again"));
        QCOMPARE(editor.ShownIndex(), 0);
        // Once saved under that name, the template is chosen and the editor keeps its text.
        dir.Write(QStringLiteral("request.txt"), "first#,{\"a\":100}\nlast#,{}\ntest/slow#,{}\n");
        editor.Reload("request.txt");
        QVERIFY(editor.ChooseSaved("test/slow"));
        QCOMPARE(w.list->currentIndex(), 2);
        QCOMPARE(editor.ShownIndex(), 2);
        QCOMPARE(w.Body(), QStringLiteral("first, edited again"));
        QVERIFY(!editor.ChooseSaved("none/such"));
    }

    void NoFileLeavesTheListEmpty() {
        test::ScratchDir dir;
        Window w;
        RequestEditor editor(w.dialog);
        const TemplateLoad load = editor.Load("request.txt");
        QCOMPARE(load.result, LoadResult::CannotOpen);
        QCOMPARE(w.list->count(), 0);
        QCOMPARE(editor.SelectedName(), std::nullopt);
        editor.ShowSelected();
        QCOMPARE(w.Body(), QString());
        QCOMPARE(RequestEditor::LoadMessage(load, QStringLiteral("/w/request.txt")),
                 QStringLiteral("Cannot read the request templates from /w/request.txt. The "
                                "request list stays empty."));
        TemplateLoad loaded;
        loaded.result = LoadResult::Loaded;
        QCOMPARE(RequestEditor::LoadMessage(loaded, QStringLiteral("/w/request.txt")), QString());
    }
};

QTEST_MAIN(RequestEditorTest)
#include "request_editor_test.moc"
