/*
 * Builds the History panel: a filter bar, a table of exchanges and reports, a chart, and a detail
 * view that shows one item's head and its body as pretty JSON, a tree or raw text. Items go to an
 * in-memory HistoryModel seen through HistoryFilter until a database is adopted, either at once
 * through UseDatabase or on a thread through OpenDatabase and Opened; after that they go to a
 * history::Store and the table shows a HistoryStoreModel that reads pages and bodies off the UI
 * thread. Items given while there is no store wait in m_pending, and a 50 ms single-shot timer
 * flushes them into memory, or Adopt hands them to the store. Selecting a row runs CurrentChanged,
 * which passes the item to InspectorView::SetItem; that rebuilds the tabs and summary and then
 * calls ShowPart. HAR exports and imports run as jobs driven by Watch, which turns their button
 * into a cancel button showing progress until the job's Finished signal.
 */
#include "ui/inspector.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <type_traits>
#include <vector>

#include "formats/curl_command.h"
#include "formats/json_pretty.h"
#include "ui/har_export.h"
#include "ui/history_filter.h"
#include "history/history_store.h"
#include "ui/dialog_layer.h"
#include "ui/history_model.h"
#include "ui/history_store_model.h"
#include "ui/json_highlighter.h"
#include "ui/report_chart.h"
#include "ui/utf8_text.h"

namespace morvane {
namespace {

// Bodies larger than this are shown without colours (highlighting is per line but the
// whole document is done at once).
constexpr std::size_t kHighlightLimit = 1 << 20;
// A tree stops after this many nodes; the text views show everything.
constexpr int kTreeNodeLimit = 20000;

// A view whose preferred height is `lines` of its text (rows, for a table), so that a
// splitter gives it that much before anything else has more.
template <class View>
class ViewOfLines : public View {
  public:
    // Keeps `lines` for sizeHint only; a fractional count such as 15.5 is allowed, because it is
    // multiplied by the line or row height before being cut to whole pixels.
    ViewOfLines(double lines, QWidget* parent) : View(parent), m_lines(lines) {}

    // Keeps the base class's width and replaces only the height: the frame on both sides, room for
    // a horizontal scroll bar, then the lines. For a text view with frame 1, scroll bar 16, line
    // spacing 17 and margin 4: 2 + 16 + int(15.5 × 17 = 263.5) = 263, plus 8, gives 289 px.
    QSize sizeHint() const override {
        QSize hint = View::sizeHint();
        int height = 2 * this->frameWidth() +
                     this->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
        // Chosen at compile time, so the table's headers and the text view's document() are only
        // named in the instantiation whose View has them.
        if constexpr (std::is_base_of_v<QTableView, View>) {
            // A table counts its column titles plus `lines` rows of the default row height; 10.5
            // rows of 21 px add 220 px.
            height += this->horizontalHeader()->sizeHint().height() +
                      static_cast<int>(m_lines * this->verticalHeader()->defaultSectionSize());
        } else {
            height += static_cast<int>(m_lines * this->fontMetrics().lineSpacing()) +
                      2 * static_cast<int>(this->document()->documentMargin());
        }
        hint.setHeight(height);
        return hint;
    }

  private:
    double m_lines;
};

// The frame sentence is looked up under the InspectorPanel context, while the parser's own message
// is translated under kCoreTextContext before it fills %4.
QString ErrorSentence(const JsonError& error) {
    return QCoreApplication::translate("InspectorPanel",
                                       "Not valid JSON at line %1, column %2 (byte %3): %4")
        .arg(error.line)
        .arg(error.column)
        .arg(error.offset)
        .arg(QCoreApplication::translate(kCoreTextContext, error.message));
}

// Drops sub-millisecond precision, then formats in Qt's default local time with milliseconds, so
// every summary uses one sortable layout.
QString TimeText(WallClock::time_point t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}

// A host that contains a colon (an IPv6 literal) gets brackets so the port separator stays
// unambiguous: "::1" with port 8080 gives "[::1]:8080", "localhost" with 443 gives
// "localhost:443".
QString PeerText(const std::string& host, std::uint16_t port) {
    const QString h = FromUtf8(host);
    return (h.contains(QLatin1Char(':')) ? QLatin1Char('[') + h + QLatin1Char(']') : h) +
           QLatin1Char(':') + QString::number(port);
}

// Rebuilds the head as the start line followed by one "Name: value" line per header, joined by
// newlines with none at the end; a message that is not HTTP has no head and yields an empty
// string, which leaves the header view on its placeholder.
std::string HeadOf(const HttpText& message) {
    if (!message.http)
        return {};
    std::string head(message.startLine);
    for (const auto& [name, value] : message.headers) {
        head += '\n';
        head += name;
        head += ": ";
        head += value;
    }
    return head;
}

}  // namespace

// Returns an empty string when CheckJson finds nothing; otherwise a question naming the parser's
// message, line and column. The body is turned into UTF-8 first because CheckJson works on bytes.
QString JsonCheck(const QString& body) {
    const QByteArray utf8 = body.toUtf8();
    const auto error =
        CheckJson(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    if (!error)
        return {};
    return QCoreApplication::translate(
               "InspectorPanel",
               "The request body is not valid JSON: %1 (line %2, column %3). Send it anyway?")
        .arg(QCoreApplication::translate(kCoreTextContext, error->message))
        .arg(error->line)
        .arg(error->column);
}

// Builds the widgets, wires them and ends on the empty state; the highlighter starts with no
// document, as ShowPart decides per body whether it gets one.
InspectorView::InspectorView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_summary = new QLabel(this);
    m_summary->setObjectName(QStringLiteral("historySummary"));
    m_summary->setWordWrap(true);
    m_summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_parts = new QTabBar(this);
    m_parts->setObjectName(QStringLiteral("historyParts"));
    m_parts->setDocumentMode(true);
    m_parts->setDrawBase(false);
    m_headView = new QPlainTextEdit(this);
    m_headView->setObjectName(QStringLiteral("historyHeaders"));
    m_headView->setReadOnly(true);
    m_headView->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_headView->setTabChangesFocus(true);

    // The part's tabs, how its body shows and the copy buttons share a row; the headers
    // stand beside the body, which has the height.
    auto* modes = new QHBoxLayout();
    modes->addWidget(m_parts);
    modes->addStretch(1);
    // Each button's id is its Mode cast to int, so idClicked maps back with a static_cast and
    // button(int(mode)) finds the button again in SetMode, FocusOrder and Retranslate.
    m_modes = new QButtonGroup(this);
    const std::pair<Mode, const char*> modeNames[] = {
        {Mode::Pretty, "modePretty"}, {Mode::Tree, "modeTree"}, {Mode::Raw, "modeRaw"}};
    for (const auto& [mode, objectName] : modeNames) {
        auto* button = new QToolButton(this);
        button->setObjectName(QString::fromLatin1(objectName));
        button->setCheckable(true);
        button->setChecked(mode == Mode::Pretty);
        button->setFocusPolicy(Qt::StrongFocus);
        m_modes->addButton(button, static_cast<int>(mode));
        modes->addWidget(button);
    }
    modes->addSpacing(8);
    // The copy buttons and the clear-text box join the same row as the tabs and the modes.
    auto* copies = modes;
    m_copyBody = new QPushButton(this);
    m_copyBody->setObjectName(QStringLiteral("copyBody"));
    m_copyItem = new QPushButton(this);
    m_copyItem->setObjectName(QStringLiteral("copyItem"));
    m_copyCurl = new QPushButton(this);
    m_copyCurl->setObjectName(QStringLiteral("copyCurl"));
    m_inClear = new QCheckBox(this);
    m_inClear->setObjectName(QStringLiteral("curlInClear"));
    copies->addWidget(m_copyBody);
    copies->addWidget(m_copyItem);
    copies->addWidget(m_copyCurl);
    copies->addWidget(m_inClear);
    auto* copyBody = m_copyBody;
    auto* copyItem = m_copyItem;

    m_error = new QLabel(this);
    m_error->setWordWrap(true);
    // Stays hidden until ShowPart finds a non-empty body that does not parse.
    m_error->setStyleSheet(QStringLiteral("color: #b00020;"));
    m_error->hide();
    m_stack = new QStackedWidget(this);
    // The body view asks a splitter for 15.5 lines of the fixed-width font before the headers
    // beside it get more.
    m_text = new ViewOfLines<QPlainTextEdit>(15.5, this);
    m_text->setObjectName(QStringLiteral("historyBody"));
    m_text->setTabChangesFocus(true);
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Parented to the view so it is destroyed with it, but given no document here: ShowPart
    // attaches it to m_text's document or detaches it for each body.
    m_highlighter = new JsonHighlighter(nullptr);
    m_highlighter->setParent(this);
    m_tree = new QTreeWidget(this);
    m_tree->setObjectName(QStringLiteral("historyBodyTree"));
    // Column 0 holds a member's name or an element's [index], column 1 the scalar text or a
    // container's child count.
    m_tree->setColumnCount(2);
    m_tree->setUniformRowHeights(true);
    // ShowPart switches with setCurrentWidget, so the order the two pages are added in carries no
    // meaning.
    m_stack->addWidget(m_text);
    m_stack->addWidget(m_tree);

    // The body takes three parts of the width to the headers' two, and neither can be dragged to
    // nothing.
    auto* texts = new QSplitter(Qt::Horizontal, this);
    texts->setObjectName(QStringLiteral("bodySplitter"));
    texts->addWidget(m_stack);
    texts->addWidget(m_headView);
    texts->setStretchFactor(0, 3);
    texts->setStretchFactor(1, 2);
    texts->setChildrenCollapsible(false);
    layout->setSpacing(2);
    layout->addWidget(m_summary);
    layout->addLayout(modes);
    layout->addWidget(m_error);
    layout->addWidget(texts, 1);

    // Tab goes as the rows are seen.
    const QList<QWidget*> order = FocusOrder();
    // Each widget is chained after the one before it, so Tab follows the order FocusOrder returns.
    for (qsizetype i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
    Retranslate();

    // Index -1 (no tab) and the tab already shown are ignored; SetItem blocks this bar's signals
    // while it rebuilds the tabs, so only a user's choice or SetPart reaches here.
    connect(m_parts, &QTabBar::currentChanged, this, [this](int index) {
        if (index >= 0 && index != m_part) {
            m_part = index;
            ShowPart();
        }
    });
    // idClicked fires only for a click; SetMode also checks the button, so a call from code keeps
    // the group in step.
    connect(m_modes, &QButtonGroup::idClicked, this,
            [this](int id) { SetMode(static_cast<Mode>(id)); });
    // Each copy reads the view's state at the moment of the click, not at connection time.
    connect(copyBody, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(BodyForCopy()); });
    connect(copyItem, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(ItemForCopy()); });
    connect(m_copyCurl, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(CurlForCopy()); });
    ClearItem();
}

