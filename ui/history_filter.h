// Search and filter over the history, and the bar that sets them.
#pragma once

#include <QSortFilterProxyModel>
#include <QWidget>
#include <chrono>
#include <optional>
#include <string>

#include "history/history_store.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QSpinBox;

namespace morvane {

class HistoryModel;
struct HistoryRecord;

// Failed: every item shown as failed (an exchange without a whole reply or whose reply
// said the call failed, a report not logged); PbxFailed: exchanges whose reply said so.
enum class StatusClass { Any, Success, Redirect, ClientError, ServerError, Failed, PbxFailed };

struct HistoryCriteria {
    // Found in any text of the item that its kind shows (name, peer, status, outcome, the
    // bytes of the request, the reply or the report); ASCII letters in any case.
    std::string text;
    // Exchanges count as a request and a reply: one shows when either part is wanted, and
    // the text is looked for in the wanted parts.
    bool requests = true;
    bool replies = true;
    bool reports = true;
    std::string eventType;  // exact; empty: any. Set, only reports of that type show.
    std::string sender;     // part of the peer's address; empty: any
    StatusClass status = StatusClass::Any;
    // "What came after": the exchange at this source row and the reports received from its
    // start until `within` after its end.
    std::optional<std::size_t> afterRow;
    std::chrono::seconds within{10};
};

// The same criteria as the database's queries take: the sender is where the address
// begins, the text is searched as words, and "what came after" starts from the exchange of
// id `afterId` (afterRow is the in-memory history's business).
history::Criteria StoreCriteria(const HistoryCriteria& criteria,
                                std::optional<std::int64_t> afterId);

class HistoryFilter : public QSortFilterProxyModel {
    Q_OBJECT
  public:
    explicit HistoryFilter(QObject* parent = nullptr);

    void SetHistory(HistoryModel* model);
    void SetCriteria(const HistoryCriteria& criteria);
    const HistoryCriteria& Criteria() const { return m_criteria; }

    // Whether one record passes (the proxy asks this per row).
    bool Accepts(const HistoryRecord& record, std::size_t row) const;

  protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

  private:
    HistoryModel* m_history = nullptr;
    HistoryCriteria m_criteria;
    std::string m_lowerText;
    std::int64_t m_afterFromUs = 0;
    std::int64_t m_afterToUs = 0;
};

// The bar above the history table: search text, kinds, event type, sender, status class
// and "what came after". It says what it wants through CriteriaChanged.
class HistoryFilterBar : public QWidget {
    Q_OBJECT
  public:
    explicit HistoryFilterBar(QWidget* parent = nullptr);

    // Criteria from the fields; afterRow is the panel's business and stays unset here.
    HistoryCriteria Criteria() const;
    bool CameAfter() const;

    QLineEdit* SearchField() const { return m_search; }
    QCheckBox* CameAfterCheck() const { return m_cameAfter; }
    // The controls in the order Tab goes through them.
    QList<QWidget*> FocusOrder() const;

  public slots:
    void AddEventType(const QString& type);
    void ResetEventTypes();

  signals:
    void CriteriaChanged();

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void Retranslate();

    QLineEdit* m_search = nullptr;
    QCheckBox* m_requests = nullptr;
    QCheckBox* m_replies = nullptr;
    QCheckBox* m_reports = nullptr;
    QComboBox* m_eventType = nullptr;
    QLineEdit* m_sender = nullptr;
    QComboBox* m_status = nullptr;
    QCheckBox* m_cameAfter = nullptr;
    QSpinBox* m_within = nullptr;
};

}  // namespace morvane
