// The life of one report server connection: the states it passes through and the events
// that move it, in one table. A connection that stays open (HTTP/1.1 keep-alive) goes from
// its answer back to Reading for the next request. The event loop drives each connection
// through these; the rules hold no socket and no clock, so they can be checked on their own.
#pragma once

#include <optional>
#include <string_view>

namespace morvane {

enum class ConnectionState {
    // Reading its report (over TLS: the handshake too), or on a connection that stays open,
    // waiting for and reading its next one.
    Reading,
    // The same, while an interim reply (100 Continue, TLS handshake bytes) waits for room
    // in the sender's window.
    ReadingBlocked,
    // Its HTTP report is with the log writer: it is answered once the report is logged (or
    // cannot be). Nothing more is read.
    Logging,
    // The same, with an interim reply still waiting for room.
    LoggingBlocked,
    // Logging when the server stopped: once the report is logged it is answered and closed
    // at once, without draining.
    Stopping,
    // The same, with an interim reply still waiting for room.
    StoppingBlocked,
    // Answered: the answer waits for room in the sender's window; draining follows.
    Answering,
    // Answered on a connection that stays open: the answer waits for room in the sender's
    // window; then the next request is read (Reading again).
    Keeping,
    // Refused: the refusal waits for room; draining follows.
    Refusing,
    // Answered: what the sender still sends is read and dropped until it closes, for a
    // bounded time, so that it sees the answer and a close rather than a reset. Bytes it
    // sent after its report are recorded as not read.
    Draining,
    // The same after a refusal, which has already said that nothing was logged.
    DrainingRefused,
    Closed,
};

enum class ConnectionEvent {
    Blocked,  // bytes to send could not all go at once: the rest waits for room
    Flushed,  // everything to send has gone out
    Taken,    // its HTTP report was handed to the log writer
    Answer,   // an answer is sent (after the log, or at once), then the connection drains
    Keep,     // an answer is sent, and the connection stays open for the next request
    Refuse,   // a refusal is sent, then the connection drains
    Stop,     // the server stops
    Close,    // closed: the sender left or failed, a time bound passed, or draining ended
};

// The state `event` moves `from` to; none when the event cannot happen in that state.
std::optional<ConnectionState> NextConnectionState(ConnectionState from, ConnectionEvent event);

// For diagnostics and tests.
std::string_view ConnectionStateName(ConnectionState state);
std::string_view ConnectionEventName(ConnectionEvent event);

// One connection's state; it moves only through NextConnectionState.
class ConnectionStateMachine {
  public:
    ConnectionState State() const { return m_state; }

    // Moves on `event`. False, and the state stays, when the event is not allowed in it.
    bool On(ConnectionEvent event);

    bool Closed() const { return m_state == ConnectionState::Closed; }
    // Its HTTP report is with the log writer (stopping or not).
    bool Logging() const;
    // Reading and dropping after its answer.
    bool Draining() const {
        return m_state == ConnectionState::Draining || m_state == ConnectionState::DrainingRefused;
    }
    // Bytes wait for room in the sender's window.
    bool Blocked() const;
    // The server stopped while its report was with the log writer.
    bool Stopping() const {
        return m_state == ConnectionState::Stopping || m_state == ConnectionState::StoppingBlocked;
    }
    // What it was answered is a refusal.
    bool Refused() const {
        return m_state == ConnectionState::Refusing || m_state == ConnectionState::DrainingRefused;
    }

  private:
    ConnectionState m_state = ConnectionState::Reading;
};

}  // namespace morvane