// The order matches the rows as laid out; InspectorPanel appends this list to its own chain so Tab
// runs from the table into the detail.
QList<QWidget*> InspectorView::FocusOrder() const {
    return {m_parts,
            m_modes->button(static_cast<int>(Mode::Pretty)),
            m_modes->button(static_cast<int>(Mode::Tree)),
            m_modes->button(static_cast<int>(Mode::Raw)),
            m_copyBody,
            m_copyItem,
            m_copyCurl,
            m_inClear,
            m_text,
            m_tree,
            m_headView};
}

// QT_TR_NOOP only marks the texts for extraction; tr() translates them here in the language now
// installed.
void InspectorView::Retranslate() {
    const std::pair<Mode, const char*> modeNames[] = {{Mode::Pretty, QT_TR_NOOP("Pretty")},
                                                      {Mode::Tree, QT_TR_NOOP("Tree")},
                                                      {Mode::Raw, QT_TR_NOOP("Raw")}};
    for (const auto& [mode, text] : modeNames)
        m_modes->button(static_cast<int>(mode))->setText(tr(text));
    m_headView->setPlaceholderText(tr("No HTTP header"));
    m_copyBody->setText(tr("Copy body"));
    m_copyItem->setText(tr("Copy item"));
    m_copyCurl->setText(tr("Copy as curl"));
    m_inClear->setText(tr("Token and password in the clear"));
    m_tree->setHeaderLabels({tr("Name"), tr("Value")});
    m_parts->setAccessibleName(tr("Request or reply"));
    m_headView->setAccessibleName(tr("Headers"));
    m_text->setAccessibleName(tr("Body"));
    m_tree->setAccessibleName(tr("Body as a tree"));
    // The item's own texts (its summary, its parts) in the new language too.
    if (m_item) {
        const int part = m_part;
        SetItem(*m_item);
        SetPart(part);
    } else {
        ClearItem();
    }
}

// Qt sends LanguageChange when a translator is installed or removed; the base handler still runs
// after the texts are redone.
void InspectorView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        Retranslate();
    QWidget::changeEvent(event);
}

