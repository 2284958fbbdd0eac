// The request templates in the window: request.txt read into the request list, the body
// of the chosen template put in the editor, and the bodies edited this session kept per
// template until Reset to Template. Works on the window's request list and body editor
// through their ids. UI thread.
#pragma once

#include <QString>
#include <Qt>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "templates/request_templates.h"

namespace morvane {

class DialogLayer;

class RequestEditor {
  public:
    // The item role under which each request-list item keeps its template's name as
    // stored (bytes, which need not be UTF-8).
    static constexpr int kTemplateNameRole = Qt::UserRole + 1;

    // `window` holds the request list and the body editor, and outlives this.
    explicit RequestEditor(DialogLayer& window);

    // Reads the templates from `path` and fills the request list with them, the first
    // selected (its body is shown at the next ShowSelected).
    TemplateLoad Load(const std::string& path);
    // The selected template's body goes into the editor; the body shown until now is kept
    // for this session when it was edited.
    void ShowSelected();
    // Puts the file's body of the template shown back in the editor.
    void ResetToTemplate();
    // The request-list item whose body is in the editor (-1: none yet).
    int ShownIndex() const { return m_shown; }
    // The name the request list shows, which is the one sent: the stored name of the
    // chosen item while its text is shown, else of the first item whose text was typed,
    // else the typed text itself (UTF-8), which need not be a template; none when the
    // list's field is empty.
    std::optional<std::string> SelectedName() const;
    // The templates as last read.
    const RequestTemplates& Templates() const { return m_templates; }

    // Reads `path` again into the request list, keeping what the user has done: the
    // chosen template (found again by its name), a typed name, the body in the editor,
    // and the bodies edited this session for the templates still there. The editor takes
    // the file's new body only when its body was the file's old one.
    TemplateLoad Reload(const std::string& path);
    // Chooses the first template stored as `name` without touching the editor: its body is
    // the editor's from now on (after Save as Template). False when there is none.
    bool ChooseSaved(const std::string& name);

    // The start-up message about loading request.txt from `path`: why it was not read
    // and which lines were cut, as one text; empty when there is nothing to tell.
    static QString LoadMessage(const TemplateLoad& load, const QString& path);

  private:
    // An item by its stored name and which of the items of that name it is (0: first).
    struct ItemKey {
        std::string name;
        int occurrence = 0;
    };
    ItemKey KeyOf(int index) const;
    // The item with that key; -1 when there is none.
    int IndexOf(const ItemKey& key) const;
    // Fills the request list from m_templates.
    void FillList();
    // The stored name of item `index`; none when there is no such item.
    std::optional<std::string> NameOf(int index) const;
    // The file's body of item `index`; empty when it has none.
    QString TemplateBody(int index) const;

    DialogLayer& m_window;
    RequestTemplates m_templates;
    int m_shown = -1;
    std::map<int, QString> m_edited;  // bodies edited this session, by item
};

}  // namespace morvane
