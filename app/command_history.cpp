/*
 * Wraps a history::Store for the headless commands: Open chooses the file and opens the store, the
 * Add overloads pass items on only while a store is open, and NotRecordedNotice turns the store's
 * count of lost items into a sentence. m_said keeps the count last said, and Close also runs from
 * the destructor.
 */
#include "app/command_history.h"

namespace morvane {

CommandHistory::~CommandHistory() {
    Close();
}

bool CommandHistory::Open(const std::optional<std::string>& file, std::string* error) {
    m_path = file ? std::filesystem::path(*file) : history::DefaultPath();
    if (m_path.empty()) {
        *error =
            "the history has no place: neither XDG_DATA_HOME nor HOME names a folder (give "
            "--history-file)";
        return false;
    }
    history::Message why;
    m_store = history::Store::Open(m_path, &why);
    if (!m_store) {
        *error = why.English();
        return false;
    }
    return true;
}

void CommandHistory::Add(const ExchangeItem& item) {
    if (m_store)
        m_store->Add(item);
}

void CommandHistory::Add(const ReportItem& item) {
    if (!m_store)
        return;
    // The store keeps no unmasked copy of the log's line: it is not queued either.
    ReportItem kept = item;
    kept.loggedText.clear();
    m_store->Add(std::move(kept));
}

std::optional<std::string> CommandHistory::NotRecordedNotice(bool again) {
    if (!m_store)
        return std::nullopt;
    const std::uint64_t lost = m_store->NotRecorded();
    // The first loss is always said; a later count only with again. Example: lost 3 with m_said 0
    // gives a notice and m_said 3; lost 5 then needs again.
    if (lost == m_said || (m_said != 0 && !again))
        return std::nullopt;
    m_said = lost;
    std::string why = m_store->LastError();
    if (why.empty())
        why = "the history fell behind";
    return std::to_string(lost) + (lost == 1 ? " item was" : " items were") +
           " not recorded in the history " + m_path.string() + " (" + why + ")";
}

void CommandHistory::Close() {
    if (m_store)
        m_store->Close();
}

}  // namespace morvane