// Copies the item, rebuilds the tabs with the bar's signals blocked so no half-built state reaches
// ShowPart, writes the summary, then renders once through ShowPart.
void InspectorView::SetItem(const HistoryItem& item) {
    m_item = item;
    const bool exchange = std::holds_alternative<ExchangeItem>(item);
    const QSignalBlocker block(m_parts);
    while (m_parts->count() > 0)
        m_parts->removeTab(0);
    if (exchange) {
        m_parts->addTab(tr("Request"));
        m_parts->addTab(tr("Reply"));
    } else {
        m_parts->addTab(tr("Report"));
    }
    // An exchange keeps the Request or Reply choice across selections, a report has only tab 0:
    // viewing Reply (1) then picking another exchange shows its Reply; picking a report sets 0, so
    // the next exchange opens on Request.
    m_part = exchange ? std::min(m_part, 1) : 0;
    m_parts->setCurrentIndex(m_part);
    m_parts->show();
    // Curl output and its clear-text choice apply only to exchanges.
    m_copyCurl->setEnabled(exchange);
    m_inClear->setEnabled(exchange);

    if (exchange) {
        const auto& e = std::get<ExchangeItem>(item);
        // A status code of 0 stands for no status and shows that phrase instead of "0".
        const QString status = e.statusCode != 0 ? QString::number(e.statusCode) +
                                                       QLatin1Char(' ') + FromUtf8(e.statusText)
                                                 : tr("no status");
        // The five-string arg() fills %1 to %5 at once; the duration's count divided by 1000 with
        // one decimal fills %6, so a count of 12345 shows "12.3".
        m_summary->setText(
            tr("Exchange %1 at %2 to %3 over %4: %5, %6 ms, %7 bytes sent, %8 bytes received. %9")
                .arg(FromUtf8(e.requestName), TimeText(e.started), PeerText(e.host, e.port),
                     e.https ? QStringLiteral("HTTPS") : QStringLiteral("HTTP"), status)
                .arg(static_cast<double>(e.duration.count()) / 1000.0, 0, 'f', 1)
                .arg(e.bytesSent)
                .arg(e.bytesReceived)
                .arg(FromUtf8(e.outcome)));
    } else {
        const auto& r = std::get<ReportItem>(item);
        const std::string type = HistoryModel::EventTypeOf(r);
        // %3 and %4 sit side by side: "HTTP POST /x" followed by ", event name" when the report
        // has an event type, or "raw" with nothing after it; an answered status of 0 adds no
        // clause.
        m_summary->setText(tr("Report at %1 from %2 (%3%4): %5 bytes, %6%7")
                               .arg(TimeText(r.received), PeerText(r.senderAddress, r.senderPort),
                                    r.http ? QStringLiteral("HTTP ") + FromUtf8(r.method) +
                                                 QLatin1Char(' ') + FromUtf8(r.target)
                                           : tr("raw"),
                                    type.empty() ? QString() : tr(", event %1").arg(FromUtf8(type)))
                               .arg(r.raw.size())
                               .arg(r.logged ? tr("logged") : tr("not logged"))
                               .arg(r.answeredStatus != 0
                                        ? tr(", answered %1").arg(r.answeredStatus)
                                        : QString()));
    }
    ShowPart();
}

// Back to the empty state: with no item, ShowPart returns at once, ItemForCopy and CurlForCopy
// give empty text, and the cleared m_body makes the body copy empty too.
void InspectorView::ClearItem() {
    m_item.reset();
    const QSignalBlocker block(m_parts);
    while (m_parts->count() > 0)
        m_parts->removeTab(0);
    // With no item the tab bar is hidden; SetItem shows it again.
    m_parts->hide();  // no parts to choose from
    m_summary->setText(tr("Select an exchange or a report."));
    m_head.clear();
    m_body.clear();
    m_headView->clear();
    m_text->clear();
    m_tree->clear();
    m_error->hide();
    m_copyCurl->setEnabled(false);
}

// A part beyond the tabs there are is ignored; choosing the tab already shown changes nothing, as
// the tab handler skips the current index.
void InspectorView::SetPart(int part) {
    if (m_parts->count() > part)
        m_parts->setCurrentIndex(part);  // ShowPart follows through the signal
}

// Stores the mode, keeps the matching button checked and renders the current part again in that
// mode.
void InspectorView::SetMode(Mode mode) {
    m_mode = mode;
    if (QAbstractButton* button = m_modes->button(static_cast<int>(mode)))
        button->setChecked(true);
    ShowPart();
}

// Picks the bytes of the part shown (the request for tab 0, otherwise the reply; a report's raw
// text), splits head from body, fills the header view, then shows the body in the current mode.
void InspectorView::ShowPart() {
    if (!m_item)
        return;
    std::string_view raw;
    bool httpOnly = false;
    if (const auto* e = std::get_if<ExchangeItem>(&*m_item)) {
        raw = m_part == 0 ? std::string_view(e->request) : std::string_view(e->reply);
    } else {
        const auto& r = std::get<ReportItem>(*m_item);
        raw = r.raw;
        httpOnly = !r.http;
    }
    // A report that did not come over HTTP is not split: all of it is the body and there is no
    // head.
    const HttpText message = httpOnly ? HttpText{false, {}, {}, raw, 0} : SplitHttpText(raw);
    m_head = HeadOf(message);
    m_body = std::string(message.body);
    m_headView->setPlainText(FromUtf8(m_head));
    // The tree built for the previous body no longer matches this one.
    m_treeFilled = false;

    // Parsed once; the result decides the error label, the text shown and whether a tree can be
    // built.
    const PrettyJson pretty = PrettyPrintJson(m_body);
    // An empty or whitespace-only body does not parse either, but it is not reported as an error.
    const bool empty = m_body.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!pretty.ok && !empty) {
        m_error->setText(ErrorSentence(*pretty.error));
        m_error->show();
    } else {
        m_error->hide();
    }
    // Raw mode, or a body that does not parse, shows the bytes as received; Tree mode on a bad
    // body falls back to the text page.
    const bool asRaw = m_mode == Mode::Raw || !pretty.ok;
    const std::string& shown = asRaw ? m_body : pretty.text;
    // The highlighter is attached before the text is set so colouring happens with it; above 1 <<
    // 20 = 1,048,576 bytes of the shown UTF-8 text it is detached, so a 2,000,000-byte body shows
    // plain.
    m_highlighter->setDocument(shown.size() <= kHighlightLimit ? m_text->document() : nullptr);
    m_text->setPlainText(FromUtf8(shown));
    // The text view is filled in every mode; the tree is only built when it is the page shown and
    // the JSON is valid.
    if (m_mode == Mode::Tree && pretty.ok) {
        FillTree(m_body);
        m_stack->setCurrentWidget(m_tree);
    } else {
        m_stack->setCurrentWidget(m_text);
    }
}

// Walks the scanner's tokens and makes one node per value. `open` is the stack of containers
// around the next value and `counts` the parallel stack of how many children each has so far;
// `key` holds the member name waiting for its value.
void InspectorView::FillTree(std::string_view json) {
    m_tree->clear();
    JsonScanner scanner(json);
    JsonToken token;
    std::vector<QTreeWidgetItem*> open;  // the containers around the next value
    std::vector<int> counts;
    QString key;
    int nodes = 0;
    std::vector<QTreeWidgetItem*> top;
    // Creates the node under the innermost open container (or as a top-level node), labels it with
    // the waiting key or with its index, bumps the parent's count, clears the key and counts the
    // node towards the limit.
    const auto add = [&](const QString& value) {
        QTreeWidgetItem* node =
            open.empty() ? new QTreeWidgetItem() : new QTreeWidgetItem(open.back());
        if (open.empty())
            top.push_back(node);
        if (!counts.empty()) {
            // Members have their name; elements their index.
            node->setText(0, key.isNull() ? QStringLiteral("[%1]").arg(counts.back()) : key);
            ++counts.back();
        }
        node->setText(1, value);
        key = QString();
        ++nodes;
        return node;
    };
    // Stops at kTreeNodeLimit (20,000) nodes even inside a container; containers still open then
    // keep an empty value, since their end token is never read.
    while (nodes < kTreeNodeLimit && scanner.Next(token)) {
        switch (token.kind) {
            case JsonTokenKind::Key:
                // The key token's text includes its quotes; the first and last characters are cut
                // off.
                key = FromUtf8(token.text.substr(1, token.text.size() - 2));
                break;
            case JsonTokenKind::BeginObject:
            case JsonTokenKind::BeginArray:
                // A container is first a value of its parent, taking the waiting key or index,
                // then becomes the parent of what follows with a count of 0.
                open.push_back(add(QString()));
                counts.push_back(0);
                break;
            case JsonTokenKind::EndObject:
            case JsonTokenKind::EndArray: {
                const bool object = token.kind == JsonTokenKind::EndObject;
                // On its end a container shows how many children it got, for example "{3 members}"
                // or "[0 elements]", with the plural chosen by %n.
                open.back()->setText(1, object ? tr("{%n member(s)}", nullptr, counts.back())
                                               : tr("[%n element(s)]", nullptr, counts.back()));
                open.pop_back();
                counts.pop_back();
                break;
            }
            default:
                // Strings, numbers and literals show exactly as the scanner read them.
                add(FromUtf8(token.text));
                break;
        }
    }
    // Once the limit stopped the walk, a last top-level row says where the rest of the body can be
    // seen.
    if (nodes >= kTreeNodeLimit) {
        auto* more = new QTreeWidgetItem();
        more->setText(0, tr("… the rest is in the Pretty view"));
        top.push_back(more);
    }
    // The top-level nodes go in with one call; expandToDepth(1) opens the first two levels, and
    // the name column is then fitted to them.
    m_tree->addTopLevelItems(QList<QTreeWidgetItem*>(top.begin(), top.end()));
    m_tree->expandToDepth(1);
    m_tree->resizeColumnToContents(0);
    m_treeFilled = true;
}

