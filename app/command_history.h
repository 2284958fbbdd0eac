// The History for the headless commands (--history, --history-file): the same database the
// window reads. Items are handed to the store's writer and never waited for; what could not
// be recorded is counted, and the command says so once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "history/history_store.h"

namespace morvane {

class CommandHistory {
  public:
    CommandHistory() = default;
    ~CommandHistory();
    CommandHistory(const CommandHistory&) = delete;
    CommandHistory& operator=(const CommandHistory&) = delete;

    // Opens `file`, or the user's History when it is not given; false with `*error` (one
    // sentence) when it cannot.
    bool Open(const std::optional<std::string>& file, std::string* error);
    bool IsOpen() const { return m_store != nullptr; }

    // Queues the item for the writer; never waits. Nothing when not open.
    void Add(const ExchangeItem& item);
    void Add(const ReportItem& item);

    // The sentence for items not recorded, the first time there are some (and when more
    // were lost since it was last given, with `again`); nullopt when there is nothing new
    // to say.
    std::optional<std::string> NotRecordedNotice(bool again = false);

    // Writes what is queued and closes the database.
    void Close();

    const std::filesystem::path& Path() const { return m_path; }

  private:
    std::filesystem::path m_path;
    std::unique_ptr<history::Store> m_store;
    std::uint64_t m_said = 0;
};

}  // namespace morvane
