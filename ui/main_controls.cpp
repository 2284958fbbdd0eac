#include "ui/main_controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>

#include "ui/control_ids.h"
#include "ui/dialog_layer.h"
#include "ui/inspector.h"
#include "ui/profile_bar.h"
#include "ui/records_pane.h"

namespace morvane {

namespace {

// A one-line label that ends a text too long for it with "…" rather than cutting it off
// mid-word; text() and the tip keep the whole of it.
class ElidedLabel : public QLabel {
  public:
    using QLabel::QLabel;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
        style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(),
                              shown, foregroundRole());
    }
};

}  // namespace

MainControls BuildMainControls(DialogLayer& window, ProfileStore& profileStore,
                               SecretStore& secrets) {
    auto name = [](QWidget* w, const char* objectName) {
        w->setObjectName(QString::fromLatin1(objectName));
    };
    auto label = [&](int id, const char* objectName) {
        auto* l = new QLabel(&window);
        l->setTextFormat(Qt::PlainText);
        name(l, objectName);
        window.RegisterControl(id, l);
        return l;
    };
    auto lineEdit = [&](int id, const char* objectName, int widthDu) {
        auto* e = new QLineEdit(&window);
        e->setMinimumWidth(window.DuToPixelsX(widthDu));
        name(e, objectName);
        window.RegisterControl(id, e);
        return e;
    };
    auto button = [&](int id, const char* objectName) {
        auto* b = new QPushButton(&window);
        // Enter only ever presses the button that has the focus.
        b->setAutoDefault(false);
        b->setDefault(false);
        name(b, objectName);
        if (id)
            window.RegisterControl(id, b);
        return b;
    };
    auto combo = [&](int id, const char* objectName, int widthDu, bool sorted) {
        auto* c = new QComboBox(&window);
        c->setEditable(true);
        c->setInsertPolicy(QComboBox::NoInsert);
        c->setMinimumWidth(window.DuToPixelsX(widthDu));
        name(c, objectName);
        window.RegisterControl(id, c, sorted);
        return c;
    };
    auto radio = [&](int id, const char* objectName, const QString& caption) {
        auto* r = new QRadioButton(caption, &window);
        r->setFocusPolicy(Qt::ClickFocus);
        name(r, objectName);
        window.RegisterControl(id, r);
        return r;
    };

    MainControls ui;
    // Created in the tab order the window has always had; the controls that came later
    // are placed into that order below.
    ui.listenPortLabel = label(IDC_LISTEN_PORT_LABEL, "listenPortLabel");
    ui.listenPort = lineEdit(IDC_LISTEN_PORT, "listenPort", 55);
    ui.startServer = button(IDC_START_SERVER, "startServer");
    ui.stopServer = button(IDC_STOP_SERVER, "stopServer");
    ui.clearRecords = button(IDC_CLEAR_RECORDS, "clearRecords");
    ui.tabs = new QTabWidget(&window);
    name(ui.tabs, "tabs");
    ui.tabs->setDocumentMode(true);
    ui.tabs->setTabBarAutoHide(true);  // one tab needs no tab bar
    ui.records = new RecordsView(ui.tabs);
    name(ui.records, "records");
    ui.tabs->addTab(ui.records, QString());
    window.RegisterControl(IDC_RECORDS, ui.records->pane());
    ui.history = new InspectorPanel(ui.tabs);
    name(ui.history, "history");
    ui.tabs->addTab(ui.history, QString());
    ui.requestBody = new QPlainTextEdit(&window);
    name(ui.requestBody, "requestBody");
    ui.requestBody->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    ui.requestBody->setTabChangesFocus(true);
    ui.requestBody->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    window.RegisterControl(IDC_REQUEST_BODY, ui.requestBody);
    ui.apiRequestLabel = label(IDC_API_REQUEST_LABEL, "apiRequestLabel");
    ui.http = radio(IDC_HTTP, "http", QStringLiteral("HTTP"));
    ui.https = radio(IDC_HTTPS, "https", QStringLiteral("HTTPS"));
    ui.destAddressLabel = label(IDC_DEST_ADDRESS_LABEL, "destAddressLabel");
    ui.destAddress = lineEdit(IDC_DEST_ADDRESS, "destAddress", 90);
    ui.destPortLabel = label(IDC_DEST_PORT_LABEL, "destPortLabel");
    ui.destPort = lineEdit(IDC_DEST_PORT, "destPort", 40);
    ui.sendRequest = button(IDC_SEND_REQUEST, "sendRequest");
    ui.cancelExchange = button(0, "cancelExchange");
    ui.versionLabel = label(IDC_VERSION_LABEL, "versionLabel");
    ui.apiRequest = combo(IDC_API_REQUEST, "apiRequest", 87, false);
    ui.resetTemplate = button(0, "resetTemplate");
    ui.saveTemplate = button(0, "saveTemplate");
    ui.version = lineEdit(IDC_VERSION, "version", 40);
    ui.saveRecords = button(IDC_SAVE_RECORDS, "saveRecords");
    ui.serverSettings = button(0, "serverSettings");
    ui.profiles = new ProfileBar(profileStore, secrets, &window);
    name(ui.profiles, "profiles");
    ui.languageLabel = label(IDC_LANGUAGE_LABEL, "languageLabel");
    ui.language = combo(IDC_LANGUAGE, "language", 48, true);
    ui.busy = new QProgressBar(&window);
    name(ui.busy, "busy");
    ui.busy->setRange(0, 0);  // runs without an end
    ui.busy->setTextVisible(false);
    ui.busy->setMaximumWidth(window.DuToPixelsX(60));
    ui.showSecrets = new QCheckBox(&window);
    name(ui.showSecrets, "showSecrets");
    ui.showSecrets->setFocusPolicy(Qt::ClickFocus);
    ui.serverStatus = new ElidedLabel(&window);
    name(ui.serverStatus, "serverStatus");
    ui.serverStatus->setTextFormat(Qt::PlainText);
    // A long line must not widen the window's minimum; the whole text is in its tip.
    ui.serverStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    ui.copyServerUrl = button(0, "copyServerUrl");
    ui.copyServerUrl->hide();
    // The status row keeps its height whether or not an exchange runs.
    for (QWidget* w : {static_cast<QWidget*>(ui.busy), static_cast<QWidget*>(ui.cancelExchange)}) {
        QSizePolicy policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w->setSizePolicy(policy);
        w->hide();
    }

    // Tab order: the order of old, with the newer controls next to their neighbours.
    QWidget* order[] = {ui.listenPort,
                        ui.serverSettings,
                        ui.startServer,
                        ui.stopServer,
                        ui.clearRecords,
                        ui.records->pane(),
                        ui.requestBody,
                        ui.destAddress,
                        ui.destPort,
                        ui.profiles->Chooser(),
                        ui.profiles->ManageButton(),
                        ui.sendRequest,
                        ui.cancelExchange,
                        ui.apiRequest,
                        ui.resetTemplate,
                        ui.saveTemplate,
                        ui.version,
                        ui.saveRecords,
                        ui.language,
                        ui.copyServerUrl};
    for (std::size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);

    // Layout: the server row, the records (which take most of the room as the window
    // grows), the request row (the body grows too, less), the destination row, and the
    // status row.
    auto* serverRow = new QHBoxLayout;
    serverRow->addWidget(ui.listenPortLabel);
    serverRow->addWidget(ui.listenPort);
    serverRow->addWidget(ui.serverSettings);
    serverRow->addSpacing(window.DuToPixelsX(8));
    serverRow->addWidget(ui.startServer);
    serverRow->addWidget(ui.stopServer);
    serverRow->addWidget(ui.clearRecords);
    serverRow->addWidget(ui.saveRecords);
    serverRow->addStretch(1);

    auto* side = new QGridLayout;
    side->addWidget(ui.versionLabel, 0, 0);
    side->addWidget(ui.version, 0, 1, Qt::AlignLeft);
    side->addWidget(ui.apiRequestLabel, 1, 0);
    side->addWidget(ui.apiRequest, 1, 1);
    auto* templateButtons = new QHBoxLayout;
    templateButtons->addWidget(ui.resetTemplate);
    templateButtons->addWidget(ui.saveTemplate);
    templateButtons->addStretch(1);
    side->addLayout(templateButtons, 2, 1);
    side->addWidget(ui.languageLabel, 3, 0);
    side->addWidget(ui.language, 3, 1, Qt::AlignLeft);
    side->setRowStretch(4, 1);
    auto* requestRow = new QHBoxLayout;
    requestRow->addWidget(ui.requestBody, 1);
    requestRow->addLayout(side);

    auto* radios = new QVBoxLayout;
    radios->setSpacing(2);
    radios->addWidget(ui.http);
    radios->addWidget(ui.https);
    auto* destinationRow = new QHBoxLayout;
    destinationRow->addLayout(radios);
    destinationRow->addSpacing(window.DuToPixelsX(4));
    destinationRow->addWidget(ui.destAddressLabel);
    destinationRow->addWidget(ui.destAddress, 2);
    destinationRow->addSpacing(window.DuToPixelsX(4));
    destinationRow->addWidget(ui.destPortLabel);
    destinationRow->addWidget(ui.destPort);
    ui.destPort->setMaximumWidth(window.DuToPixelsX(60));  // a port needs no more
    destinationRow->addSpacing(window.DuToPixelsX(4));
    destinationRow->addWidget(ui.profiles);
    destinationRow->addStretch(1);
    destinationRow->addWidget(ui.sendRequest);

    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(ui.serverStatus, 1);
    statusRow->addWidget(ui.copyServerUrl);
    statusRow->addWidget(ui.showSecrets);
    statusRow->addWidget(ui.busy);
    statusRow->addWidget(ui.cancelExchange);

    auto* main = new QVBoxLayout(&window);
    main->addLayout(serverRow);
    main->addWidget(ui.tabs, 2);
    main->addLayout(requestRow, 1);
    main->addLayout(destinationRow);
    main->addLayout(statusRow);
    ui.records->setMinimumHeight(window.fontMetrics().height() * 6);
    ui.requestBody->setMinimumHeight(window.fontMetrics().height() * 4);

    // A list's edit field: leaving it must not pick the item whose name was typed, and it
    // offers no completion of its own.
    for (QComboBox* c : {ui.apiRequest, ui.language}) {
        QObject::disconnect(c->lineEdit(), &QLineEdit::editingFinished, c, nullptr);
        c->setCompleter(nullptr);
    }
    return ui;
}

void FitButtons(const MainControls& ui, const DialogLayer& window) {
    // At least as wide as the template made them, and never narrower than their text.
    for (QPushButton* b :
         {ui.startServer, ui.stopServer, ui.clearRecords, ui.saveRecords, ui.sendRequest,
          ui.cancelExchange, ui.resetTemplate, ui.saveTemplate, ui.serverSettings,
          ui.copyServerUrl}) {
        b->setMinimumWidth(std::max(window.DuToPixelsX(50), b->sizeHint().width()));
    }
}

}  // namespace morvane