QString InspectorView::SummaryText() const {
    return m_summary->text();
}
QString InspectorView::HeadText() const {
    return m_headView->toPlainText();
}
// What the text page shows (pretty or raw), while BodyForCopy gives the body as received.
QString InspectorView::BodyText() const {
    return m_text->toPlainText();
}
// Empty while the error label is hidden, even though the label keeps its last text.
QString InspectorView::ErrorText() const {
    return m_error->isHidden() ? QString() : m_error->text();
}
QString InspectorView::BodyForCopy() const {
    return FromUtf8(m_body);
}

// The summary, a blank line, then the whole item with its heads: for an exchange the request and
// the reply separated by a blank line, whichever part is shown.
QString InspectorView::ItemForCopy() const {
    if (!m_item)
        return {};
    QString text = m_summary->text() + QStringLiteral("\n\n");
    if (const auto* e = std::get_if<ExchangeItem>(&*m_item)) {
        text += FromUtf8(e->request) + QStringLiteral("\n\n") + FromUtf8(e->reply);
    } else {
        text += FromUtf8(std::get<ReportItem>(*m_item).raw);
    }
    return text;
}

// Empty for a report or with no item; the checkbox decides whether CurlCommand writes the
// credentials in the clear.
QString InspectorView::CurlForCopy() const {
    if (!m_item)
        return {};
    const auto* e = std::get_if<ExchangeItem>(&*m_item);
    return e == nullptr ? QString() : FromUtf8(CurlCommand(*e, m_inClear->isChecked()));
}

