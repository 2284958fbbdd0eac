#include "ui/report_chart.h"

#include <QChart>
#include <QDateTimeAxis>
#include <QLegend>
#include <QLineSeries>
#include <QValueAxis>
#include <algorithm>
#include <vector>

namespace morvane {
namespace {

qint64 SecondOf(qint64 ms) {
    return ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
}

std::size_t Bin(qint64 second) {
    const qint64 r = second % ReportChart::kSeconds;
    return static_cast<std::size_t>(r < 0 ? r + ReportChart::kSeconds : r);
}

}  // namespace

ReportChart::ReportChart(QWidget* parent) : QChartView(parent) {
    // The view made a chart of its own; setChart would release it without deleting it.
    QChart* chart = QChartView::chart();
    // The legend stands beside the lines, one type under another, so each keeps its name
    // however many there are (at most kMaxLines and "other types").
    chart->legend()->setAlignment(Qt::AlignRight);
    chart->legend()->setShowToolTips(true);
    QFont legendFont = chart->legend()->font();
    legendFont.setPointSizeF(legendFont.pointSizeF() * 0.9);
    chart->legend()->setFont(legendFont);
    Retranslate();
    chart->setMargins(QMargins(4, 4, 4, 4));
    m_time = new QDateTimeAxis(chart);
    // The marks and their labels follow the chart's width (resizeEvent).
    m_time->setFormat(QStringLiteral("hh:mm:ss"));
    m_time->setTickCount(2);
    m_count = new QValueAxis(chart);
    m_count->setLabelFormat(QStringLiteral("%d"));
    m_count->setRange(0, 1);
    chart->addAxis(m_time, Qt::AlignBottom);
    chart->addAxis(m_count, Qt::AlignLeft);
    setRenderHint(QPainter::Antialiasing);
    // Nothing in it is used from the keyboard.
    setFocusPolicy(Qt::NoFocus);
    viewport()->setFocusPolicy(Qt::NoFocus);
    setMinimumSize(240, 120);
    m_newestSecond = SecondOf(QDateTime::currentMSecsSinceEpoch());
    connect(&m_timer, &QTimer::timeout, this, &ReportChart::Refresh);
    m_timer.start(1000);
    Refresh();
}

void ReportChart::Retranslate() {
    chart()->setTitle(tr("Reports per second, last five minutes"));
    setAccessibleName(tr("Reports per second, last five minutes"));
}

void ReportChart::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        Retranslate();
    QChartView::changeEvent(event);
}

void ReportChart::MoveTo(qint64 second) {
    if (second <= m_newestSecond)
        return;
    const qint64 steps = std::min<qint64>(second - m_newestSecond, kSeconds);
    for (auto it = m_bins.begin(); it != m_bins.end();) {
        for (qint64 s = second - steps + 1; s <= second; ++s)
            it->second[Bin(s)] = 0;
        const bool empty =
            std::all_of(it->second.begin(), it->second.end(), [](int n) { return n == 0; });
        it = empty ? m_bins.erase(it) : std::next(it);
    }
    m_newestSecond = second;
}

void ReportChart::AddReport(qint64 msecsSinceEpoch, const QString& type) {
    const qint64 second = SecondOf(msecsSinceEpoch);
    MoveTo(second);
    if (second <= m_newestSecond - kSeconds)
        return;  // older than the window
    const QString name = type.isEmpty() ? tr("(no type)") : type;
    auto [it, added] = m_bins.try_emplace(name);
    if (added)
        it->second.fill(0);
    ++it->second[Bin(second)];
}

// A mark a minute, labelled by the minute, when there is room for six; otherwise fewer
// marks labelled to the second, so the labels stay whole in a narrow chart.
void ReportChart::resizeEvent(QResizeEvent* event) {
    // As many lines of their own as the legend has rows for beside the plot, one row kept
    // for "other types".
    const QFontMetrics legendFm(chart()->legend()->font());
    const QFontMetrics titleFm(chart()->titleFont());
    const int rows = (height() - titleFm.height() - 24) / std::max(legendFm.height() + 4, 1);
    const std::size_t lines = static_cast<std::size_t>(std::clamp(rows - 1, 1, int(kMaxLines)));
    if (lines != m_maxLines) {
        m_maxLines = lines;
        Refresh();
    }
    FitLegend();
    QChartView::resizeEvent(event);
    constexpr int kMinuteMarks = kSeconds / 60 + 1;
    const int room = static_cast<int>(chart()->plotArea().width());
    const auto marks = [&](const QString& widest) {
        const int label = std::max(fontMetrics().horizontalAdvance(widest) * 3 / 2, 1);
        return room / label + 1;
    };
    if (marks(QStringLiteral("00:00")) >= kMinuteMarks) {
        m_time->setFormat(QStringLiteral("hh:mm"));
        m_time->setTickCount(kMinuteMarks);
    } else {
        m_time->setFormat(QStringLiteral("hh:mm:ss"));
        m_time->setTickCount(std::clamp(marks(QStringLiteral("00:00:00")), 2, kMinuteMarks));
    }
}

