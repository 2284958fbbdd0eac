/*
 * Keeps one entry per exchange number in an ordered map: Begin adds an entry or resets it to live,
 * Cancel marks it, Forget erases it. Accepts therefore also drops reports from forgotten numbers,
 * while ProfileOf still answers for cancelled ones.
 */
#include "ui/exchange_ledger.h"

#include <utility>

namespace morvane {

void ExchangeLedger::Begin(quint64 number, QString profileId) {
    m_entries[number] = Entry{std::move(profileId), Standing::Live};
}

void ExchangeLedger::Cancel(quint64 number) {
    const auto it = m_entries.find(number);
    if (it != m_entries.end())
        it->second.standing = Standing::Cancelled;
}

void ExchangeLedger::Forget(quint64 number) {
    m_entries.erase(number);
}

bool ExchangeLedger::Accepts(quint64 number) const {
    if (number == 0)
        return true;
    const auto it = m_entries.find(number);
    return it != m_entries.end() && it->second.standing == Standing::Live;
}

QString ExchangeLedger::ProfileOf(quint64 number) const {
    const auto it = m_entries.find(number);
    return it != m_entries.end() ? it->second.profileId : QString();
}

}  // namespace morvane