// Starts with the in-memory model behind the filter proxy; Adopt later points the table at the
// database's model.
InspectorPanel::InspectorPanel(QWidget* parent) : QWidget(parent) {
    m_history = new HistoryModel(this);
    m_filter = new HistoryFilter(this);
    m_filter->SetHistory(m_history);
    m_bar = new HistoryFilterBar(this);
    m_table = new ViewOfLines<QTableView>(10.5, this);
    m_table->setObjectName(QStringLiteral("historyTable"));
    m_table->setModel(m_filter);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setWordWrap(false);
    // Sorting stays off, so rows keep the model's order and scrolling to the bottom reaches the
    // newest.
    m_table->setSortingEnabled(false);
    m_table->verticalHeader()->hide();
    // Rows have a fixed height of the font height plus 6; ViewOfLines multiplies that default size
    // by 10.5 for the table's preferred height.
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + 6);
    // Each column as wide as what it holds (the rows in view); a name or a peer too long
    // for its column keeps its start and its end.
    m_table->setTextElideMode(Qt::ElideMiddle);
    QHeaderView* header = m_table->horizontalHeader();
    header->setTextElideMode(Qt::ElideMiddle);
    // A precision of 0 makes ResizeToContents measure only the rows in view, not the whole model.
    header->setResizeContentsPrecision(0);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Name and peer are left to FitColumns and to the user instead of following their contents.
    header->setSectionResizeMode(HistoryModel::NameColumn, QHeaderView::Interactive);
    header->setSectionResizeMode(HistoryModel::PeerColumn, QHeaderView::Interactive);
    header->setStretchLastSection(true);
    // sectionResized also fires for widths set by code; m_fittingColumns tells FitColumns's own
    // changes from a user's drag, and only a dragged name or peer column is then left alone by
    // FitColumns.
    connect(header, &QHeaderView::sectionResized, this, [this](int column) {
        if (!m_fittingColumns)
            m_userSized.insert(column);
    });
    m_detail = new InspectorView(this);
    m_chart = new ReportChart(this);

    m_exportButton = new QPushButton(this);
    m_exportButton->setObjectName(QStringLiteral("exportHar"));
    auto* exportButton = m_exportButton;
    // Off for every export unless asked: a HAR file is what people attach to tickets.
    m_includeSecrets = new QCheckBox(this);
    m_includeSecrets->setObjectName(QStringLiteral("harIncludeSecrets"));
    m_importButton = new QPushButton(this);
    m_importButton->setObjectName(QStringLiteral("importHar"));
    auto* importButton = m_importButton;
    m_clearButton = new QPushButton(this);
    m_clearButton->setObjectName(QStringLiteral("clearHistory"));
    auto* clearButton = m_clearButton;
    // The filters take the whole row above; below them the table with the chart beside
    // it (and under the chart what acts on the whole history), then the selected item. The
    // splitters never drag a part away to nothing.
    auto* buttons = new QGridLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addWidget(m_includeSecrets, 0, 0);
    buttons->addWidget(exportButton, 0, 1);
    buttons->addWidget(importButton, 1, 1);
    buttons->addWidget(clearButton, 1, 0, Qt::AlignLeft);
    // With the database: how long it keeps items, and its size.
    m_keep = new QComboBox(this);
    m_keep->setObjectName(QStringLiteral("historyKeep"));
    // Each entry's data is its number of days, 0 meaning keep everything; the texts come from
    // Retranslate and the box stays hidden until a database is adopted.
    m_keep->addItem(QString(), 0);
    for (const int days : {1, 7, 30, 90, 365})
        m_keep->addItem(QString(), days);
    m_keep->setVisible(false);
    m_size = new QLabel(this);
    m_size->setObjectName(QStringLiteral("historySize"));
    m_size->setVisible(false);
    buttons->addWidget(m_keep, 2, 0, 1, 2, Qt::AlignLeft);
    buttons->addWidget(m_size, 3, 0, 1, 2, Qt::AlignLeft);
    auto* side = new QWidget(this);
    auto* sideLayout = new QVBoxLayout(side);
    sideLayout->setContentsMargins(0, 0, 0, 0);
    sideLayout->setSpacing(2);
    sideLayout->addWidget(m_chart, 1);
    sideLayout->addLayout(buttons);
    // The table and the side column share a horizontal splitter at 3 to 2; the vertical splitter
    // below gives the table row and the detail equal stretch.
    m_bottom = new QSplitter(Qt::Horizontal, this);
    m_bottom->setObjectName(QStringLiteral("chartSplitter"));
    m_bottom->addWidget(m_table);
    m_bottom->addWidget(side);
    m_bottom->setStretchFactor(0, 3);
    m_bottom->setStretchFactor(1, 2);
    m_bottom->setChildrenCollapsible(false);
    m_split = new QSplitter(Qt::Vertical, this);
    m_split->setObjectName(QStringLiteral("historySplitter"));
    m_split->addWidget(m_bottom);
    m_split->addWidget(m_detail);
    m_split->setStretchFactor(0, 1);
    m_split->setStretchFactor(1, 1);
    m_split->setChildrenCollapsible(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(m_bar);
    layout->addWidget(m_split, 1);

    // Tab goes as the rows are seen: the filters, the table, what acts on the whole
    // history under it, then the detail.
    QList<QWidget*> order = m_bar->FocusOrder();
    // The filters, the table, the controls under the chart, then the detail's own chain.
    order << m_table << m_includeSecrets << m_exportButton << m_clearButton << m_importButton << m_keep
          << m_detail->FocusOrder();
    for (qsizetype i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
    Retranslate();

    // Schedule only starts the timer when it is idle, so a burst of items within 50 ms is flushed
    // in one batch.
    m_flush = new QTimer(this);
    m_flush->setSingleShot(true);
    m_flush->setInterval(50);
    connect(m_flush, &QTimer::timeout, this, &InspectorPanel::FlushPending);
    // In memory the model announces new event types itself; with a database RefreshEventTypes and
    // AddReport feed the bar.
    connect(m_history, &HistoryModel::EventTypeAdded, m_bar, &HistoryFilterBar::AddEventType);
    connect(m_bar, &HistoryFilterBar::CriteriaChanged, this, &InspectorPanel::ApplyCriteria);
    // This connection belongs to the in-memory model's selection model; Adopt makes the same
    // connection again after setModel gives the table a new one.
    connect(m_table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &InspectorPanel::CurrentChanged);
    // While an export runs, the button cancels it.
    connect(exportButton, &QPushButton::clicked, this, [this] {
        // The flag is set before Cancel so that Watch's finished handler treats the end as asked
        // for and shows no failure.
        if (m_export || m_storeExport) {
            m_exportCancelled = true;
            if (m_export)
                m_export->Cancel();
            else
                m_storeExport->Cancel();
            return;
        }
        // An empty path means the dialog was cancelled.
        const QString path = QFileDialog::getSaveFileName(this, tr("Export HAR"), QString(),
                                                          tr("HTTP Archive (*.har)"));
        if (!path.isEmpty())
            StartHarExport(path);
    });

    // While an import runs, the button cancels it.
    connect(importButton, &QPushButton::clicked, this, [this] {
        if (m_import || m_storeImport) {
            m_importCancelled = true;
            if (m_import)
                m_import->Cancel();
            else
                m_storeImport->Cancel();
            return;
        }
        const QString path = QFileDialog::getOpenFileName(this, tr("Import HAR"), QString(),
                                                          tr("HTTP Archive (*.har *.json)"));
        if (!path.isEmpty())
            StartHarImport(path);
    });
    connect(clearButton, &QPushButton::clicked, this, &InspectorPanel::ClearHistory);
}

// Redoes every text in the language now installed; the export and import buttons are left alone
// while their job runs, because Watch's progress text owns them until Finished puts the idle text
// back.
void InspectorPanel::Retranslate() {
    // A running export or import says its progress on its button until it is over.
    if (!m_export)
        m_exportButton->setText(tr("Export HAR…"));
    if (!m_import)
        m_importButton->setText(tr("Import HAR…"));
    m_includeSecrets->setText(tr("Include secrets"));
    m_includeSecrets->setToolTip(
        tr("Export the token, passwords, cookies and secret variables' values as they are; "
           "otherwise they read ******"));
    m_clearButton->setText(tr("Clear history"));
    for (int i = 0; i < m_keep->count(); ++i) {
        const int days = m_keep->itemData(i).toInt();
        m_keep->setItemText(i, days == 0 ? tr("Keep everything") : tr("Keep %n day(s)", nullptr, days));
    }
    m_keep->setAccessibleName(tr("How long the History keeps items"));
    // Values no real reading can match, so ShowDatabaseSize's no-change check fails and the label
    // is written again in the new language.
    m_sizeShown = ~std::uint64_t{0};
    m_notSearchableShown = -1;
    ShowDatabaseSize();
    m_table->setAccessibleName(tr("History"));
    // The column titles are the model's, read again.
    QAbstractItemModel* shown = m_table->model();
    // The view caches nothing new by itself; announcing a change of every title makes it ask the
    // model's headerData again.
    if (const int columns = shown->columnCount(); columns > 0)
        emit shown->headerDataChanged(Qt::Horizontal, 0, columns - 1);
    FitColumns();
}

// The widths depend on the rows in view, so they are fitted again when the panel is shown.
void InspectorPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    FitColumns();
}

void InspectorPanel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        Retranslate();
    QWidget::changeEvent(event);
}

// Each of the two columns gets max(width of the rows in view, title width), capped at 40 'x'
// widths, and only grows. With 'x' 7 px wide the cap is 280: rows needing 150 and a 60 px title
// give 150, which replaces a width of 100 but leaves one of 200.
void InspectorPanel::FitColumns() {
    // The name and the peer grow to what the rows in view hold (and their titles), up to
    // some forty characters, unless the user has sized them.
    m_fittingColumns = true;
    const int most = m_table->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 40;
    for (const int column : {int(HistoryModel::NameColumn), int(HistoryModel::PeerColumn)}) {
        if (m_userSized.count(column) != 0)
            continue;
        // QTableView's sizeHintForColumn is protected; calling it through the public
        // QAbstractItemView declaration still reaches the table's override.
        const int wanted = std::min(std::max(static_cast<const QAbstractItemView*>(m_table)->sizeHintForColumn(column),
                                             m_table->horizontalHeader()->sectionSizeHint(column)),
                                    most);
        if (wanted > m_table->columnWidth(column))
            m_table->setColumnWidth(column, wanted);
    }
    m_fittingColumns = false;
}

// What OpenDatabase's thread opened, or why it could not.
struct InspectorPanel::Opening {
    // Shared through a shared_ptr: the worker fills it, and the UI thread reads it only after
    // joining that thread.
    std::filesystem::path path;
    std::unique_ptr<history::Store> store;
    std::unique_ptr<history::Reader> reader;
    history::Message why;  // put in the user's language on the UI thread
};

// The export's worker ends before the panel's parts go; the store writes what is queued.
// A database still opening is waited for (what it opened is closed with the panel).
InspectorPanel::~InspectorPanel() {
    // The worker's lambda captures `this`, so it has to finish before anything else goes; an open
    // it completed that Opened never saw still receives the pending items and is closed.
    if (m_openingThread.joinable()) {
        m_openingThread.join();
        // Opened, but not told yet: what was given meanwhile is recorded all the same.
        if (m_opening->store) {
            for (HistoryItem& item : m_pending)
                m_opening->store->Add(std::move(item));
            m_opening->store->Close();
        }
    }
    // The jobs go before the store closes; the store import holds a reference to *m_store.
    m_export.reset();
    m_import.reset();
    m_storeExport.reset();
    m_storeImport.reset();
    if (m_store)
        m_store->Close();
}

