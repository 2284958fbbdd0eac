#include "ui/morvaneapidemodlg.h"

#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QLayout>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QStyle>
#include <QShortcut>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>
#include <climits>

#include "api/exchange.h"
#include "api/request_message.h"
#include "core/defaults.h"
#include "core/port_field.h"
#include "core/wake_event.h"
#include "profiles/profile_store.h"
#include "profiles/secret_store.h"
#include "profiles/variable_resolver.h"
#include "server/report_server.h"
#include "templates/variables.h"
#include "ui/about_dlg.h"
#include "ui/certificate_dialog.h"
#include "ui/certificate_pinning.h"
#include "ui/control_ids.h"
#include "ui/inspector.h"
#include "ui/language.h"
#include "ui/profile_bar.h"
#include "ui/records_files.h"
#include "ui/request_editor.h"
#include "ui/secret_prompt.h"
#include "ui/server_settings_dialog.h"
#include "ui/ui_bridge.h"
#include "ui/window_settings.h"
#include "ui/window_status_line.h"

namespace morvane {

namespace {

// Where the window keeps what it remembers: the program's settings file in the desktop's
// usual place, shared with the profiles and the headless commands.
std::unique_ptr<QSettings> OpenSettings() {
    return OpenProgramSettings();
}

// The opening size, as the window's template has it, in dialog units.
constexpr int kOpeningWidthDu = 381;
constexpr int kOpeningHeightDu = 409;

}  // namespace

// ---------------------------------------------------------------------------
// Construction and start-up

CMorvaneAPIDemoDlg::CMorvaneAPIDemoDlg(QWidget* parent, std::unique_ptr<SecretStore> secrets)
    : DialogLayer(parent), m_secrets(std::move(secrets)) {
    EnsureUiResources();
    if (!m_secrets)
        m_secrets = std::make_unique<MemorySecretStore>();
    m_programSettings = OpenSettings();
    m_profileStore = std::make_unique<ProfileStore>(*m_programSettings);
    m_resolver = std::make_unique<VariableResolver>(
        *m_secrets, [this](const QString& name, const QString& why) -> std::optional<QString> {
            // A window that has begun closing asks nothing more: the send is cancelled.
            if (m_phase != Phase::Open)
                return std::nullopt;
            return AskForSecret(this, name, why);
        });
    m_hIcon.addFile(QStringLiteral(":/icons/morvaneapidemo.png"));
    m_hIcon.addFile(QStringLiteral(":/icons/morvaneapidemo-16.png"));
    m_hIcon.addFile(QStringLiteral(":/icons/morvaneapidemo-32.png"));
    setWindowTitle(QStringLiteral("MorvaneAPIDemo"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint |
                   Qt::CustomizeWindowHint);
    // The language chosen last is in place before any control is made, so that controls
    // which set their texts once are in it too.
    if (!EnglishRemembered(*m_programSettings))
        m_translation.UseChinese();
    m_ui = BuildMainControls(*this, *m_profileStore, *m_secrets);
    m_request = std::make_unique<RequestEditor>(*this);
    m_recordsFiles = std::make_unique<RecordsFiles>(*m_ui.records, m_log, *this);
    m_status = std::make_unique<WindowStatusLine>(m_ui.serverStatus,
                                                  [this] { return m_server->Counts(); });
    ConnectControls();
    m_bridge = std::make_unique<UiBridge>(
        [records = m_ui.records](QString text) { records->Post(std::move(text)); });
    connect(m_bridge.get(), &UiBridge::serverStatusChanged, this,
            &CMorvaneAPIDemoDlg::OnServerStatus, Qt::QueuedConnection);
    connect(m_bridge.get(), &UiBridge::exchangeStatusChanged, this,
            &CMorvaneAPIDemoDlg::OnExchangeStatusOf, Qt::QueuedConnection);
    connect(m_bridge.get(), &UiBridge::exchangeItemReady, this, &CMorvaneAPIDemoDlg::OnExchangeItem,
            Qt::QueuedConnection);
    // Profile writes happen in the profile chooser and its manager as well.
    m_profileStore->SetWriteProblemHandler([this] {
        m_status->SaySettingsProblem(m_programSettings->status(), m_programSettings->fileName());
    });
    connect(m_bridge.get(), &UiBridge::reportItemReady, m_ui.history, &InspectorPanel::AddReport,
            Qt::QueuedConnection);
    // Items the History's database could not record: said once, as the line's notice.
    connect(m_ui.history, &InspectorPanel::NotRecordedChanged, this,
            [this, said = false](qulonglong count) mutable {
                if (said || count == 0)
                    return;
                said = true;
                m_status->SetNotice(
                    tr("%n item(s) could not be recorded in the History database.", nullptr,
                       static_cast<int>(std::min<qulonglong>(count, INT_MAX))));
            });
    m_server = std::make_unique<ReportServer>(m_bridge->MakeReporter(), m_log);
    // An exchange whose thread returns without having said it ended must not leave Send
    // disabled.
    m_exchanges =
        std::make_unique<ExchangeRunner>(m_bridge->MakePoster(), [this] { OnExchangeFinished(); });
    CreateShortcuts();
    OnInitDialog();
}

CMorvaneAPIDemoDlg::~CMorvaneAPIDemoDlg() {
    m_phase = Phase::Closing;
    if (!m_settingsSaved)
        SaveSettings();
    ShutdownWorkers();
    // Nothing a worker still holds reaches the window from here on.
    m_bridge.reset();
    // The profile chooser uses the profile and secret stores, which go before the child
    // widgets would.
    delete m_ui.profiles;
    m_ui.profiles = nullptr;
    m_server.reset();
    m_translation.UseEnglish();
}

void CMorvaneAPIDemoDlg::ConnectControls() {
    const MainControls& ui = m_ui;
    auto clicked = [this](QAbstractButton* b, void (CMorvaneAPIDemoDlg::*handler)()) {
        connect(b, &QAbstractButton::clicked, this, handler);
    };
    // Only a real choice in a list counts as a selection change, never typed text; and
    // choosing the template that is already shown keeps the body as it was edited.
    connect(ui.apiRequest, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        if (index != m_request->ShownIndex())
            OnCbnSelchangeApiRequest();
    });
    clicked(ui.sendRequest, &CMorvaneAPIDemoDlg::OnBnClickedSendRequest);
    clicked(ui.cancelExchange, &CMorvaneAPIDemoDlg::OnBnClickedCancelExchange);
    clicked(ui.http, &CMorvaneAPIDemoDlg::OnBnClickedHttp);
    clicked(ui.https, &CMorvaneAPIDemoDlg::OnBnClickedHttps);
    clicked(ui.startServer, &CMorvaneAPIDemoDlg::OnBnClickedStartServer);
    clicked(ui.stopServer, &CMorvaneAPIDemoDlg::OnBnClickedStopServer);
    clicked(ui.clearRecords, &CMorvaneAPIDemoDlg::OnBnClickedClearRecords);
    clicked(ui.copyServerUrl, &CMorvaneAPIDemoDlg::OnBnClickedCopyServerUrl);
    clicked(ui.resetTemplate, &CMorvaneAPIDemoDlg::OnBnClickedResetTemplate);
    clicked(ui.saveTemplate, &CMorvaneAPIDemoDlg::OnBnClickedSaveTemplate);
    clicked(ui.serverSettings, &CMorvaneAPIDemoDlg::OnBnClickedServerSettings);
    connect(ui.profiles, &ProfileBar::profileChosen, this, &CMorvaneAPIDemoDlg::OnProfileChosen);
    connect(ui.language, qOverload<int>(&QComboBox::activated), this,
            &CMorvaneAPIDemoDlg::OnCbnSelchangeLanguage);
    clicked(ui.saveRecords, &CMorvaneAPIDemoDlg::OnBnClickedSaveRecords);

    // Enter in a list's edit field neither selects an item nor closes the window.
    for (QComboBox* c : {ui.apiRequest, ui.language})
        c->lineEdit()->installEventFilter(this);
}

void CMorvaneAPIDemoDlg::CreateShortcuts() {
    auto shortcut = [this](const QKeySequence& keys, auto handler) {
        auto* s = new QShortcut(keys, this);
        s->setContext(Qt::WindowShortcut);
        connect(s, &QShortcut::activated, this, handler);
    };
    // Ctrl+Enter sends from anywhere in the window, the body included.
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), [this] {
        if (IsWindowEnabled(IDC_SEND_REQUEST))
            OnBnClickedSendRequest();
    });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), [this] {
        if (IsWindowEnabled(IDC_SEND_REQUEST))
            OnBnClickedSendRequest();
    });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_S), [this] { OnBnClickedSaveRecords(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_F), [this] { m_ui.records->ShowFind(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_L), [this] { OnBnClickedClearRecords(); });
    shortcut(QKeySequence(Qt::Key_F1), [this] { OnAbout(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { close(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R),
             [this] { ShowRequestArea(m_ui, !RequestAreaShown(m_ui)); });
}

void CMorvaneAPIDemoDlg::OnInitDialog() {
    setWindowIcon(m_hIcon);

    const TemplateLoad load = m_request->Load("request.txt");
    WatchTemplates();
    FillCombos();  // the language too, so the message below is in it
    const QString message = RequestEditor::LoadMessage(
        load,
        QDir::toNativeSeparators(QDir::current().absoluteFilePath(QStringLiteral("request.txt"))));
    if (!message.isEmpty()) {
        // Shown once the window is up, in the language chosen; start-up itself carries on
        // with what was read.
        QTimer::singleShot(0, this, [this, message] { MessageBox(message); });
    }

    // Nothing to stop before the server first listens.
    EnableWindow(IDC_START_SERVER, true);
    EnableWindow(IDC_STOP_SERVER, false);
    SetDlgItemText(IDC_LISTEN_PORT, QString::number(kDefaultListenPort));
    SetDlgItemText(IDC_DEST_ADDRESS, QString::fromLatin1(kDefaultApiHost));
    SetDlgItemText(IDC_DEST_PORT, QString::number(kDefaultApiPort));
    SetDlgItemText(IDC_VERSION, QString::fromLatin1(kDefaultApiVersion));
    SetCheck(IDC_HTTP, 0);
    SetCheck(IDC_HTTPS, 1);
    SetClientSizeDu(kOpeningWidthDu, kOpeningHeightDu);
    LoadSettings();
    // What is changed in this session would be lost at the end: said now, while it can be.
    if (m_programSettings->status() != QSettings::NoError)
        m_status->SaySettingsProblem(m_programSettings->status(), m_programSettings->fileName());
    else if (!m_programSettings->isWritable())
        m_status->SaySettingsProblem(QSettings::AccessError, m_programSettings->fileName());
    // The server's remembered settings, its secret from the keyring when it answers.
    LoadServerSettings(*m_programSettings, *m_secrets, this,
                       [this](const ServerSettings& server, const QString& problem) {
                           m_serverSettings = server;
                           // Said on the status line, not in a box at every start on a
                           // desktop without a keyring.
                           if (IsNoKeyringProblem(problem))
                               m_status->SayNoKeyring();
                           else if (!problem.isEmpty())
                               m_status->SetNotice(problem);
                       });
    // The fields as they start belong to the profile chosen last.
    m_appliedProfile = m_ui.profiles->CurrentProfile();
    SetFocusTo(IDC_DEST_ADDRESS);
}

void CMorvaneAPIDemoDlg::FillCombos() {
    AddString(IDC_LANGUAGE, QString::fromUtf8(kLanguageChinese));
    AddString(IDC_LANGUAGE, QString::fromUtf8(kLanguageEnglish));
    // Chinese unless English was chosen last time.
    const int english = m_ui.language->findText(QString::fromUtf8(kLanguageEnglish));
    SetCurSel(IDC_LANGUAGE, EnglishRemembered(*OpenSettings()) ? english : 1);
    OnCbnSelchangeLanguage();
    OnCbnSelchangeApiRequest();
}

// ---------------------------------------------------------------------------
// Settings

void CMorvaneAPIDemoDlg::LoadSettings() {
    const WindowSettings saved = ReadWindowSettings(*OpenSettings());
    const auto text = [&](const std::optional<QString>& value, int id) {
        if (value)
            SetDlgItemText(id, *value);
    };
    text(saved.host, IDC_DEST_ADDRESS);
    text(saved.port, IDC_DEST_PORT);
    text(saved.version, IDC_VERSION);
    text(saved.listenPort, IDC_LISTEN_PORT);
    if (saved.https) {
        SetCheck(IDC_HTTPS, *saved.https ? 1 : 0);
        SetCheck(IDC_HTTP, *saved.https ? 0 : 1);
    }
    m_recordsFiles->SetSaveFolder(saved.saveFolder);
    if (!saved.requestSplitter.isEmpty())
        RestoreWhenShown(m_ui.requestSplitter, saved.requestSplitter);
    if (!saved.historySplitter.isEmpty())
        RestoreWhenShown(m_ui.history->TableSplitter(), saved.historySplitter);
    if (!saved.chartSplitter.isEmpty())
        RestoreWhenShown(m_ui.history->ChartSplitter(), saved.chartSplitter);
    if (saved.requestAreaHidden)
        ShowRequestArea(m_ui, !*saved.requestAreaHidden);
    if (!saved.geometry.isEmpty())
        restoreGeometry(saved.geometry);
    PlaceOnScreen(!saved.geometry.isEmpty());
}

void CMorvaneAPIDemoDlg::PlaceOnScreen(bool remembered) {
    QScreen* screen = remembered ? QGuiApplication::screenAt(geometry().center()) : nullptr;
    if (screen == nullptr)
        screen = this->screen();
    if (screen == nullptr)
        return;
    // What the frame adds: known once the window is shown; until then about what a
    // desktop's title bar and borders take.
    QMargins frame(frameGeometry().left() - geometry().left(),
                   geometry().top() - frameGeometry().top(),
                   frameGeometry().right() - geometry().right(),
                   frameGeometry().bottom() - geometry().bottom());
    if (frame.isNull()) {
        const int border = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
        frame = QMargins(border, style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this),
                         border, border);
    }
    QRect wanted = geometry();
    if (!remembered && layout() != nullptr) {
        // The opening size is the records' page; the History's page needs more width, given
        // when the screen has it (else the page scrolls). The pages span the window but for
        // its margins.
        const QMargins margins = layout()->contentsMargins();
        const int missing = m_ui.history->minimumSizeHint().width() -
                            (wanted.width() - margins.left() - margins.right());
        if (missing > 0)
            wanted.setWidth(wanted.width() + missing);
    }
    const QRect fitted = FitOntoScreen(wanted, frame, screen->availableGeometry());
    // A window opened without a place of its own is placed by the desktop; only its size
    // is fitted.
    if (remembered)
        setGeometry(fitted);
    else
        resize(fitted.size());
}

void CMorvaneAPIDemoDlg::SaveSettings() {
    WindowSettings values;
    values.language = GetLBText(IDC_LANGUAGE, GetCurSel(IDC_LANGUAGE));
    values.https = GetCheck(IDC_HTTPS) != 0;
    values.host = GetDlgItemText(IDC_DEST_ADDRESS);
    values.port = GetDlgItemText(IDC_DEST_PORT);
    values.version = GetDlgItemText(IDC_VERSION);
    values.listenPort = GetDlgItemText(IDC_LISTEN_PORT);
    values.geometry = saveGeometry();
    values.saveFolder = m_recordsFiles->SaveFolder();
    // A hidden request area leaves the sizes remembered from when it was shown.
    if (RequestAreaShown(m_ui))
        values.requestSplitter = m_ui.requestSplitter->saveState();
    values.requestAreaHidden = !RequestAreaShown(m_ui);
    values.historySplitter = m_ui.history->TableSplitter()->saveState();
    values.chartSplitter = m_ui.history->ChartSplitter()->saveState();
    const std::unique_ptr<QSettings> settings = OpenSettings();
    WriteWindowSettings(*settings, values);
    settings->sync();
    m_settingsSaved = true;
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
    QAction* about = menu.addAction(tr("&About MorvaneAPIDemo..."));
    if (menu.exec(event->globalPos()) == about)
        OnAbout();
}

void CMorvaneAPIDemoDlg::keyPressEvent(QKeyEvent* event) {
    // Esc ends the request in flight, if any, and never the program: one stray key would
    // end a session kept open all day (Ctrl+Q and the close button do that, asking first
    // when something would be lost).
    if (event->key() == Qt::Key_Escape) {
        if (event->modifiers() == Qt::NoModifier && ExchangeRunning())
            OnBnClickedCancelExchange();
        event->accept();
        return;
    }
    // Enter presses the push button that has the focus, and nothing else: there is no
    // default button, so it never closes the window.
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
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            !(key->modifiers() & Qt::ControlModifier))
            return true;
    }
    return DialogLayer::eventFilter(watched, event);
}