void ReportChart::FitLegend() {
    // Wide enough for the longest name with its mark, short of half the chart (a longer
    // name ends in "…", whole in its tip).
    QLegend* legend = chart()->legend();
    const QFontMetrics fm(legend->font());
    int widest = 0;
    for (const auto& [name, series] : m_series)
        widest = std::max(widest, fm.horizontalAdvance(name));
    const qreal wanted = widest > 0 ? widest + 3 * fm.height() + 16 : 0;
    legend->setMinimumWidth(std::min(wanted, qreal(width()) / 2));
}

void ReportChart::Clear() {
    m_bins.clear();
    Refresh();
}

int ReportChart::CountAt(const QString& type, qint64 msecsSinceEpoch) const {
    const qint64 second = SecondOf(msecsSinceEpoch);
    if (second > m_newestSecond || second <= m_newestSecond - kSeconds)
        return 0;
    const auto it = m_bins.find(type.isEmpty() ? tr("(no type)") : type);
    return it == m_bins.end() ? 0 : it->second[Bin(second)];
}

QStringList ReportChart::LineNames() const {
    QStringList names;
    for (const auto& [name, series] : m_series)
        names << name;
    return names;
}

void ReportChart::Refresh() {
    MoveTo(SecondOf(QDateTime::currentMSecsSinceEpoch()));
    // The busiest types get lines of their own; the others are added up as one.
    std::vector<std::pair<long long, QString>> totals;
    for (const auto& [name, bins] : m_bins) {
        long long total = 0;
        for (const int n : bins)
            total += n;
        totals.emplace_back(total, name);
    }
    std::sort(totals.begin(), totals.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::map<QString, Bins> lines;
    const QString other = tr("other types");
    for (std::size_t i = 0; i < totals.size(); ++i) {
        const Bins& bins = m_bins[totals[i].second];
        const QString name =
            i < m_maxLines || totals.size() == m_maxLines + 1 ? totals[i].second : other;
        auto [it, added] = lines.try_emplace(name);
        if (added)
            it->second.fill(0);
        for (std::size_t k = 0; k < bins.size(); ++k)
            it->second[k] += bins[k];
    }

    QChart* const c = chart();
    for (auto it = m_series.begin(); it != m_series.end();) {
        if (lines.count(it->first) == 0) {
            c->removeSeries(it->second);
            delete it->second;
            it = m_series.erase(it);
        } else {
            ++it;
        }
    }
    int highest = 1;
    const qint64 first = m_newestSecond - kSeconds + 1;
    for (const auto& [name, bins] : lines) {
        QLineSeries*& series = m_series[name];
        if (series == nullptr) {
            series = new QLineSeries();
            series->setName(name);
            c->addSeries(series);
            series->attachAxis(m_time);
            series->attachAxis(m_count);
        }
        QList<QPointF> points;
        points.reserve(kSeconds);
        for (qint64 s = first; s <= m_newestSecond; ++s) {
            const int n = bins[Bin(s)];
            highest = std::max(highest, n);
            points.append(QPointF(static_cast<qreal>(s * 1000), n));
        }
        series->replace(points);
    }
    FitLegend();
    m_time->setRange(QDateTime::fromMSecsSinceEpoch(first * 1000),
                     QDateTime::fromMSecsSinceEpoch(m_newestSecond * 1000));
    // Whole numbers on the axis: one tick per report up to five, round steps above.
    m_count->setRange(0, highest);
    if (highest <= 5) {
        m_count->setTickType(QValueAxis::TicksFixed);
        m_count->setTickCount(highest + 1);
    } else {
        m_count->setTickType(QValueAxis::TicksDynamic);
        m_count->setTickAnchor(0);
        int step = 1;
        while (highest / step > 5)
            step = step == 1 ? 2 : step == 2 ? 5 : step * 2;
        m_count->setTickInterval(step);
    }
}

}  // namespace morvane
