#include "ui/morvaneapidemodlg.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <system_error>

#include "api/exchange.h"
#include "core/defaults.h"
#include "core/port_field.h"
#include "core/wake_event.h"
#include "server/report_server.h"
#include "ui/about_dlg.h"
#include "ui/control_ids.h"
#include "ui/language.h"
#include "ui/ui_bridge.h"

namespace morvane {

namespace {

using Kind = DialogLayer::Kind;

// The controls of the main window in tab order, positions and sizes in dialog units.
const DialogLayer::ControlLayout kControls[] = {
    {IDC_LISTEN_PORT_LABEL, Kind::Label, "监听端口:", {24, 20, 31, 8}},
    {IDC_LISTEN_PORT, Kind::LineEdit, "", {61, 18, 55, 14}},
    {IDC_START_SERVER, Kind::PushButton, "打开服务器", {129, 18, 50, 14}},
    {IDC_STOP_SERVER, Kind::PushButton, "关闭服务器", {192, 18, 50, 14}},
    {IDC_CLEAR_RECORDS, Kind::PushButton, "清除记录", {254, 19, 50, 14}},
    {IDC_RECORDS, Kind::MultiLineEdit, "", {22, 41, 335, 211}},
    {IDC_REQUEST_BODY, Kind::MultiLineEdit, "", {24, 261, 214, 95}},
    {IDC_API_REQUEST_LABEL, Kind::Label, "API Request:", {243, 300, 42, 8}},
    {IDC_HTTP, Kind::RadioButton, "HTTP", {26, 365, 34, 10}},
    {IDC_HTTPS, Kind::RadioButton, "HTTPS", {26, 381, 38, 10}},
    {IDC_DEST_ADDRESS_LABEL, Kind::Label, "目标地址:", {66, 375, 31, 8}},
    {IDC_DEST_ADDRESS, Kind::LineEdit, "", {99, 374, 90, 14}},
    {IDC_DEST_PORT_LABEL, Kind::Label, "端口:", {201, 376, 17, 8}},
    {IDC_DEST_PORT, Kind::LineEdit, "", {224, 374, 40, 14}},
    {IDC_SEND_REQUEST, Kind::PushButton, "发送请求", {295, 374, 50, 14}},
    {IDC_VERSION_LABEL, Kind::Label, "Version :", {255, 269, 28, 8}},
    {IDC_API_REQUEST, Kind::ComboBox, nullptr, {286, 297, 87, 30}},
    {IDC_VERSION, Kind::LineEdit, "", {286, 266, 40, 14}},
    {IDC_SAVE_RECORDS, Kind::PushButton, "保存记录", {314, 18, 50, 14}},
    {IDC_LANGUAGE_LABEL, Kind::Label, "语言", {252, 336, 31, 8}},
    {IDC_LANGUAGE, Kind::ComboBox, nullptr, {286, 333, 48, 30}, true},
};

// Entries inserted at a time; a burst goes in batch after batch within the budget.
constexpr std::size_t kRecordsPerBatch = 256;
constexpr auto kFlushBudget = std::chrono::milliseconds(20);

}  // namespace

// ---------------------------------------------------------------------------
// Construction and start-up

CMorvaneAPIDemoDlg::CMorvaneAPIDemoDlg(QWidget* parent)
    : DialogLayer(parent), m_bridge(std::make_shared<UiBridge>(this)) {
    EnsureUiResources();
    m_hIcon.addFile(QStringLiteral(":/icons/morvaneapidemo.png"));
    setWindowTitle(QStringLiteral("MorvaneAPIDemo"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    m_hIcon.addFile(QStringLiteral(":/icons/morvaneapidemo-16.png"));
    m_hIcon.addFile(QStringLiteral(":/icons/morvaneapidemo-32.png"));
    CreateControls();
    m_server = std::make_unique<ReportServer>(m_bridge->MakeReporter(), m_log);
    OnInitDialog();
}

CMorvaneAPIDemoDlg::~CMorvaneAPIDemoDlg() {
    ShutdownWorkers();
    m_bridge->Detach();
}

void CMorvaneAPIDemoDlg::CreateControls() {
    for (const auto& control : kControls) {
        if (control.id == IDC_RECORDS) {
            // The records pane is a widget of its own kind.
            m_recordsEdit = new RecordsPane(this);
            AdoptControl(control.id, m_recordsEdit, control.rect);
            continue;
        }
        CreateControl(control);
    }
    SetClientSizeDu(381, 409);

    m_requestCombo = Combo(IDC_API_REQUEST);
    m_languageCombo = Combo(IDC_LANGUAGE);
    if (auto* body = qobject_cast<QPlainTextEdit*>(GetDlgItem(IDC_REQUEST_BODY))) {
        body->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }

    auto clicked = [this](int id, void (CMorvaneAPIDemoDlg::*handler)()) {
        auto* button = qobject_cast<QAbstractButton*>(GetDlgItem(id));
        connect(button, &QAbstractButton::clicked, this, handler);
    };
    // Only a real choice in a list counts as a selection change, never typed text; and
    // choosing the template that is already shown keeps the body as it was edited.
    connect(m_requestCombo, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (index != m_shownTemplate)
            OnCbnSelchangeApiRequest();
    });
    clicked(IDC_SEND_REQUEST, &CMorvaneAPIDemoDlg::OnBnClickedSendRequest);
    clicked(IDC_HTTP, &CMorvaneAPIDemoDlg::OnBnClickedHttp);
    clicked(IDC_HTTPS, &CMorvaneAPIDemoDlg::OnBnClickedHttps);
    clicked(IDC_START_SERVER, &CMorvaneAPIDemoDlg::OnBnClickedStartServer);
    clicked(IDC_STOP_SERVER, &CMorvaneAPIDemoDlg::OnBnClickedStopServer);
    clicked(IDC_CLEAR_RECORDS, &CMorvaneAPIDemoDlg::OnBnClickedClearRecords);
    connect(m_languageCombo, qOverload<int>(&QComboBox::activated), this,
            &CMorvaneAPIDemoDlg::OnCbnSelchangeLanguage);
    clicked(IDC_SAVE_RECORDS, &CMorvaneAPIDemoDlg::OnBnClickedSaveRecords);

    // Enter in a list's edit field neither selects an item nor closes the window.
    for (QComboBox* combo : {m_requestCombo, m_languageCombo}) {
        combo->lineEdit()->installEventFilter(this);
        // Leaving the edit field must not pick the item whose name was typed, and the
        // field offers no completion of its own.
        QObject::disconnect(combo->lineEdit(), &QLineEdit::editingFinished, combo, nullptr);
        combo->setCompleter(nullptr);
    }
}

void CMorvaneAPIDemoDlg::OnInitDialog() {
    setWindowIcon(m_hIcon);

    const TemplateLoad load = m_requestTemplates.Load("request.txt");
    const QString message = TemplateLoadMessage(
        load,
        QDir::toNativeSeparators(QDir::current().absoluteFilePath(QStringLiteral("request.txt"))));
    if (!message.isEmpty()) {
        // Shown once the window is up; start-up itself carries on with what was read.
        QTimer::singleShot(0, this, [this, message] { MessageBox(message); });
    }
    FillCombos();

    SetDlgItemText(IDC_LISTEN_PORT, QString::number(kDefaultListenPort));
    SetDlgItemText(IDC_DEST_ADDRESS, QString::fromLatin1(kDefaultApiHost));
    SetDlgItemText(IDC_DEST_PORT, QString::number(kDefaultApiPort));
    SetDlgItemText(IDC_VERSION, QString::fromLatin1(kDefaultApiVersion));
    SetFocusTo(IDC_DEST_ADDRESS);
    SetCheck(IDC_HTTP, 0);
    SetCheck(IDC_HTTPS, 1);
}

QString CMorvaneAPIDemoDlg::TemplateLoadMessage(const TemplateLoad& load, const QString& path) {
    QStringList parts;
    switch (load.result) {
        case LoadResult::Loaded:
            break;
        case LoadResult::CannotOpen:
            parts << QStringLiteral(
                         "Cannot read the request templates from %1. The request list stays "
                         "empty.")
                         .arg(path);
            break;
        case LoadResult::NotRegularFile:
            parts << QStringLiteral(
                         "%1 is not a regular file, so the request templates are not read from "
                         "it. The request list stays empty.")
                         .arg(path);
            break;
        case LoadResult::TooLarge:
            parts << QStringLiteral(
                         "%1 is larger than 4 MB, so the request templates are not read from it. "
                         "The request list stays empty.")
                         .arg(path);
            break;
        case LoadResult::ReadError:
            parts << QStringLiteral(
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

void CMorvaneAPIDemoDlg::FillCombos() {
    for (const RequestTemplate& t : m_requestTemplates.List()) {
        // The list shows the name as UTF-8 text; the item keeps the name's own bytes,
        // which are what the template is found by and what is sent.
        const int index = AddString(IDC_API_REQUEST, QString::fromStdString(t.name));
        m_requestCombo->setItemData(index, QByteArray::fromStdString(t.name), kTemplateNameRole);
    }
    SetCurSel(IDC_API_REQUEST, 0);

    AddString(IDC_LANGUAGE, QString::fromUtf8(kLanguageChinese));
    AddString(IDC_LANGUAGE, QString::fromUtf8(kLanguageEnglish));
    SetCurSel(IDC_LANGUAGE, 1);
    OnCbnSelchangeLanguage();
    OnCbnSelchangeApiRequest();
}

// ---------------------------------------------------------------------------
// Window handlers

void CMorvaneAPIDemoDlg::OnAbout() {
    CAboutDlg about(this);
    about.setWindowIcon(m_hIcon);
    about.exec();
}

void CMorvaneAPIDemoDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* about = menu.addAction(QStringLiteral("关于 MorvaneAPIDemo(&A)..."));
    if (menu.exec(event->globalPos()) == about)
        OnAbout();
}

void CMorvaneAPIDemoDlg::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
        OnAbout();
        return;
    }
    // Enter presses the push button that has the focus, and nothing else: there is no
    // default button, so it never closes the window. Esc still does.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier) {
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            if (button->isEnabled())
                button->click();
            return;
        }
    }
    DialogLayer::keyPressEvent(event);
}

bool CMorvaneAPIDemoDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            return true;
    }
    return DialogLayer::eventFilter(watched, event);
}

void CMorvaneAPIDemoDlg::closeEvent(QCloseEvent* event) {
    ShutdownWorkers();
    DialogLayer::closeEvent(event);
}

void CMorvaneAPIDemoDlg::done(int result) {
    ShutdownWorkers();
    DialogLayer::done(result);
}

void CMorvaneAPIDemoDlg::OnBnClickedHttp() {
    if (GetCheck(IDC_HTTP))
        SetCheck(IDC_HTTPS, 0);
}

void CMorvaneAPIDemoDlg::OnBnClickedHttps() {
    if (GetCheck(IDC_HTTPS))
        SetCheck(IDC_HTTP, 0);
}

void CMorvaneAPIDemoDlg::EnableControl(int id, bool enable) {
    EnableWindow(id, enable);
}

Reporter CMorvaneAPIDemoDlg::MakeReporter() {
    return m_bridge->MakeReporter();
}

// ---------------------------------------------------------------------------
// Language

void CMorvaneAPIDemoDlg::OnCbnSelchangeLanguage() {
    const std::optional<QString> text = GetLBText(IDC_LANGUAGE, GetCurSel(IDC_LANGUAGE));
    if (!text)
        return;
    bool chinese;
    if (*text == QString::fromUtf8(kLanguageChinese)) {
        chinese = true;
    } else if (*text == QString::fromUtf8(kLanguageEnglish)) {
        chinese = false;
    } else {
        return;
    }
    for (const LabelText& label : kLabelTable) {
        SetDlgItemText(label.id, QString::fromUtf8(chinese ? label.chinese : label.english));
    }
}