void CMorvaneAPIDemoDlg::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        Retranslate();
    else if (event->type() == QEvent::FontChange)
        FitButtons(m_ui, *this);
    DialogLayer::changeEvent(event);
}

void CMorvaneAPIDemoDlg::reject() {
    if (!isVisible() || !m_recordsFiles->ConfirmClose(m_serverRunning))
        return;
    DialogLayer::reject();
}

void CMorvaneAPIDemoDlg::done(int result) {
    m_phase = Phase::Closing;
    SaveSettings();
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

Reporter CMorvaneAPIDemoDlg::MakeReporter() {
    return m_bridge->MakeReporter();
}

// ---------------------------------------------------------------------------
// Language

void CMorvaneAPIDemoDlg::OnCbnSelchangeLanguage() {
    const std::optional<QString> text = GetLBText(IDC_LANGUAGE, GetCurSel(IDC_LANGUAGE));
    if (!text)
        return;
    if (*text == QString::fromUtf8(kLanguageChinese)) {
        m_translation.UseChinese();
    } else if (*text == QString::fromUtf8(kLanguageEnglish)) {
        m_translation.UseEnglish();
    } else {
        return;
    }
    // The translator change retranslates every window; this one at once.
    Retranslate();
}

void CMorvaneAPIDemoDlg::Retranslate() {
    for (const LabelText& label : kLabelTable)
        SetDlgItemText(label.id, LabelCaption(label));
    m_ui.resetTemplate->setText(tr("Reset to Template"));
    m_ui.resetTemplate->setToolTip(tr("Put the body from request.txt back in the editor"));
    m_ui.saveTemplate->setText(tr("Save as Template"));
    m_ui.saveTemplate->setToolTip(
        tr("Write the request name and the body in the editor into request.txt"));
    m_ui.cancelExchange->setText(tr("Cancel"));
    m_ui.cancelExchange->setToolTip(tr("End the request in flight (Esc)"));
    m_ui.sendRequest->setToolTip(tr("Send the request (Ctrl+Enter)"));
    m_ui.saveRecords->setToolTip(tr("Save the records to a file (Ctrl+S)"));
    m_ui.clearRecords->setToolTip(tr("Clear the records, and log.txt too if you choose (Ctrl+L)"));
    m_ui.tabs->setTabText(0, tr("Records"));
    m_ui.tabs->setTabText(1, tr("History"));
    m_ui.showSecrets->setText(tr("Show secrets"));
    m_ui.showSecrets->setToolTip(
        tr("Show secret variables' values in the records and the history for this session "
           "(new entries only)"));
    m_ui.copyServerUrl->setText(tr("Copy URL"));
    m_ui.copyServerUrl->setToolTip(
        tr("Copy the URL to give the PBX, with the shared secret, to the clipboard"));
    m_ui.serverSettings->setText(tr("Server Settings…"));
    m_ui.serverSettings->setToolTip(
        tr("Where the report server listens, whom it takes reports from, its shared secret"));
    TranslateMainControls(m_ui);
    m_status->Update();
    FitButtons(m_ui, *this);
}

// ---------------------------------------------------------------------------
// Request templates

void CMorvaneAPIDemoDlg::OnCbnSelchangeApiRequest() {
    m_request->ShowSelected();
}

void CMorvaneAPIDemoDlg::OnBnClickedResetTemplate() {
    m_request->ResetToTemplate();
}

void CMorvaneAPIDemoDlg::OnBnClickedSaveTemplate() {
    const std::optional<std::string> name = m_request->SelectedName();
    if (!name) {
        MessageBox(tr("Type the request's name in the API Request list first."));
        SetFocusTo(IDC_API_REQUEST);
        return;
    }
    // A name that cannot be sent is no use in the file either.
    if (const std::optional<std::string> problem = RequestLineFieldProblem({}, *name, {})) {
        MessageBox(QString::fromStdString(*problem));
        return;
    }
    const std::string body = GetDlgItemText(IDC_REQUEST_BODY).toStdString();
    switch (CheckTemplate(*name, body)) {
        case TemplateProblem::None:
            break;
        case TemplateProblem::EmptyName:
        case TemplateProblem::NameWithHash:  // said above already
            return;
        case TemplateProblem::NameTooLong:
            MessageBox(tr("A template's name holds at most %1 bytes.").arg(kMaxTemplateNameBytes));
            return;
        case TemplateProblem::EmptyBody:
            MessageBox(tr("Please enter the contents to send."));
            return;
        case TemplateProblem::BodyTooLong:
            MessageBox(tr("A template's body holds at most %1 bytes on one line; this one has %2.")
                           .arg(kMaxTemplateBodyBytes)
                           .arg(OneLineBody(body).size()));
            return;
    }
    const QString shownName = QString::fromStdString(*name);
    const QString file = QDir::toNativeSeparators(m_templatesPath);
    if (m_request->Templates().Find(*name) != nullptr &&
        MessageBoxHook::Ask(this,
                            tr("%1 already has a template named \"%2\". Replace its body with the "
                               "one in the editor?")
                                .arg(file, shownName),
                            QMessageBox::Yes | QMessageBox::No,
                            QMessageBox::No) != QMessageBox::Yes) {
        return;
    }
    const TemplateWrite written =
        WriteTemplate(m_templatesPath.toStdString(), *name, OneLineBody(body));
    if (!written.written) {
        AfxMessageBox(
            written.error.empty()
                ? tr("%1 could not be read whole, so the template was not saved in it.").arg(file)
                : tr("The template could not be saved in %1: %2")
                      .arg(file, QString::fromStdString(written.error)));
        return;
    }
    // Read at once (the watcher may say so again later): the saved template is chosen,
    // and the editor keeps its text.
    OnTemplatesChanged();
    m_request->ChooseSaved(*name);
    m_status->SetNotice(
        written.replaced
            ? tr("Replaced the body of the template \"%1\" in %2.").arg(shownName, file)
            : tr("Added the template \"%1\" to %2.").arg(shownName, file));
}

void CMorvaneAPIDemoDlg::WatchTemplates() {
    m_templatesPath = QDir::current().absoluteFilePath(QStringLiteral("request.txt"));
    m_templateWatcher = new QFileSystemWatcher(this);
    m_templateWatcher->addPath(QFileInfo(m_templatesPath).absolutePath());
    if (QFileInfo::exists(m_templatesPath))
        m_templateWatcher->addPath(m_templatesPath);
    connect(m_templateWatcher, &QFileSystemWatcher::fileChanged, this,
            [this] { OnTemplatesChanged(); });
    // A file put in place by a rename, or made anew, is watched from then on.
    connect(m_templateWatcher, &QFileSystemWatcher::directoryChanged, this, [this] {
        if (QFileInfo::exists(m_templatesPath) &&
            !m_templateWatcher->files().contains(m_templatesPath))
            OnTemplatesChanged();
    });
}

void CMorvaneAPIDemoDlg::OnTemplatesChanged() {
    if (m_phase != Phase::Open)
        return;
    // An editor that saves by replacing the file leaves the watch on the old one.
    if (QFileInfo::exists(m_templatesPath) && !m_templateWatcher->files().contains(m_templatesPath))
        m_templateWatcher->addPath(m_templatesPath);
    const std::vector<RequestTemplate> before = m_request->Templates().List();
    const TemplateLoad load = m_request->Reload(m_templatesPath.toStdString());
    const QString file = QDir::toNativeSeparators(m_templatesPath);
    const QString message = RequestEditor::LoadMessage(load, file);
    const std::vector<RequestTemplate>& after = m_request->Templates().List();
    const bool same = std::equal(before.begin(), before.end(), after.begin(), after.end(),
                                 [](const RequestTemplate& a, const RequestTemplate& b) {
                                     return a.name == b.name && a.body == b.body;
                                 });
    // Said when something changed (a save of our own is read back unchanged).
    if (!message.isEmpty())
        m_status->SetNotice(message);
    else if (!same)
        m_status->SetNotice(tr("The request list was read again from %1.").arg(file));
}

// ---------------------------------------------------------------------------
// Records pane

RecordsPane* CMorvaneAPIDemoDlg::RecordsEdit() const {
    return m_ui.records->pane();
}

bool CMorvaneAPIDemoDlg::RecordsPending() const {
    return m_ui.records->Pending();
}

void CMorvaneAPIDemoDlg::AppendRecord(QString text) {
    m_ui.records->Post(std::move(text));
}

void CMorvaneAPIDemoDlg::OnBnClickedClearRecords() {
    m_recordsFiles->Clear();
}

bool CMorvaneAPIDemoDlg::ClearingRecords() const {
    return m_recordsFiles->Clearing();
}

bool CMorvaneAPIDemoDlg::SaveRecordsTo(const QString& path) {
    return m_recordsFiles->SaveTo(path);
}

void CMorvaneAPIDemoDlg::OnBnClickedSaveRecords() {
    m_recordsFiles->SaveInteractively();
}

// ---------------------------------------------------------------------------
// Report server

void CMorvaneAPIDemoDlg::OnBnClickedStartServer() {
    const PortField port{GetDlgItemInt(IDC_LISTEN_PORT)};
    if (!port.IsListenPort()) {
        MessageBox(tr("Please enter an appropriate port."));
        SetDlgItemText(IDC_LISTEN_PORT, QString());
        SetFocusTo(IDC_LISTEN_PORT);
        return;
    }
    m_listenerSettings = m_serverSettings;
    m_server->Start(static_cast<std::uint16_t>(port.value), m_serverSettings);
}

void CMorvaneAPIDemoDlg::OnBnClickedStopServer() {
    m_server->Stop();
}

void CMorvaneAPIDemoDlg::OnBnClickedServerSettings() {
    auto* dialog =
        new ServerSettingsDialog(m_serverSettings, m_programSettings.get(), m_secrets.get(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->SetServerRunning(m_serverRunning);
    QPointer<CMorvaneAPIDemoDlg> self(this);
    dialog->SetKeyringProblemHandler([self](const QString& problem) {
        if (!self)
            return;
        // A missing keyring is said once, on the status line; a refusal in a box.
        if (IsNoKeyringProblem(problem))
            self->m_status->SayNoKeyring();
        else
            self->AfxMessageBox(problem);
    });
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        if (m_programSettings->status() != QSettings::NoError)
            m_status->SaySettingsProblem(m_programSettings->status(),
                                         m_programSettings->fileName());
        if (const std::optional<ServerSettings> chosen = dialog->Settings())
            ApplyServerSettings(*chosen);
    });
    dialog->open();
}

void CMorvaneAPIDemoDlg::ApplyServerSettings(const ServerSettings& chosen) {
    m_serverSettings = chosen;
    if (m_serverRunning)
        ShowServerUrl();  // the secret may have changed
    // The senders' rules, the secret and the answer hold for every connection accepted
    // from now on; a stopped server takes them all at the next Start anyway.
    m_server->ApplySettings(chosen);
    if (!m_serverRunning || !NeedsNewListener(m_listenerSettings, chosen))
        return;
    const QString question =
        tr("The server still listens at the address and with the HTTPS certificate it was "
           "started with. Restart it now with the new ones? Reports already arriving are "
           "still read, logged and answered.");
    if (MessageBoxHook::Ask(this, question, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) !=
        QMessageBox::Yes) {
        AppendRecord(tr("The new address and HTTPS settings apply at the next Start the Server."));
        return;
    }
    // A new listener on the same port; the connections already open finish under the
    // rules they were accepted with, so a report on its way is still answered.
    m_listenerSettings = chosen;
    m_server->Restart(m_listeningPort, chosen);
}

bool CMorvaneAPIDemoDlg::DestinationEditedSince(const Profile& profile) const {
    const auto differs = [this](int id, const QString& value) {
        return !value.isEmpty() && GetDlgItemText(id).trimmed() != value;
    };
    return differs(IDC_DEST_ADDRESS, profile.host) ||
           differs(IDC_DEST_PORT, profile.port > 0 ? QString::number(profile.port) : QString()) ||
           differs(IDC_VERSION, profile.apiVersion) || (GetCheck(IDC_HTTPS) != 0) != profile.https;
}

void CMorvaneAPIDemoDlg::OnProfileChosen() {
    const Profile chosen = m_ui.profiles->CurrentProfile();
    if (chosen.id == m_appliedProfile.id) {
        // The same profile after the profile manager closed: its destination applies again
        // only when it was changed there; what was typed in the fields stays otherwise.
        const bool changed = chosen.host != m_appliedProfile.host ||
                             chosen.port != m_appliedProfile.port ||
                             chosen.https != m_appliedProfile.https ||
                             chosen.apiVersion != m_appliedProfile.apiVersion;
        if (changed)
            ApplyProfile(chosen);
        return;
    }
    // Another profile: what was typed since the last one was applied is never dropped
    // without a word. It is kept in the profile it was typed in, or dropped, or the switch
    // is taken back.
    const std::optional<Profile> previous =
        m_profileStore->Find(ProfileName(*m_profileStore, m_appliedProfile.id));
    if (previous && DestinationEditedSince(m_appliedProfile)) {
        const QString question =
            tr("The destination was edited since the profile \"%1\" was chosen. Keep the edits "
               "in \"%1\" before switching to \"%2\"?")
                .arg(previous->name, chosen.name);
        switch (MessageBoxHook::Ask(this, question,
                                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel,
                                    QMessageBox::Save)) {
            case QMessageBox::Save: {
                Profile kept = *previous;
                kept.host = GetDlgItemText(IDC_DEST_ADDRESS).trimmed();
                const PortField port{GetDlgItemInt(IDC_DEST_PORT)};
                if (port.IsApiPort())
                    kept.port = static_cast<int>(port.value);
                kept.https = GetCheck(IDC_HTTPS) != 0;
                kept.apiVersion = GetDlgItemText(IDC_VERSION).trimmed();
                // A write the settings did not take is said by the store's handler.
                m_profileStore->Save(kept);
                break;
            }
            case QMessageBox::Discard:
                break;
            default:
                // Back to the profile the edits belong to; the fields stay as typed.
                m_ui.profiles->Choose(previous->name);
                return;
        }
    }
    ApplyProfile(chosen);
}

void CMorvaneAPIDemoDlg::ApplyProfile(const Profile& profile) {
    m_appliedProfile = profile;
    if (!profile.host.isEmpty())
        SetDlgItemText(IDC_DEST_ADDRESS, profile.host);
    if (profile.port > 0)
        SetDlgItemText(IDC_DEST_PORT, QString::number(profile.port));
    SetCheck(IDC_HTTPS, profile.https ? 1 : 0);
    SetCheck(IDC_HTTP, profile.https ? 0 : 1);
    if (!profile.apiVersion.isEmpty())
        SetDlgItemText(IDC_VERSION, profile.apiVersion);
}

ReportUrlParts CMorvaneAPIDemoDlg::ServerUrlParts() const {
    ReportUrlParts parts;
    parts.https = !m_listenerSettings.tlsCertFile.empty();
    // A server bound to one address is reached there; one on every address at the LAN's.
    const std::string& bind = m_listenerSettings.bind;
    parts.host = bind.empty() || bind == "0.0.0.0" || bind == "::" ? m_lanAddress
                                                                   : QString::fromStdString(bind);
    parts.port = m_listeningPort;
    // The secret holds for every report from when it was confirmed, restart or not.
    parts.secret = QString::fromStdString(m_serverSettings.secret);
    return parts;
}

void CMorvaneAPIDemoDlg::ShowServerUrl() {
    m_status->SetServerUrl(ReportServerUrl(ServerUrlParts(), SecretInUrl::Masked));
}

void CMorvaneAPIDemoDlg::OnBnClickedCopyServerUrl() {
    if (!m_serverRunning)
        return;
    // The user's own act: the clipboard gets the secret the PBX needs; the screen never.
    QGuiApplication::clipboard()->setText(ReportServerUrl(ServerUrlParts(), SecretInUrl::Whole));
    m_status->SetNotice(tr("The URL for the PBX was copied to the clipboard."));
}

void CMorvaneAPIDemoDlg::OnServerStatus(const ServerStatus& status) {
    switch (status.state) {
        case ServerState::Starting:
            break;  // the buttons change once the outcome is known
        case ServerState::Listening:
            m_listeningPort = status.port;
            m_serverRunning = true;
            m_status->ServerListening(status.port);
            // Where the PBX reaches this machine, looked up as the server begins listening.
            m_lanAddress = LanAddress(MachineAddresses());
            ShowServerUrl();
            m_ui.copyServerUrl->show();
            EnableWindow(IDC_STOP_SERVER, true);
            EnableWindow(IDC_START_SERVER, false);
            break;
        case ServerState::Stopped:
            m_serverRunning = false;
            m_status->ServerStopped();
            m_status->SetServerUrl(QString());
            m_ui.copyServerUrl->hide();
            EnableWindow(IDC_START_SERVER, true);
            EnableWindow(IDC_STOP_SERVER, false);
            break;
        case ServerState::Failed:
            // The buttons stay as they were before Start: a failed start changed nothing.
            // The box says what failed and, when known, what stood in the way.
            AfxMessageBox(status.detail.empty()
                              ? QString::fromStdString(status.reason)
                              : QString::fromStdString(status.reason) + QLatin1Char('\n') +
                                    QString::fromStdString(status.detail));
            break;
    }
    m_status->Update();
}

// ---------------------------------------------------------------------------
// API exchange

void CMorvaneAPIDemoDlg::OnBnClickedSendRequest() {
    if (ExchangeRunning() || m_resolving)
        return;
    ExchangeInput input;
    input.https = GetCheck(IDC_HTTPS) != 0;
    input.port = GetDlgItemInt(IDC_DEST_PORT);
    input.host = GetDlgItemText(IDC_DEST_ADDRESS).toStdString();
    input.body = GetDlgItemText(IDC_REQUEST_BODY).toStdString();
    input.version = GetDlgItemText(IDC_VERSION).toStdString();
    input.requestName = m_request->SelectedName();
    // The chosen profile says how its PBX is trusted.
    const Profile profile = m_ui.profiles->CurrentProfile();
    input.tls.caFile = profile.caFile.toStdString();
    input.tls.pinSha256 = profile.pinnedSha256.toStdString();
    input.tls.clientCert = profile.clientCert.toStdString();
    input.tls.clientKey = profile.clientKey.toStdString();
    input.tls.maxVersion =
        profile.tlsMax == QStringLiteral("1.3") ? TlsVersion::V1_3 : TlsVersion::V1_2;

    const std::vector<std::string> used = VariablesUsed(input.body);
    if (used.empty()) {
        if (ConfirmBodyIsJson(input.body))
            StartExchange(std::move(input), profile.id);
        return;
    }
    // The body's {{variables}}: the profile's values, secrets from the keyring (or asked
    // for); the answer comes later, and Send waits for it.
    m_resolving = true;
    EnableWindow(IDC_SEND_REQUEST, false);
    m_resolver->Resolve(
        profile, used,
        [this, input, profileId = profile.id](const ResolvedVariables& resolved) mutable {
            m_resolving = false;
            EnableWindow(IDC_SEND_REQUEST, true);
            // The window began closing while the values were gathered: nothing is sent.
            if (resolved.cancelled || m_phase != Phase::Open)
                return;
            // Said on the status line: a box here would stand beside the question about the
            // body or the message the exchange ends with (one send, one dialog at most).
            if (!resolved.notice.isEmpty())
                m_status->SetNotice(resolved.notice);
            Substitution substitution = SubstituteVariables(input.body, resolved.variables);
            if (substitution.unknown) {
                MessageBox(QString::fromStdString(
                    DescribeUnknownVariable(*substitution.unknown, MakeReporter())));
                return;
            }
            input.body = std::move(substitution.text);
            m_ui.history->NoteSecretValues(substitution.secretValues);
            if (!m_ui.showSecrets->isChecked())
                input.maskedValues = std::move(substitution.secretValues);
            if (ConfirmBodyIsJson(input.body))
                StartExchange(std::move(input), profileId);
        });
}

bool CMorvaneAPIDemoDlg::ConfirmBodyIsJson(const std::string& body) {
    // An empty body has its own message when the exchange checks its fields.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos)
        return true;
    const QString warning = JsonCheck(QString::fromStdString(body));
    if (warning.isEmpty())
        return true;
    return MessageBoxHook::Ask(this, warning + QStringLiteral("\n\n") + tr("Send it anyway?"),
                               QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

void CMorvaneAPIDemoDlg::OnExchangeItem(const ExchangeItem& item, quint64 exchange) {
    // The user cancelled this exchange: what it still says is no concern of the window.
    if (!m_exchanges->TakesItemOf(exchange))
        return;
    m_ui.history->AddExchange(item);
    if (!OffersPinning(item) || m_phase != Phase::Open)
        return;
    // The profile the request was sent with (an item not tied to an exchange: the chosen
    // one), whichever is chosen by now.
    QString profileId = m_exchanges->ProfileOf(exchange);
    if (profileId.isEmpty())
        profileId = m_ui.profiles->CurrentProfile().id;
    const QString profileName = ProfileName(*m_profileStore, profileId);
    if (profileName.isEmpty())
        return;  // removed meanwhile: there is nowhere to pin it
    auto* dialog = new CertificateDialog(*item.peerCertificate,
                                         QString::fromStdString(item.outcome), profileName, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this,
            [this, profileId, pin = dialog->Fingerprint()] { OnPinChosen(profileId, pin); });
    dialog->open();
}

void CMorvaneAPIDemoDlg::OnPinChosen(const QString& profileId, const QString& fingerprint) {
    const PinResult pinned =
        PinCertificate(profileId, fingerprint, [this] { m_ui.profiles->Reload(); });
    switch (pinned.outcome) {
        case PinResult::Outcome::Pinned:
            AppendRecord(tr("Pinned the certificate %1 in the profile \"%2\"; send again to use "
                            "it.")
                             .arg(fingerprint, pinned.profileName));
            break;
        case PinResult::Outcome::PinnedForSession:
            // Kept in memory, so it holds until the program ends.
            m_status->SetNotice(tr("The certificate %1 is pinned in the profile \"%2\" for this "
                                   "session only: the settings cannot be written to %3.")
                                    .arg(fingerprint, pinned.profileName, pinned.settingsFile));
            break;
        case PinResult::Outcome::NotPinned:
            m_status->SetNotice(tr("The certificate %1 was not pinned: the profile it was sent "
                                   "with could not be found or stored.")
                                    .arg(fingerprint));
            break;
    }
}

void CMorvaneAPIDemoDlg::StartExchange(ExchangeInput input, const QString& profileId) {
    if (m_phase != Phase::Open)
        return;
    // One token store and one TLS client (trust store, sessions) for every exchange of
    // the window; each exchange thread holds them for as long as it runs.
    if (!m_tokens)
        m_tokens = std::make_shared<TokenStore>();
    if (!m_tls)
        m_tls = std::make_shared<TlsClient>();
    const quint64 number = m_exchanges->Start(profileId, [&](quint64 serial) {
        return ExchangeRunner::Work([reporter = m_bridge->MakeExchangeReporter(serial),
                                     tokens = m_tokens, tls = m_tls,
                                     input = std::move(input)](const WakeEvent& abort) {
            RunExchange(input, reporter, *tokens, *tls, &abort);
        });
    });
    if (number == 0) {
        MessageBox(tr("Failed to create socket."));
        return;
    }
    QWidget* send = GetDlgItem(IDC_SEND_REQUEST);
    m_sendHadFocus = focusWidget() == send;
    EnableWindow(IDC_SEND_REQUEST, false);
    // Where Qt moved the focus away from the disabled button.
    m_focusWhileSending = focusWidget();
    SetExchangeBusy(true);
}

void CMorvaneAPIDemoDlg::OnBnClickedCancelExchange() {
    // Every wait of the exchange ends at once; its thread is joined when it says it has
    // returned, and nothing it reports any more concerns the window.
    if (!m_exchanges->Cancel())
        return;
    AppendRecord(tr("The request was cancelled."));
    OnExchangeFinished();
}

void CMorvaneAPIDemoDlg::OnExchangeStatus(const ExchangeStatus& status) {
    OnExchangeStatusOf(status, 0);
}

void CMorvaneAPIDemoDlg::OnExchangeStatusOf(const ExchangeStatus& status, quint64 exchange) {
    // A cancelled exchange, or one before the current, has nothing more to say.
    if (!m_exchanges->TakesStatusOf(exchange))
        return;
    if (status.state != ExchangeState::Finished)
        return;  // Send was disabled at the click already
    if (!status.message.empty())
        MessageBox(QString::fromStdString(status.message));
    OnExchangeFinished();
}

void CMorvaneAPIDemoDlg::SetExchangeBusy(bool busy) {
    m_ui.busy->setVisible(busy);
    m_ui.cancelExchange->setVisible(busy);
}

void CMorvaneAPIDemoDlg::OnExchangeFinished() {
    m_exchanges->Finish();
    SetExchangeBusy(false);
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

void CMorvaneAPIDemoDlg::ShutdownWorkers() {
    if (m_exchanges)
        m_exchanges->Shutdown();
    if (m_server)
        m_server->Shutdown();
    m_serverRunning = false;
    if (m_status)
        m_status->ServerStopped();
}

}  // namespace morvane
