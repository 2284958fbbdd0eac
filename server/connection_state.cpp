/*
 * The transitions of a report server connection's state, as a pure function of state and event,
 * wrapped by ConnectionStateMachine, which keeps the current state. On applies an event only when
 * the function allows it; Logging and Blocked group the states for callers. The "Blocked" variants
 * mark output waiting for room; Flushed clears them. An example path runs Reading, Taken to
 * Logging, Blocked to LoggingBlocked, Stop to StoppingBlocked, then Flushed to Stopping.
 */
#include "server/connection_state.h"

namespace morvane {

std::optional<ConnectionState> NextConnectionState(ConnectionState from, ConnectionEvent event) {
    using S = ConnectionState;
    using E = ConnectionEvent;
    // Checked before Close, so even Close is refused once a connection is closed.
    if (from == S::Closed)
        return std::nullopt;  // nothing happens to a closed connection
    // Close ends a connection from any other state.
    if (event == E::Close)
        return S::Closed;
    switch (from) {
        case S::Reading:
        case S::ReadingBlocked:
            switch (event) {
                case E::Blocked:
                    return S::ReadingBlocked;
                case E::Flushed:
                    return S::Reading;
                case E::Taken:
                    // Taking the report keeps the blocked flag: ReadingBlocked becomes
                    // LoggingBlocked.
                    return from == S::Reading ? S::Logging : S::LoggingBlocked;
                case E::Answer:
                    return S::Answering;
                case E::Keep:
                    return S::Keeping;
                case E::Refuse:
                    return S::Refusing;
                case E::Stop:
                    // Stop while still reading closes at once; only a report already taken goes
                    // through Stopping.
                    return S::Closed;
                case E::Close:
                    break;
            }
            break;
        case S::Logging:
        case S::LoggingBlocked:
            // Nothing more of the report is read; the TLS session may still have bytes
            // to send of its own.
            switch (event) {
                case E::Blocked:
                    return S::LoggingBlocked;
                case E::Flushed:
                    return S::Logging;
                case E::Answer:
                    return S::Answering;  // after what waits for room, if anything does
                case E::Keep:
                    return S::Keeping;
                case E::Stop:
                    // The blocked flag carries over into the stopping states.
                    return from == S::Logging ? S::Stopping : S::StoppingBlocked;
                default:
                    break;
            }
            break;
        case S::Stopping:
        case S::StoppingBlocked:
            // Once logged, it is sent its answer as far as that goes at once, and closed.
            switch (event) {
                case E::Blocked:
                    return S::StoppingBlocked;
                case E::Flushed:
                    return S::Stopping;
                case E::Stop:
                    // A repeated Stop is accepted without change, so On returns true.
                    return from;
                default:
                    break;
            }
            break;
        case S::Answering:
        case S::Refusing:
            switch (event) {
                case E::Blocked:
                    return from;
                case E::Flushed:
                    // Blocked leaves these states as they are; once flushed, the answer or refusal
                    // moves to its draining state.
                    return from == S::Answering ? S::Draining : S::DrainingRefused;
                case E::Stop:
                    return S::Closed;
                default:
                    break;
            }
            break;
        case S::Keeping:
            // Once the answer has gone, the next request on the connection is read.
            switch (event) {
                case E::Blocked:
                    return S::Keeping;
                case E::Flushed:
                    // Keeping leads back to Reading.
                    return S::Reading;
                case E::Stop:
                    return S::Closed;
                default:
                    break;
            }
            break;
        case S::Draining:
        case S::DrainingRefused:
            // A draining connection only closes, through Stop or Close.
            if (event == E::Stop)
                return S::Closed;
            break;
        case S::Closed:
            break;
    }
    // Any pair not listed is refused, for example Taken while Answering or Flushed while Draining.
    return std::nullopt;
}

std::string_view ConnectionStateName(ConnectionState state) {
    switch (state) {
        case ConnectionState::Reading:
            return "Reading";
        case ConnectionState::ReadingBlocked:
            return "ReadingBlocked";
        case ConnectionState::Logging:
            return "Logging";
        case ConnectionState::LoggingBlocked:
            return "LoggingBlocked";
        case ConnectionState::Stopping:
            return "Stopping";
        case ConnectionState::StoppingBlocked:
            return "StoppingBlocked";
        case ConnectionState::Answering:
            return "Answering";
        case ConnectionState::Keeping:
            return "Keeping";
        case ConnectionState::Refusing:
            return "Refusing";
        case ConnectionState::Draining:
            return "Draining";
        case ConnectionState::DrainingRefused:
            return "DrainingRefused";
        case ConnectionState::Closed:
            return "Closed";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

std::string_view ConnectionEventName(ConnectionEvent event) {
    switch (event) {
        case ConnectionEvent::Blocked:
            return "Blocked";
        case ConnectionEvent::Flushed:
            return "Flushed";
        case ConnectionEvent::Taken:
            return "Taken";
        case ConnectionEvent::Answer:
            return "Answer";
        case ConnectionEvent::Keep:
            return "Keep";
        case ConnectionEvent::Refuse:
            return "Refuse";
        case ConnectionEvent::Stop:
            return "Stop";
        case ConnectionEvent::Close:
            return "Close";
    }
    return "?";
}

bool ConnectionStateMachine::On(ConnectionEvent event) {
    // A refused event leaves the state unchanged and returns false.
    const std::optional<ConnectionState> next = NextConnectionState(m_state, event);
    if (!next)
        return false;
    m_state = *next;
    return true;
}

// True while the report is being logged, including the stopping states, which still log before
// closing.
bool ConnectionStateMachine::Logging() const {
    switch (m_state) {
        case ConnectionState::Logging:
        case ConnectionState::LoggingBlocked:
        case ConnectionState::Stopping:
        case ConnectionState::StoppingBlocked:
            return true;
        default:
            return false;
    }
}

// True for the three blocked states and for Answering, Keeping and Refusing, which have output
// pending until Flushed; the draining states are not blocked.
bool ConnectionStateMachine::Blocked() const {
    switch (m_state) {
        case ConnectionState::ReadingBlocked:
        case ConnectionState::LoggingBlocked:
        case ConnectionState::StoppingBlocked:
        case ConnectionState::Answering:
        case ConnectionState::Keeping:
        case ConnectionState::Refusing:
            return true;
        default:
            return false;
    }
}

}  // namespace morvane