// Opens synchronously and returns true when a store is already open, false while a threaded open
// is running; on failure `error`, when given, gets the reason in the user's language.
bool InspectorPanel::UseDatabase(const std::filesystem::path& path, QString* error) {
    if (m_store)
        return true;
    if (m_database == Database::Opening)
        return false;
    history::Message why;
    auto store = history::Store::Open(path, &why);
    if (!store) {
        if (error != nullptr)
            *error = HistorySentence(why);
        return false;
    }
    std::unique_ptr<history::Reader> reader;
    try {
        reader = HistoryStoreModel::OpenReader(path);
    } catch (const history::HistoryError& e) {
        if (error != nullptr)
            *error = HistorySentence(e.Sentence());
        return false;
    }
    Adopt(path, std::move(store), std::move(reader));
    return true;
}

// Only from the in-memory state: a call while opening or open is ignored. The actions that need to
// know where items live are disabled until Opened runs.
void InspectorPanel::OpenDatabase(const std::filesystem::path& path) {
    if (m_database != Database::Memory)
        return;
    m_database = Database::Opening;
    // An export, an import or a clear waits for the History to know where it is.
    m_exportButton->setEnabled(false);
    m_importButton->setEnabled(false);
    m_clearButton->setEnabled(false);
    m_opening = std::make_shared<Opening>();
    m_opening->path = path;
    // Creating, upgrading or waiting for another writer's lock takes as long as it takes:
    // never on this thread.
    m_openingThread = std::thread([this, opening = m_opening] {
        opening->store = history::Store::Open(opening->path, &opening->why);
        if (opening->store) {
            try {
                opening->reader = HistoryStoreModel::OpenReader(opening->path);
            } catch (const history::HistoryError& e) {
                opening->why = e.Sentence();
                opening->store.reset();
            }
        }
        // The panel joins this thread before it goes, so it is there to post to; a call
        // still queued when it goes is dropped with it.
        QMetaObject::invokeMethod(
            this, [this, opening] { Opened(opening); }, Qt::QueuedConnection);
    });
}

// A result whose Opening is no longer the current one is ignored. The worker posted this call as
// its last step, so the join waits at most for it to return.
void InspectorPanel::Opened(const std::shared_ptr<Opening>& opening) {
    if (opening != m_opening)
        return;
    m_openingThread.join();
    m_opening.reset();
    m_exportButton->setEnabled(true);
    m_importButton->setEnabled(true);
    m_clearButton->setEnabled(true);
    // On failure the panel goes back to memory and the items that waited are appended there.
    if (!opening->store) {
        m_database = Database::Memory;
        // What came meanwhile is kept in memory.
        FlushPending();
        emit DatabaseOpened(false, HistorySentence(opening->why));
        return;
    }
    Adopt(opening->path, std::move(opening->store), std::move(opening->reader));
    emit DatabaseOpened(true, QString());
}

// Switches the panel to the database, whichever way it was opened: pending items are written in
// order, the detail and the in-memory anchor are dropped because rows now index the stored model,
// and the table, its signals and the retention and poll timers are set up.
void InspectorPanel::Adopt(const std::filesystem::path& path, std::unique_ptr<history::Store> store,
                           std::unique_ptr<history::Reader> reader) {
    m_database = Database::Open;
    auto* stored = new HistoryStoreModel(this);
    stored->Open(path, std::move(reader));
    m_store = std::move(store);
    m_stored = stored;
    // What was given before goes to the database too.
    for (HistoryItem& item : m_pending)
        m_store->Add(std::move(item));
    m_pending.clear();
    m_detail->ClearItem();
    m_anchor.reset();
    // setModel gives the table a new selection model, so currentRowChanged is connected again on
    // it.
    m_table->setModel(m_stored);
    connect(m_table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &InspectorPanel::CurrentChanged);
    // New rows keep the newest in view when it was.
    connect(m_stored, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] {
        const QScrollBar* bar = m_table->verticalScrollBar();
        m_follow = bar->value() == bar->maximum();
    });
    connect(m_stored, &QAbstractItemModel::rowsInserted, this, [this] {
        if (m_follow)
            m_table->scrollToBottom();
    });
    connect(m_stored, &HistoryStoreModel::Reloaded, this, &InspectorPanel::Placed);
    // Counted, the rows are set anew: the view goes back to the item selected, or to the
    // newest when it was there.
    connect(m_stored, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        const QScrollBar* bar = m_table->verticalScrollBar();
        m_resetFollow = bar->value() == bar->maximum();
        const auto current = m_stored->RowAt(m_table->currentIndex().row());
        m_resetId = current ? std::optional<std::int64_t>(current->id) : std::nullopt;
    });
    connect(m_stored, &HistoryStoreModel::Counted, this, [this](bool anew) {
        if (!anew)
            return;
        const auto row = m_resetId ? m_stored->RowOfId(*m_resetId) : std::nullopt;
        if (row)
            m_table->selectRow(*row);
        if (m_resetFollow)
            m_table->scrollToBottom();
        else if (row)
            m_table->scrollTo(m_stored->index(*row, 0));
    });
    // Reloaded has two receivers, run in connection order: Placed first, then the event types.
    connect(m_stored, &HistoryStoreModel::Reloaded, this, &InspectorPanel::RefreshEventTypes);
    // The selected row's page came in: the detail view reads its item.
    connect(m_stored, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& top, const QModelIndex& bottom) {
                const int row = m_table->currentIndex().row();
                if (row >= top.row() && row <= bottom.row() && !m_detailId)
                    CurrentChanged();
            });
    connect(m_stored, &HistoryStoreModel::EventTypesChanged, this,
            &InspectorPanel::RefreshEventTypes);
    connect(m_stored, &HistoryStoreModel::DatabaseBytesChanged, this,
            &InspectorPanel::ShowDatabaseSize);
    connect(m_stored, &HistoryStoreModel::NotSearchableChanged, this,
            &InspectorPanel::ShowDatabaseSize);
    RefreshEventTypes();
    m_keep->setVisible(true);
    m_size->setVisible(true);
    // A new choice deletes what is too old at once and tells listeners the new number of days.
    connect(m_keep, &QComboBox::currentIndexChanged, this, [this] {
        ApplyRetention();
        emit KeepDaysChanged(KeepDays());
    });
    // Age is applied again every hour, since items keep getting older while the panel is open.
    m_retention = new QTimer(this);
    m_retention->setInterval(std::chrono::hours(1));
    connect(m_retention, &QTimer::timeout, this, &InspectorPanel::ApplyRetention);
    m_retention->start();
    ApplyRetention();
    ShowDatabaseSize();
    // A look at the database twice a second: one query when nothing changed.
    m_poll = new QTimer(this);
    m_poll->setInterval(500);
    connect(m_poll, &QTimer::timeout, this, &InspectorPanel::Poll);
    m_poll->start();
    // The stored model is given the bar's current filter.
    ApplyCriteria();
}

