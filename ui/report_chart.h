// Reports per second over the last five minutes, one line per event type.
#pragma once

#include <QChartView>
#include <QDateTime>
#include <QString>
#include <QTimer>
#include <array>
#include <cstdint>
#include <map>

class QLineSeries;
class QDateTimeAxis;
class QValueAxis;

namespace morvane {

class ReportChart : public QChartView {
    Q_OBJECT
  public:
    static constexpr int kSeconds = 300;
    // Lines of their own for this many event types at most (the busiest; fewer when the
    // legend beside them has no room for more); the rest share one.
    static constexpr std::size_t kMaxLines = 5;

    explicit ReportChart(QWidget* parent = nullptr);

    // One report of `type` (empty: none) received at `msecsSinceEpoch`.
    void AddReport(qint64 msecsSinceEpoch, const QString& type);
    void Clear();

    // Reports of `type` in the second that holds `msecsSinceEpoch` (0 outside the window).
    int CountAt(const QString& type, qint64 msecsSinceEpoch) const;
    // The lines as drawn now: their names.
    QStringList LineNames() const;

  public slots:
    // Moves the window to now and redraws (every second while shown).
    void Refresh();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void Retranslate();
    void FitLegend();
    using Bins = std::array<int, kSeconds>;
    void MoveTo(qint64 second);

    std::map<QString, Bins> m_bins;  // by event type; bin = second % kSeconds
    qint64 m_newestSecond = 0;       // the window holds (newest - kSeconds, newest]
    std::size_t m_maxLines = kMaxLines;
    std::map<QString, QLineSeries*> m_series;
    QDateTimeAxis* m_time = nullptr;
    QValueAxis* m_count = nullptr;
    QTimer m_timer;
};

}  // namespace morvane