// ---------------------------------------------------------------------------
// Request templates

std::optional<std::string> CMorvaneAPIDemoDlg::SelectedTemplateName() const {
    const int index = GetCurSel(IDC_API_REQUEST);
    if (index < 0 || index >= m_requestCombo->count())
        return std::nullopt;
    const QVariant bytes = m_requestCombo->itemData(index, kTemplateNameRole);
    if (bytes.isValid())
        return bytes.toByteArray().toStdString();
    return m_requestCombo->itemText(index).toStdString();
}

void CMorvaneAPIDemoDlg::OnCbnSelchangeApiRequest() {
    m_shownTemplate = GetCurSel(IDC_API_REQUEST);
    const std::optional<std::string> name = SelectedTemplateName();
    const RequestTemplate* match = name ? m_requestTemplates.Find(*name) : nullptr;
    SetDlgItemText(IDC_REQUEST_BODY, match ? QString::fromStdString(match->body) : QString());
}

// ---------------------------------------------------------------------------
// Records pane

void CMorvaneAPIDemoDlg::AppendRecord(QString text) {
    const bool schedule = m_recordQueue.Push(std::move(text));
    if (schedule && QThread::currentThread() == thread()) {
        // Nothing else is waiting: the entry goes in now. Otherwise it waits behind the
        // entries workers queued before it, and goes in with them, a batch per turn.
        m_recordsEdit->AppendEntries(m_recordQueue.Take(kRecordsPerBatch));
        if (m_recordQueue.Empty())
            return;
    }
    if (schedule) {
        QMetaObject::invokeMethod(this, &CMorvaneAPIDemoDlg::FlushRecords, Qt::QueuedConnection);
    }
}

