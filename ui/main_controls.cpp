#include "ui/main_controls.h"

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QTabBar>
#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "ui/control_ids.h"
#include "ui/dialog_layer.h"
#include "ui/inspector.h"
#include "ui/profile_bar.h"
#include "ui/records_pane.h"

namespace morvane {

namespace {

// The sizes the splitter had before the request area was hidden.
constexpr const char* kShownSizes = "shownSizes";

// A label, the field it names, and the letter that, with Alt, goes to the field.
struct Labelled {
    QLabel* label;
    QWidget* field;
    char letter;
};

std::array<Labelled, 6> LabelledFields(const MainControls& ui) {
    return {{{ui.listenPortLabel, ui.listenPort, 'M'},
             {ui.versionLabel, ui.version, 'V'},
             {ui.apiRequestLabel, ui.apiRequest, 'A'},
             {ui.languageLabel, ui.language, 'L'},
             {ui.destAddressLabel, ui.destAddress, 'D'},
             {ui.destPortLabel, ui.destPort, 'P'}}};
}

// A part of a control (a list's field, a tab bar's arrows, a view's viewport), which the
// control takes the focus for.
bool InsideControl(const QWidget* w, const QWidget* panel) {
    for (const QWidget* p = w->parentWidget(); p != nullptr && p != panel; p = p->parentWidget()) {
        if (qobject_cast<const QComboBox*>(p) || qobject_cast<const QAbstractSpinBox*>(p) ||
            qobject_cast<const QTabBar*>(p) ||
            (qobject_cast<const QAbstractScrollArea*>(p) && !qobject_cast<const QScrollArea*>(p)))
            return true;
    }
    return false;
}

// The controls in `panel` that Tab reaches, in the order the panel gave them.
void AppendStops(QList<QWidget*>& order, QWidget* panel) {
    QWidget* w = panel->nextInFocusChain();
    for (int i = 0; i < 100000 && w != panel; ++i, w = w->nextInFocusChain()) {
        if (panel->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) &&
            !InsideControl(w, panel) && !order.contains(w))
            order << w;
    }
}

// Restores a splitter's state at its first Show, then goes.
class RestoreAtShow : public QObject {
  public:
    RestoreAtShow(QSplitter* splitter, QByteArray state)
        : QObject(splitter), m_splitter(splitter), m_state(std::move(state)) {
        splitter->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_splitter && event->type() == QEvent::Show) {
            m_splitter->removeEventFilter(this);
            m_splitter->restoreState(m_state);
            deleteLater();
        }
        return false;
    }

  private:
    QSplitter* m_splitter;
    QByteArray m_state;
};

// The request area's button says what it will do.
void TranslateRequestAreaButton(const MainControls& ui) {
    QToolButton* b = ui.hideRequestArea;
    const bool shown = !b->isChecked();
    b->setArrowType(shown ? Qt::DownArrow : Qt::UpArrow);
    b->setText(QCoreApplication::translate("MainControls", "Request area"));
    b->setAccessibleName(shown ? QCoreApplication::translate("MainControls", "Hide the request area")
                               : QCoreApplication::translate("MainControls", "Show the request area"));
    b->setToolTip(shown ? QCoreApplication::translate(
                              "MainControls",
                              "Hide the request area, giving its room to the records and the "
                              "history (Ctrl+Shift+R)")
                        : QCoreApplication::translate("MainControls",
                                                      "Show the request area (Ctrl+Shift+R)"));
}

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
    // The History needs more room than the records; on a small screen it scrolls rather
    // than make the window larger than the screen.
    auto* historyPage = new QScrollArea(ui.tabs);
    name(historyPage, "historyPage");
    historyPage->setWidgetResizable(true);
    historyPage->setFrameShape(QFrame::NoFrame);
    historyPage->setFocusPolicy(Qt::NoFocus);
    ui.history = new InspectorPanel(historyPage);
    name(ui.history, "history");
    historyPage->setWidget(ui.history);
    ui.tabs->addTab(historyPage, QString());
    ui.hideRequestArea = new QToolButton(&window);
    name(ui.hideRequestArea, "hideRequestArea");
    ui.hideRequestArea->setCheckable(true);  // checked: hidden
    ui.hideRequestArea->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    ui.hideRequestArea->setAutoRaise(true);
    ui.hideRequestArea->setFocusPolicy(Qt::StrongFocus);
    ui.tabs->setCornerWidget(ui.hideRequestArea, Qt::TopRightCorner);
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

    for (const Labelled& l : LabelledFields(ui)) {
        l.label->setBuddy(l.field);
        SetMnemonicLetter(l.label, QLatin1Char(l.letter));
    }

    const QList<QWidget*> order = TabOrder(ui);
    for (qsizetype i = 1; i < order.size(); ++i)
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
    ui.requestArea = new QWidget(&window);
    name(ui.requestArea, "requestArea");
    auto* requestRow = new QHBoxLayout(ui.requestArea);
    requestRow->setContentsMargins(0, 0, 0, 0);
    requestRow->addWidget(ui.requestBody, 1);
    requestRow->addLayout(side);

    // The tabs take most of the room as the window grows, the body some. Neither side is
    // dragged away to nothing; the request area hides with its button.
    ui.requestSplitter = new QSplitter(Qt::Vertical, &window);
    name(ui.requestSplitter, "requestSplitter");
    ui.requestSplitter->addWidget(ui.tabs);
    ui.requestSplitter->addWidget(ui.requestArea);
    ui.requestSplitter->setChildrenCollapsible(false);
    ui.requestSplitter->setStretchFactor(0, 2);
    ui.requestSplitter->setStretchFactor(1, 1);
    QObject::connect(ui.hideRequestArea, &QToolButton::toggled, ui.requestSplitter,
                     [ui](bool hidden) { ShowRequestArea(ui, !hidden); });

    auto* radios = new QHBoxLayout;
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
    // Narrow margins: the room is the records' and the history's.
    main->setContentsMargins(6, 6, 6, 6);
    main->setSpacing(4);
    main->addLayout(serverRow);
    main->addWidget(ui.requestSplitter, 1);
    main->addLayout(destinationRow);
    main->addLayout(statusRow);
    ui.records->setMinimumHeight(window.fontMetrics().height() * 4);
    ui.requestBody->setMinimumHeight(window.fontMetrics().height() * 3);

    // A list's edit field: leaving it must not pick the item whose name was typed, and it
    // offers no completion of its own.
    for (QComboBox* c : {ui.apiRequest, ui.language}) {
        QObject::disconnect(c->lineEdit(), &QLineEdit::editingFinished, c, nullptr);
        c->setCompleter(nullptr);
    }
    return ui;
}

