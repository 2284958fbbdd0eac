// The event log log.txt: one "MyLogInfo: " line per report. Its owner (the window, the
// listen command, a test) makes one and hands it to the report server; appends and Clear
// Records' delete go through it. Appends never overlap; a delete does not wait for one, and
// the append's lines then go to the new file.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"

namespace morvane {

class EventLog {
  public:
    // Makes what was written reach stable storage (fdatasync by default); true once it has.
    // Tests put in one that records the order of events, blocks or fails.
    using Sync = std::function<bool(int fd)>;

    // `path` is log.txt in the working directory by default.
    explicit EventLog(std::string path = "log.txt", Sync sync = {});

    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    const std::string& Path() const { return m_path; }

    // Appends one line per text, in order and in one write: the prefix
    // "MyLogInfo: H:M:S:ms ", the text as data made one line (AppendAsOneLine), then
    // CR LF. A line can never start inside a report.
    // Returns true only once every line is in the file and on stable storage (the write is
    // synced before the call returns); otherwise none of them is (lines cut short, or
    // whose sync failed, are taken back) and *why (when given) says why. The file is kept
    // open between appends and opened again when it has been deleted or replaced. A file
    // that, when opened, does not end with a line end (a crash left half a line) gets one
    // first, so the torn line stays a line of its own and the next report starts a new one.
    //
    // `meanwhile`, when given, is called once the lines are written and the device has been
    // asked to write them, before the wait for the sync: work done there overlaps the
    // device's. It is called at most once, and not at all when the lines could not be
    // written; it must not call back into this log.
    bool Append(const std::vector<std::string_view>& texts, std::string* why = nullptr,
                const std::function<void()>& meanwhile = {});
    bool Append(std::string_view text, std::string* why = nullptr);

    // Deletes the file (Clear Records); a missing file is not an error. The next append
    // creates it anew. Returns at once, also while an append waits for its sync: that
    // append's lines are then written again, to the new file.
    void Delete();

  private:
    // An open descriptor for the file at m_path, opening it when needed; false with the
    // reason when it cannot be opened. Caller holds m_lock.
    bool OpenLocked(std::string* why);

    // Writes `lines` at the end of the open file and syncs them, calling `meanwhile` (when
    // given) between the two; on a failure takes back what was written. Caller holds m_lock.
    bool WriteSyncedLocked(std::string_view lines, std::string* why,
                           const std::function<void()>* meanwhile = nullptr);

    const std::string m_path;
    const Sync m_sync;
    std::mutex m_lock;
    UniqueFd m_file;
};

// Appends `json` to `out` as one line that a JSON parser reads as the same value: a
// control character (line breaks included) outside a string is white space, written as one
// space; inside a string it cannot stand raw, and is written as its \u00XX escape. Every
// other byte is copied as it is.
void AppendAsOneLine(std::string_view json, std::string& out);

// The first complete JSON object in `text`: from the first '{' to its matching '}'
// inclusive, aware of strings and escapes; to the end of the text when it never
// closes; empty when there is no '{'.
std::string_view FirstJsonObject(std::string_view text);

}  // namespace morvane
