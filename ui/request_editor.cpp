/*
 * Keeps the window's request list and body editor in step with the templates read from a file.
 * Load and Reload fill the list through FillList, and each item keeps its template's stored name
 * bytes under kTemplateNameRole. NameOf reads those bytes back, and TemplateBody looks up the
 * file's body by that name. ShowSelected runs on each change of selection: it files the body
 * leaving the editor into m_edited by item index, then shows the new item's kept body or its file
 * body. Because m_shown and m_edited are keyed by index, Reload turns them into ItemKeys (name
 * plus occurrence) before it clears the list and maps them back afterwards.
 */
#include "ui/request_editor.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QSignalBlocker>
#include <QStringList>
#include <QVariant>

#include "ui/control_ids.h"
#include "ui/dialog_layer.h"

// The texts here are the main window's, and are translated as its own.

namespace morvane {

RequestEditor::RequestEditor(DialogLayer& window) : m_window(window) {}

TemplateLoad RequestEditor::Load(const std::string& path) {
    const TemplateLoad load = m_templates.Load(path);
    FillList();
    // m_shown is not changed here, so the editor keeps its body until the next ShowSelected.
    m_window.SetCurSel(IDC_API_REQUEST, 0);
    return load;
}

void RequestEditor::FillList() {
    QComboBox* list = m_window.Combo(IDC_API_REQUEST);
    // Items follow the order of List(). Duplicate names give several items, which ItemKey tells
    // apart by occurrence.
    for (const RequestTemplate& t : m_templates.List()) {
        // The list shows the name as UTF-8 text; the item keeps the name's own bytes,
        // which are what the template is found by and what is sent.
        const int index = m_window.AddString(IDC_API_REQUEST, QString::fromStdString(t.name));
        list->setItemData(index, QByteArray::fromStdString(t.name), kTemplateNameRole);
    }
}

RequestEditor::ItemKey RequestEditor::KeyOf(int index) const {
    // The occurrence counts the earlier items with the same stored name. For names [a, b, a],
    // index 2 gives {a, 1}. An index past the list gives the empty name.
    ItemKey key{NameOf(index).value_or(std::string()), 0};
    for (int i = 0; i < index; ++i) {
        if (NameOf(i) == key.name)
            ++key.occurrence;
    }
    return key;
}

int RequestEditor::IndexOf(const ItemKey& key) const {
    const int count = m_window.Combo(IDC_API_REQUEST)->count();
    int seen = 0;
    for (int i = 0; i < count; ++i) {
        // seen grows only on items of that name, because of the short-circuit. For {a, 1} in [a,
        // b, a], the first a makes seen 1 and the second a returns 2. With fewer items of that
        // name the result is -1.
        if (NameOf(i) == key.name && seen++ == key.occurrence)
            return i;
    }
    return -1;
}

TemplateLoad RequestEditor::Reload(const std::string& path) {
    QComboBox* list = m_window.Combo(IDC_API_REQUEST);
    // What the user has now: the field's text (chosen or typed), the edited bodies, the
    // editor's body, each tied to its item by name.
    const QString shownText = list->currentText();
    const int current = list->currentIndex();
    // Typed means no item is chosen or the field's text is no longer the chosen item's text.
    const bool typed = current < 0 || list->itemText(current) != shownText;
    const QString body = m_window.GetDlgItemText(IDC_REQUEST_BODY);
    // With nothing shown yet the body counts as edited, so the editor is left as it is.
    const bool bodyEdited = m_shown < 0 || body != TemplateBody(m_shown);
    const std::optional<ItemKey> shown =
        m_shown >= 0 ? std::optional(KeyOf(m_shown)) : std::nullopt;
    // Indexes do not survive clearing the list, so each kept body is tied to its item's key
    // instead.
    std::vector<std::pair<ItemKey, QString>> edited;
    for (const auto& [index, text] : m_edited)
        edited.emplace_back(KeyOf(index), text);

    m_templates = RequestTemplates();
    const TemplateLoad load = m_templates.Load(path);
    {
        // The blocker keeps the list's signals from firing while it is emptied and m_shown still
        // points into the old items.
        const QSignalBlocker block(list);
        list->clear();
    }
    FillList();
    m_edited.clear();
    // Kept bodies whose template is gone from the file (IndexOf gives -1) are dropped.
    for (const auto& [key, text] : edited) {
        if (const int index = IndexOf(key); index >= 0)
            m_edited[index] = text;
    }
    m_shown = shown ? IndexOf(*shown) : -1;
    m_window.SetCurSel(IDC_API_REQUEST, m_shown);
    // Typed text, or a shown template that no longer exists, gets the field's old text back.
    if (typed || m_shown < 0) {
        const QSignalBlocker block(list);
        list->setEditText(shownText);
    }
    // An unedited body follows the file; an edited one stays as it is.
    if (!bodyEdited && m_shown >= 0)
        m_window.SetDlgItemText(IDC_REQUEST_BODY, TemplateBody(m_shown));
    return load;
}

bool RequestEditor::ChooseSaved(const std::string& name) {
    // Only the first item stored under that name is chosen.
    const int index = IndexOf({name, 0});
    if (index < 0)
        return false;
    m_window.SetCurSel(IDC_API_REQUEST, index);
    m_shown = index;
    // Any body kept earlier for this item is dropped, so from now on the editor's body is compared
    // against this template's file body.
    m_edited.erase(index);
    return true;
}

std::optional<std::string> RequestEditor::NameOf(int index) const {
    const QComboBox* list = m_window.Combo(IDC_API_REQUEST);
    if (index < 0 || index >= list->count())
        return std::nullopt;
    // Items without the role fall back to their display text.
    const QVariant bytes = list->itemData(index, kTemplateNameRole);
    if (bytes.isValid())
        return bytes.toByteArray().toStdString();
    return list->itemText(index).toStdString();
}

std::optional<std::string> RequestEditor::SelectedName() const {
    const QComboBox* list = m_window.Combo(IDC_API_REQUEST);
    const QString shown = list->currentText();
    if (shown.isEmpty())
        return std::nullopt;
    const int current = list->currentIndex();
    // When the field still shows the chosen item, that item's stored name is used. Otherwise
    // findText gives the first item whose text is exactly the typed text. Failing both, the typed
    // text itself is returned, as UTF-8.
    if (current >= 0 && list->itemText(current) == shown)
        return NameOf(current);
    const int match = list->findText(shown, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (match >= 0)
        return NameOf(match);
    return shown.toStdString();
}

QString RequestEditor::TemplateBody(int index) const {
    const std::optional<std::string> name = NameOf(index);
    // With no such item, or no template of that name, the result is an empty body.
    const RequestTemplate* match = name ? m_templates.Find(*name) : nullptr;
    return match ? QString::fromStdString(match->body) : QString();
}

void RequestEditor::ShowSelected() {
    // The outgoing body is kept only while it differs from the file's, so m_edited holds only real
    // edits.
    if (m_shown >= 0) {
        const QString body = m_window.GetDlgItemText(IDC_REQUEST_BODY);
        if (body != TemplateBody(m_shown))
            m_edited[m_shown] = body;
        else
            m_edited.erase(m_shown);
    }
    // With no selection m_shown becomes -1, and the editor is emptied.
    m_shown = m_window.GetCurSel(IDC_API_REQUEST);
    const auto edited = m_edited.find(m_shown);
    m_window.SetDlgItemText(IDC_REQUEST_BODY,
                            edited != m_edited.end() ? edited->second : TemplateBody(m_shown));
}

void RequestEditor::ResetToTemplate() {
    // With m_shown at -1, nothing is erased and the editor is emptied.
    m_edited.erase(m_shown);
    m_window.SetDlgItemText(IDC_REQUEST_BODY, TemplateBody(m_shown));
}

QString RequestEditor::LoadMessage(const TemplateLoad& load, const QString& path) {
    // Loaded adds nothing. Each failure adds one paragraph, and the cut lines add their own
    // paragraph, even after a failed read. The paragraphs are joined by a blank line.
    QStringList parts;
    switch (load.result) {
        case LoadResult::Loaded:
            break;
        case LoadResult::CannotOpen:
            parts << QCoreApplication::translate(
                         "morvane::CMorvaneAPIDemoDlg",
                         "Cannot read the request templates from %1. The request list stays "
                         "empty.")
                         .arg(path);
            break;
        case LoadResult::NotRegularFile:
            parts << QCoreApplication::translate(
                         "morvane::CMorvaneAPIDemoDlg",
                         "%1 is not a regular file, so the request templates are not read from "
                         "it. The request list stays empty.")
                         .arg(path);
            break;
        case LoadResult::TooLarge:
            parts << QCoreApplication::translate(
                         "morvane::CMorvaneAPIDemoDlg",
                         "%1 is larger than 4 MB, so the request templates are not read from it. "
                         "The request list stays empty.")
                         .arg(path);
            break;
        case LoadResult::ReadError:
            parts << QCoreApplication::translate(
                         "morvane::CMorvaneAPIDemoDlg",
                         "Reading the request templates from %1 failed part-way. The request "
                         "list holds the templates read before the failure.")
                         .arg(path);
            break;
    }
    if (!load.cutLines.empty()) {
        parts << QString::fromStdString(DescribeCutLines(load.cutLines, path.toStdString()));
    }
    return parts.join(QStringLiteral("\n\n"));
}

}  // namespace morvane