// Zero while the History lives only in memory.
std::uint64_t InspectorPanel::NotRecorded() const {
    return m_store ? m_store->NotRecorded() : 0;
}

// Needs m_store; the flush timer then polls the model so the new row shows.
void InspectorPanel::Record(HistoryItem item) {
    m_store->Add(std::move(item));
    Schedule();
}

// Refreshes the table and the size label, and emits NotRecordedChanged only when the count of
// items the store could not record changed.
void InspectorPanel::Poll() {
    if (!m_stored)
        return;
    m_stored->Refresh();
    ShowDatabaseSize();
    const std::uint64_t lost = m_store->NotRecorded();
    if (lost != m_notRecordedSaid) {
        m_notRecordedSaid = lost;
        emit NotRecordedChanged(lost);
    }
}

// A number of days not in the list is appended with its own text: 14 adds "Keep 14 days" as the
// last entry. Once Adopt is done, a change of the current entry applies retention and emits
// KeepDaysChanged.
void InspectorPanel::SetKeepDays(int days) {
    int index = m_keep->findData(std::max(0, days));
    if (index < 0) {
        // A number of days the list does not offer (a settings file edited by hand).
        m_keep->addItem(tr("Keep %n day(s)", nullptr, days), days);
        index = m_keep->count() - 1;
    }
    m_keep->setCurrentIndex(index);
}

int InspectorPanel::KeepDays() const {
    return m_keep->currentData().toInt();
}

// Zero days means keep everything, so nothing is deleted.
void InspectorPanel::ApplyRetention() {
    // The writer deletes in steps between its batches and gives the space back.
    if (m_store && KeepDays() > 0)
        m_store->DeleteOlderThan(std::chrono::days(KeepDays()));
}

// Writes the label only when the byte count or the count of not-yet-searchable items changed since
// the last time.
void InspectorPanel::ShowDatabaseSize() {
    if (!m_stored)
        return;
    // As the model's last look found it (off this thread).
    const std::uint64_t bytes = m_stored->DatabaseBytes();
    const std::int64_t notSearchable = m_stored->NotSearchable();
    if (bytes == m_sizeShown && notSearchable == m_notSearchableShown)
        return;
    m_sizeShown = bytes;
    m_notSearchableShown = notSearchable;
    QString text =
        tr("Database: %1").arg(QLocale().formattedDataSize(static_cast<qint64>(bytes)));
    // While the writer indexes what a burst (or an upgrade) left behind.
    if (notSearchable > 0) {
        // The count is capped at INT_MAX because tr()'s %n takes an int.
        text += QStringLiteral(" \u00b7 ") +
                tr("%n item(s) not searchable yet", nullptr,
                   static_cast<int>(std::min<std::int64_t>(notSearchable, INT_MAX)));
    }
    m_size->setText(text);
    m_size->setToolTip(QString::fromStdString(m_store->Path().string()));
}

// Every event type the stored model knows is offered to the filter bar.
void InspectorPanel::RefreshEventTypes() {
    if (!m_stored)
        return;
    for (const std::string& type : m_stored->EventTypes())
        m_bar->AddEventType(QString::fromStdString(type));
}

void InspectorPanel::Schedule() {
    if (!m_flush->isActive())
        m_flush->start();
}

// With a store the item is recorded at once; otherwise it waits in m_pending for the next flush.
void InspectorPanel::AddExchange(const ExchangeItem& item) {
    if (m_store) {
        Record(item);
        return;
    }
    m_pending.emplace_back(item);
    Schedule();
}

// The chart gets every report, by its time in milliseconds since the epoch, whether or not there
// is a database. With a store the bar learns a new event type here, since no in-memory model
// announces it.
void InspectorPanel::AddReport(const ReportItem& item) {
    m_chart->AddReport(
        std::chrono::duration_cast<std::chrono::milliseconds>(item.received.time_since_epoch())
            .count(),
        QString::fromStdString(HistoryModel::EventTypeOf(item)));
    if (m_store) {
        if (const std::string type = HistoryModel::EventTypeOf(item); !type.empty())
            m_bar->AddEventType(QString::fromStdString(type));
        Record(item);
        return;
    }
    m_pending.emplace_back(item);
    Schedule();
}

// Stops the timer so a direct call does not flush again 50 ms later. With a database the items are
// already in the store, so only a poll is needed.
void InspectorPanel::FlushPending() {
    m_flush->stop();
    if (m_stored) {
        Poll();
        return;
    }
    // Kept for the database that is opening (or for memory, should it fail).
    if (m_pending.empty() || m_database == Database::Opening)
        return;
    QScrollBar* const bar = m_table->verticalScrollBar();
    // Read before appending, as new rows move the scroll bar's maximum.
    const bool follow = bar->value() == bar->maximum();
    std::vector<HistoryItem> items;
    // The swap leaves m_pending empty before Append runs.
    items.swap(m_pending);
    m_history->Append(items);
    if (follow)
        m_table->scrollToBottom();
    FitColumns();
}

// Cancels imports first, asks before deleting a database's items, then empties the in-memory
// model, the event types and the chart and applies the filter again. Answering No leaves
// everything else as it was.
void InspectorPanel::ClearHistory() {
    // An import still adding would put its items back after the clear.
    if (m_import) {
        m_importCancelled = true;
        m_import->Cancel();
    }
    if (m_storeImport) {
        m_importCancelled = true;
        m_storeImport->Cancel();
    }
    if (m_store) {
        // The database goes too: asked first. The writer deletes and gives the space back
        // between batches; the table follows at its next look.
        if (MessageBoxHook::Ask(this,
                                tr("Delete every item of the History, in this window and in "
                                   "the database? This cannot be undone."),
                                QMessageBox::Yes | QMessageBox::No,
                                QMessageBox::No) != QMessageBox::Yes)
            return;
        m_store->Clear();
    }
    // Dropping the detail id makes a ReadItem answer still on its way for a cleared item be
    // ignored.
    m_pending.clear();
    m_anchor.reset();
    m_anchorId.reset();
    m_detailId.reset();
    m_detail->ClearItem();
    m_history->Clear();
    m_bar->ResetEventTypes();
    m_chart->Clear();
    ApplyCriteria();
}

// With a database, the selected item's id is passed so the model can keep it; m_placing makes the
// Placed that follows the next Reloaded position the view. In memory, "came after" uses the
// anchor's source row.
void InspectorPanel::ApplyCriteria() {
    if (m_stored) {
        // The item shown stays selected when it is among the first rows (the anchor of
        // "what came after" is); otherwise the newest rows show. Placed once they are in.
        const auto current = m_stored->RowAt(m_table->currentIndex().row());
        m_placing = true;
        m_stored->SetCriteria(
            StoreCriteria(m_bar->Criteria(), m_bar->CameAfter() ? m_anchorId : std::nullopt),
            current ? std::optional<std::int64_t>(current->id) : std::nullopt);
        return;
    }
    HistoryCriteria criteria = m_bar->Criteria();
    if (m_bar->CameAfter())
        criteria.afterRow = m_anchor;
    m_filter->SetCriteria(criteria);
}