void CMorvaneAPIDemoDlg::FlushRecords() {
    const auto start = std::chrono::steady_clock::now();
    std::deque<QString> batch;
    do {
        batch = m_recordQueue.Take(kRecordsPerBatch);
        m_recordsEdit->AppendEntries(batch);
    } while (!batch.empty() && !m_recordQueue.Empty() &&
             std::chrono::steady_clock::now() - start < kFlushBudget);
    // What is left goes in on a later turn, after the events that queued up meanwhile.
    if (!m_recordQueue.Empty()) {
        QMetaObject::invokeMethod(this, &CMorvaneAPIDemoDlg::FlushRecords, Qt::QueuedConnection);
    }
}

void CMorvaneAPIDemoDlg::OnBnClickedClearRecords() {
    SetDlgItemText(IDC_RECORDS, QString());
    m_log.Delete();
}

bool CMorvaneAPIDemoDlg::SaveRecordsTo(const QString& path) {
    QString error;
    if (!WriteWholeFile(path, RecordsFileBytes(m_recordsEdit->LogicalText()), &error)) {
        MessageBox(QStringLiteral("Cannot save the records to %1: %2")
                       .arg(QDir::toNativeSeparators(path), error));
        return false;
    }
    return true;
}

void CMorvaneAPIDemoDlg::OnBnClickedSaveRecords() {
    const QString path =
        AskSaveFileName(QStringLiteral("文本文件(*.txt);;所有文件(*.*)"), QStringLiteral("txt"));
    if (path.isEmpty())
        return;
    SaveRecordsTo(path);
}

// ---------------------------------------------------------------------------
// Report server

void CMorvaneAPIDemoDlg::OnBnClickedStartServer() {
    const PortField port{GetDlgItemInt(IDC_LISTEN_PORT)};
    m_listenPort = static_cast<unsigned>(port.value);
    if (!port.IsListenPort()) {
        MessageBox(QStringLiteral("Please enter an appropriate port."));
        SetDlgItemText(IDC_LISTEN_PORT, QString());
        SetFocusTo(IDC_LISTEN_PORT);
        return;
    }
    m_server->Start(static_cast<std::uint16_t>(port.value));
}

void CMorvaneAPIDemoDlg::OnBnClickedStopServer() {
    m_server->Stop();
}

void CMorvaneAPIDemoDlg::OnServerStatus(const ServerStatus& status) {
    switch (status.state) {
        case ServerState::Starting:
            break;  // the buttons change once the outcome is known
        case ServerState::Listening:
            m_listenPort = status.port;
            EnableControl(IDC_STOP_SERVER, true);
            EnableControl(IDC_START_SERVER, false);
            break;
        case ServerState::Stopped:
            EnableControl(IDC_START_SERVER, true);
            EnableControl(IDC_STOP_SERVER, false);
            break;
        case ServerState::Failed:
            // The buttons stay as they were before Start: a failed start changed nothing.
            AfxMessageBox(QString::fromStdString(status.reason));
            break;
    }
}

// ---------------------------------------------------------------------------
// API exchange