void RestoreWhenShown(QSplitter* splitter, const QByteArray& state) {
    if (splitter->isVisible())
        splitter->restoreState(state);
    else
        new RestoreAtShow(splitter, state);
}

void ShowRequestArea(const MainControls& ui, bool shown) {
    QSplitter* split = ui.requestSplitter;
    if (shown != RequestAreaShown(ui)) {
        if (!shown) {
            const QList<int> sizes = split->sizes();
            split->setProperty(kShownSizes, QVariant::fromValue(sizes));
            ui.requestArea->hide();
            // All of it to the tabs.
            split->setSizes({sizes.value(0) + sizes.value(1) + split->handleWidth(), 0});
        } else {
            ui.requestArea->show();
            const QList<int> sizes = split->property(kShownSizes).value<QList<int>>();
            if (sizes.size() == split->count() && sizes.back() > 0)
                split->setSizes(sizes);
        }
    }
    {
        const QSignalBlocker block(ui.hideRequestArea);
        ui.hideRequestArea->setChecked(!shown);
    }
    TranslateRequestAreaButton(ui);
}

bool RequestAreaShown(const MainControls& ui) {
    return !ui.requestArea->isHidden();
}

void TranslateMainControls(const MainControls& ui) {
    // The controls no label names.
    const std::pair<QWidget*, const char*> names[] = {
        {ui.records->pane(), QT_TRANSLATE_NOOP("MainControls", "Records")},
        {ui.requestBody, QT_TRANSLATE_NOOP("MainControls", "Request body")},
        {ui.tabs->tabBar(), QT_TRANSLATE_NOOP("MainControls", "Records or History")},
        {ui.tabs, QT_TRANSLATE_NOOP("MainControls", "Records or History")},
        {ui.profiles->Chooser(), QT_TRANSLATE_NOOP("MainControls", "PBX profile")},
        {ui.busy, QT_TRANSLATE_NOOP("MainControls", "Request in flight")},
        {ui.serverStatus, QT_TRANSLATE_NOOP("MainControls", "Server status")},
    };
    for (const auto& [w, text] : names)
        w->setAccessibleName(QCoreApplication::translate("MainControls", text));
    // The find bar's field and arrows.
    const std::pair<const char*, const char*> findBar[] = {
        {"findText", QT_TRANSLATE_NOOP("MainControls", "Find in records")},
        {"findPrevious", QT_TRANSLATE_NOOP("MainControls", "Previous match")},
        {"findNext", QT_TRANSLATE_NOOP("MainControls", "Next match")},
        {"findClose", QT_TRANSLATE_NOOP("MainControls", "Close the find bar")}};
    for (const auto& [objectName, text] : findBar) {
        if (auto* w = ui.records->findChild<QWidget*>(QString::fromLatin1(objectName)))
            w->setAccessibleName(QCoreApplication::translate("MainControls", text));
    }
    // A field is named by its label (a list would otherwise say its current item), and an
    // editable list's field as its list.
    for (const Labelled& l : LabelledFields(ui)) {
        const QString name = QString(l.label->text()).remove(QLatin1Char('&'));
        l.field->setAccessibleName(name);
        if (auto* combo = qobject_cast<QComboBox*>(l.field); combo && combo->lineEdit())
            combo->lineEdit()->setAccessibleName(name);
    }
    TranslateRequestAreaButton(ui);
}

QList<QWidget*> TabOrder(const MainControls& ui) {
    // Row by row: the server's row; the tabs, the request area's button on their row and
    // the page shown; the request area; the destination row; the status row.
    QList<QWidget*> order = {ui.listenPort,  ui.serverSettings, ui.startServer,
                             ui.stopServer,  ui.clearRecords,   ui.saveRecords,
                             ui.tabs->tabBar(), ui.hideRequestArea};
    AppendStops(order, ui.records);
    AppendStops(order, ui.history);
    order << QList<QWidget*>{ui.requestBody,
            ui.version,
            ui.apiRequest,
            ui.resetTemplate,
            ui.saveTemplate,
            ui.language,
            ui.http,
            ui.https,
            ui.destAddress,
            ui.destPort,
            ui.profiles->Chooser(),
            ui.profiles->ManageButton(),
            ui.sendRequest,
            ui.copyServerUrl,
            ui.showSecrets,
            ui.cancelExchange};
    return order;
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