// With a database the body is read asynchronously and checked against m_detailId when it arrives;
// in memory the filter row is mapped to its source row and shown at once. In both, only an
// exchange becomes the anchor, and a new anchor refilters when "came after" is on.
void InspectorPanel::CurrentChanged() {
    if (m_stored) {
        // The row's page may not be in yet: the detail view waits for it (dataChanged).
        const auto r = m_stored->RowAt(m_table->currentIndex().row());
        if (!r) {
            m_detailId.reset();
            m_detail->ClearItem();
            return;
        }
        // The bodies are read off this thread; an answer for an item no longer current is
        // not shown.
        m_detailId = r->id;
        m_stored->ReadItem(r->id, [this, id = r->id](std::optional<HistoryItem> item) {
            if (m_detailId != id)
                return;
            if (item)
                m_detail->SetItem(*item);
            else
                m_detail->ClearItem();
        });
        if (r->kind == history::Kind::Exchange && m_anchorId != r->id) {
            m_anchorId = r->id;
            if (m_bar->CameAfter())
                ApplyCriteria();
        }
        return;
    }
    const QModelIndex current = m_filter->mapToSource(m_table->currentIndex());
    if (!current.isValid()) {
        m_detail->ClearItem();
        return;
    }
    const auto row = static_cast<std::size_t>(current.row());
    m_detail->SetItem(m_history->Item(row));
    if (m_history->Record(row).kind == HistoryKind::Exchange && m_anchor != row) {
        m_anchor = row;
        if (m_bar->CameAfter())
            ApplyCriteria();
    }
}

// Only acts on a reload started by ApplyCriteria: the row the model kept is selected and shown,
// otherwise the view goes to the newest rows.
void InspectorPanel::Placed() {
    if (!m_placing)
        return;
    m_placing = false;
    if (const auto kept = m_stored->KeptRow()) {
        m_table->selectRow(*kept);
        m_table->scrollTo(m_stored->index(*kept, 0));
        return;
    }
    m_table->scrollToBottom();
}

// Refused while IsExporting or IsOpeningDatabase report true; a name without a suffix gets ".har"
// ("trace" becomes "trace.har", "trace.json" stays as is). Pending items are flushed first so the
// export sees them.
bool InspectorPanel::StartHarExport(const QString& name) {
    if (IsExporting() || IsOpeningDatabase())
        return false;
    QString path = name;
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".har");
    FlushPending();
    if (m_stored) {
        // Unless "Include secrets" is checked, the values noted by NoteSecretValues are what get
        // masked.
        Redaction redaction;
        if (m_includeSecrets->isChecked())
            redaction = Redaction::KeepAll();
        else
            redaction.secretValues = m_secretValues;
        // The database export reads the file at the store's path with the table's current
        // criteria.
        m_storeExport = std::make_unique<HarStoreExport>(m_store->Path(), m_stored->Criteria(),
                                                         path, redaction);
        Watch(m_storeExport, m_exportButton, QT_TR_NOOP("Cancel export (%1 %)"),
              tr("Export HAR"), m_exportCancelled, &InspectorPanel::HarExportFinished);
        return true;
    }
    std::vector<std::size_t> rows;
    rows.reserve(static_cast<std::size_t>(m_filter->rowCount()));
    // In memory the export receives the source rows of the filtered table, in the order shown.
    for (int row = 0; row < m_filter->rowCount(); ++row) {
        const QModelIndex source = m_filter->mapToSource(m_filter->index(row, 0));
        rows.push_back(static_cast<std::size_t>(source.row()));
    }
    Redaction redaction;
    if (m_includeSecrets->isChecked())
        redaction = Redaction::KeepAll();
    else
        redaction.secretValues = m_secretValues;
    m_export = std::make_unique<HarExport>(*m_history, std::move(rows), path, redaction);
    Watch(m_export, m_exportButton, QT_TR_NOOP("Cancel export (%1 %)"), tr("Export HAR"),
          m_exportCancelled, &InspectorPanel::HarExportFinished);
    return true;
}

// Keeps each non-empty value once, in the order first seen; the search is linear.
void InspectorPanel::NoteSecretValues(const std::vector<std::string>& values) {
    for (const std::string& value : values) {
        if (!value.empty() &&
            std::find(m_secretValues.begin(), m_secretValues.end(), value) == m_secretValues.end())
            m_secretValues.push_back(value);
    }
}

// Refused while an import runs or the database is opening; the import goes into the store when
// there is one, otherwise into the in-memory model.
bool InspectorPanel::StartHarImport(const QString& path) {
    if (IsImporting() || IsOpeningDatabase())
        return false;
    FlushPending();
    if (m_store) {
        m_storeImport = std::make_unique<HarStoreImport>(*m_store, path);
        Watch(m_storeImport, m_importButton, QT_TR_NOOP("Cancel import (%1 %)"),
              tr("Import HAR"), m_importCancelled, &InspectorPanel::HarImportFinished);
        return true;
    }
    m_import = std::make_unique<HarImport>(*m_history, path);
    Watch(m_import, m_importButton, QT_TR_NOOP("Cancel import (%1 %)"), tr("Import HAR"),
          m_importCancelled, &InspectorPanel::HarImportFinished);
    return true;
}

// Starts `job`. While it runs, `button` says how far it has got (`progress`, with the
// percentage) and, pressed, cancels it. Once it is over the button is as it was, `finished`
// is emitted, a failure the user did not ask for is shown, and the job goes.
template <class Job>
void InspectorPanel::Watch(std::unique_ptr<Job>& job, QPushButton* button, const char* progress,
                           const QString& title, bool& cancelled,
                           void (InspectorPanel::*finished)(bool, const QString&)) {
    // What the button says once the job is over, in the language of then.
    const char* const idle = button == m_exportButton ? QT_TR_NOOP("Export HAR…")
                                                      : QT_TR_NOOP("Import HAR…");
    // The percentage is integer: 37 done of 200 shows 18; a total of 0 shows 100.
    const auto show = [button, progress](qulonglong done, qulonglong total) {
        button->setText(tr(progress).arg(total == 0 ? 100 : done * 100 / total));
    };
    // The button says 0 % before the first Progress signal.
    show(0, 1);
    connect(job.get(), &Job::Progress, this, show);
    // `job` and `cancelled` are captured by reference; both are members of this panel, which owns
    // the connection.
    connect(job.get(), &Job::Finished, this,
            [this, &job, &cancelled, button, idle, title, finished](bool ok, const QString& error) {
                button->setText(tr(idle));
                // The job goes once its signal is delivered.
                job.release()->deleteLater();
                // A cancel the user asked for, or quiet errors, silences both the warning and the
                // information box; the flag is reset for the next job.
                const bool quiet = m_quietExportErrors || cancelled;
                cancelled = false;
                emit(this->*finished)(ok, error);
                if (!ok && !quiet)
                    QMessageBox::warning(this, title, error);
                // What an export or import with the database did (how many items).
                if (ok && !quiet && !error.isEmpty())
                    MessageBoxHook::Show(this, QMessageBox::Information, error);
                // After a successful job with a database the table polls at once, so new rows
                // appear without waiting for the timer.
                if (ok && m_stored)
                    Poll();
            });
    // Started only after both connections exist, so no early Progress or Finished is missed.
    job->Start();
}

}  // namespace morvane