void CMorvaneAPIDemoDlg::OnBnClickedSendRequest() {
    if (ExchangeRunning())
        return;
    if (m_exchangeThread.joinable()) {
        // The last exchange has reported its end but its thread is still returning: it
        // is joined once it says it has ended, never waited for here.
        m_endingExchanges.push_back({std::move(m_exchangeThread), std::move(m_exchangeAbort)});
    }

    ExchangeInput input;
    input.https = GetCheck(IDC_HTTPS) != 0;
    input.port = GetDlgItemInt(IDC_DEST_PORT);
    input.host = GetDlgItemText(IDC_DEST_ADDRESS).toStdString();
    input.body = GetDlgItemText(IDC_REQUEST_BODY).toStdString();
    input.version = GetDlgItemText(IDC_VERSION).toStdString();
    input.requestName = SelectedTemplateName();

    try {
        m_exchangeAbort = std::make_unique<WakeEvent>();
    } catch (const std::system_error&) {
        MessageBox(QStringLiteral("Failed to create socket."));
        return;
    }
    m_exchangeDone = false;
    QWidget* send = GetDlgItem(IDC_SEND_REQUEST);
    m_sendHadFocus = focusWidget() == send;
    EnableWindow(IDC_SEND_REQUEST, false);
    // Where Qt moved the focus away from the disabled button.
    m_focusWhileSending = focusWidget();
    std::shared_ptr<UiBridge> bridge = m_bridge;
    const WakeEvent* abort = m_exchangeAbort.get();
    // One token store and one TLS client (trust store, sessions) for every exchange of
    // the window; each exchange thread holds them for as long as it runs.
    if (!m_tokens)
        m_tokens = std::make_shared<TokenStore>();
    if (!m_tls)
        m_tls = std::make_shared<TlsClient>();
    m_exchangeThread =
        std::thread([bridge, abort, tokens = m_tokens, tls = m_tls, input = std::move(input)] {
            RunExchange(input, bridge->MakeReporter(), *tokens, *tls, abort);
            bridge->Post([id = std::this_thread::get_id()](CMorvaneAPIDemoDlg& dlg) {
                dlg.OnExchangeThreadEnded(id);
            });
        });
}

void CMorvaneAPIDemoDlg::OnExchangeStatus(const ExchangeStatus& status) {
    if (status.state != ExchangeState::Finished)
        return;  // Send was disabled at the click already
    if (!status.message.empty())
        MessageBox(QString::fromStdString(status.message));
    OnExchangeFinished();
}

void CMorvaneAPIDemoDlg::OnExchangeFinished() {
    m_exchangeDone = true;
    EnableWindow(IDC_SEND_REQUEST, true);
    // Disabling Send pushed the focus on to the next control. It comes back to Send
    // unless the user has put it somewhere else meanwhile; and it goes to Send too when
    // it is left nowhere it can be used.
    QWidget* focus = focusWidget();
    const bool unusable = !focus || !focus->isEnabled() || !focus->isVisible();
    if ((m_sendHadFocus && focus == m_focusWhileSending) || unusable)
        SetFocusTo(IDC_SEND_REQUEST);
    m_sendHadFocus = false;
    m_focusWhileSending = nullptr;
}

void CMorvaneAPIDemoDlg::OnExchangeThreadEnded(std::thread::id id) {
    if (m_exchangeThread.joinable() && m_exchangeThread.get_id() == id) {
        // An exchange that ended without saying so must not leave Send disabled.
        if (!m_exchangeDone)
            OnExchangeFinished();
        m_exchangeThread.join();
        m_exchangeAbort.reset();
        return;
    }
    for (auto it = m_endingExchanges.begin(); it != m_endingExchanges.end(); ++it) {
        if (it->thread.get_id() == id) {
            it->thread.join();
            m_endingExchanges.erase(it);
            return;
        }
    }
}

void CMorvaneAPIDemoDlg::ShutdownWorkers() {
    if (m_exchangeAbort)
        m_exchangeAbort->Signal();
    for (EndingExchange& ending : m_endingExchanges) {
        if (ending.abort)
            ending.abort->Signal();
    }
    if (m_exchangeThread.joinable())
        m_exchangeThread.join();
    m_exchangeAbort.reset();
    m_exchangeDone = true;
    for (EndingExchange& ending : m_endingExchanges)
        ending.thread.join();
    m_endingExchanges.clear();
    if (m_server)
        m_server->Shutdown();
}

}  // namespace morvane
