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
