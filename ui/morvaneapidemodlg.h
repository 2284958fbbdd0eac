// The main window: every control, every handler, the records pane and the language.
#pragma once

#include <QComboBox>
#include <QIcon>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/reporter.h"
#include "server/event_log.h"
#include "templates/request_templates.h"
#include "ui/dialog_layer.h"
#include "ui/records_pane.h"

namespace morvane {

class ReportServer;
class TlsClient;
class TokenStore;
class UiBridge;
class WakeEvent;

class CMorvaneAPIDemoDlg : public DialogLayer {
    Q_OBJECT
  public:
    // The dialog reads request.txt and writes log.txt in the process's working directory.
    explicit CMorvaneAPIDemoDlg(QWidget* parent = nullptr);
    ~CMorvaneAPIDemoDlg() override;

    // Appends one entry to the records pane. Any thread may call it; a worker's call is
    // queued and returns at once.
    void AppendRecord(QString text);
    // UI thread; workers reach it through their reporter, which queues the call.
    void EnableControl(int id, bool enable);

    // What the window makes of the core's reports (UI thread; workers reach them through
    // their reporter). The server's state sets the two server buttons, and a failed start
    // is shown in the application's box; the end of an exchange enables Send again and
    // shows its message, if any, in the dialog's own box.
    void OnServerStatus(const ServerStatus& status);
    void OnExchangeStatus(const ExchangeStatus& status);

    // A reporter whose calls reach this window, each queued to the UI thread; the one the
    // window's own workers report through.
    Reporter MakeReporter();

    // Handlers, named after the notifications that reach them.
    void OnCbnSelchangeApiRequest();
    void OnBnClickedSendRequest();
    void OnBnClickedHttp();
    void OnBnClickedHttps();
    void OnBnClickedStartServer();
    void OnBnClickedStopServer();
    void OnBnClickedClearRecords();
    void OnCbnSelchangeLanguage();
    void OnBnClickedSaveRecords();
    void OnAbout();

    // Save Records without the file dialog: writes the pane to `path`, tells the user
    // in a message box when it cannot. Returns true when the file was written.
    bool SaveRecordsTo(const QString& path);

    RecordsPane* RecordsEdit() const { return m_recordsEdit; }
    bool ExchangeRunning() const { return m_exchangeThread.joinable() && !m_exchangeDone; }
    // Entries queued by workers and not yet in the pane.
    bool RecordsPending() const { return !m_recordQueue.Empty(); }

    // Stops the report server and any exchange and waits for their threads. Called
    // when the window closes; safe to call more than once.
    void ShutdownWorkers();

    // The item role under which each request-list item keeps its template's name as
    // stored (bytes, which need not be UTF-8).
    static constexpr int kTemplateNameRole = Qt::UserRole + 1;
    // The start-up message about loading request.txt from `path`: why it was not read
    // and which lines were cut, as one text; empty when there is nothing to tell.
    static QString TemplateLoadMessage(const TemplateLoad& load, const QString& path);

  public slots:
    void done(int result) override;

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void CreateControls();
    void OnInitDialog();
    void FillCombos();
    void FlushRecords();
    // An exchange thread has ended (its last call): join it.
    void OnExchangeThreadEnded(std::thread::id id);
    // Send is back: enabled, with the focus where the user expects it.
    void OnExchangeFinished();
    // The stored name of the selected request-list item; none when nothing is selected.
    std::optional<std::string> SelectedTemplateName() const;

    QIcon m_hIcon;
    unsigned m_listenPort = 0;
    QComboBox* m_requestCombo = nullptr;
    RecordsPane* m_recordsEdit = nullptr;
    QComboBox* m_languageCombo = nullptr;

    RecordQueue m_recordQueue;
    std::shared_ptr<UiBridge> m_bridge;
    RequestTemplates m_requestTemplates;
    EventLog m_log;  // log.txt; outlives the server that appends to it
    std::unique_ptr<ReportServer> m_server;

    // Shared by every exchange: the token the replies carry, and the TLS client with its
    // trust store and the sessions to resume. Made at the first Send.
    std::shared_ptr<TokenStore> m_tokens;
    std::shared_ptr<TlsClient> m_tls;
    // The current exchange: its thread and the event that aborts it.
    std::thread m_exchangeThread;
    std::unique_ptr<WakeEvent> m_exchangeAbort;
    bool m_exchangeDone = true;  // it has reported its end (or none was started)
    // Exchanges that reported their end but whose threads had not yet returned when the
    // next one started; each is joined once its thread says it has ended.
    struct EndingExchange {
        std::thread thread;
        std::unique_ptr<WakeEvent> abort;
    };
    std::vector<EndingExchange> m_endingExchanges;
    bool m_sendHadFocus = false;            // Send had the focus when the exchange began
    QPointer<QWidget> m_focusWhileSending;  // where the focus went when Send was disabled

    int m_shownTemplate = -1;  // the request-list item whose body was last put in the editor
};

}  // namespace morvane
