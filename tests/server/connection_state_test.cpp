// The life of a report server connection: every state against every event, and the paths
// a connection takes through them.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/connection_state.h"

namespace morvane {
namespace {

using S = ConnectionState;
using E = ConnectionEvent;

// Every ConnectionState, in the same order as kTable's rows. The first test checks the rows
// against this list.
constexpr std::array kStates = {S::Reading,        S::ReadingBlocked,  S::Logging,
                                S::LoggingBlocked, S::Stopping,        S::StoppingBlocked,
                                S::Answering,      S::Keeping,         S::Refusing,
                                S::Draining,       S::DrainingRefused, S::Closed};
// The event order here fixes the column order of each TransitionRow.
constexpr std::array kEvents = {E::Blocked, E::Flushed, E::Taken, E::Answer,
                                E::Keep,    E::Refuse,  E::Stop,  E::Close};

// One row per state, one column per event in the order of kEvents; nullopt: not allowed.
constexpr std::optional<S> No = std::nullopt;
// One state and where each event takes it; an empty cell means the event is refused in that state.
struct TransitionRow {
    S from;
    std::array<std::optional<S>, kEvents.size()> to;
};
// clang-format off
const std::vector<TransitionRow> kTable = {
    //                    Blocked             Flushed             Taken                Answer        Keep        Refuse       Stop                Close
    {S::Reading,         {S::ReadingBlocked,  S::Reading,         S::Logging,          S::Answering, S::Keeping, S::Refusing, S::Closed,          S::Closed}},
    {S::ReadingBlocked,  {S::ReadingBlocked,  S::Reading,         S::LoggingBlocked,   S::Answering, S::Keeping, S::Refusing, S::Closed,          S::Closed}},
    {S::Logging,         {S::LoggingBlocked,  S::Logging,         No,                  S::Answering, S::Keeping, No,          S::Stopping,        S::Closed}},
    {S::LoggingBlocked,  {S::LoggingBlocked,  S::Logging,         No,                  S::Answering, S::Keeping, No,          S::StoppingBlocked, S::Closed}},
    {S::Stopping,        {S::StoppingBlocked, S::Stopping,        No,                  No,           No,         No,          S::Stopping,        S::Closed}},
    {S::StoppingBlocked, {S::StoppingBlocked, S::Stopping,        No,                  No,           No,         No,          S::StoppingBlocked, S::Closed}},
    {S::Answering,       {S::Answering,       S::Draining,        No,                  No,           No,         No,          S::Closed,          S::Closed}},
    {S::Keeping,         {S::Keeping,         S::Reading,         No,                  No,           No,         No,          S::Closed,          S::Closed}},
    {S::Refusing,        {S::Refusing,        S::DrainingRefused, No,                  No,           No,         No,          S::Closed,          S::Closed}},
    {S::Draining,        {No,                 No,                 No,                  No,           No,         No,          S::Closed,          S::Closed}},
    {S::DrainingRefused, {No,                 No,                 No,                  No,           No,         No,          S::Closed,          S::Closed}},
    {S::Closed,          {No,                 No,                 No,                  No,           No,         No,          No,                 No}},
};
// clang-format on

// A machine brought to `state` from Reading, the way a connection gets there.
ConnectionStateMachine Reach(S state) {
    // Each target appears once and every path uses only allowed events, so exactly one path runs.
    // Reading needs no events; Draining is reached by Answer then Flushed.
    const std::vector<std::pair<S, std::vector<E>>> paths = {
        {S::Reading, {}},
        {S::ReadingBlocked, {E::Blocked}},
        {S::Logging, {E::Taken}},
        {S::LoggingBlocked, {E::Blocked, E::Taken}},
        {S::Stopping, {E::Taken, E::Stop}},
        {S::StoppingBlocked, {E::Blocked, E::Taken, E::Stop}},
        {S::Answering, {E::Blocked, E::Answer}},
        {S::Keeping, {E::Taken, E::Keep}},
        {S::Refusing, {E::Blocked, E::Refuse}},
        {S::Draining, {E::Answer, E::Flushed}},
        {S::DrainingRefused, {E::Refuse, E::Flushed}},
        {S::Closed, {E::Close}},
    };
    ConnectionStateMachine machine;
    for (const auto& [to, events] : paths) {
        if (to != state)
            continue;
        // EXPECT_TRUE flags a path the machine refuses, which would leave the machine short of the
        // state asked for.
        for (E event : events)
            EXPECT_TRUE(machine.On(event));
    }
    return machine;
}

// Comparing names makes a failure print readable states, with a refused event shown as "not
// allowed".
std::string Name(std::optional<S> state) {
    return state ? std::string(ConnectionStateName(*state)) : "not allowed";
}

TEST(ConnectionStateTest, EveryStateAgainstEveryEvent) {
    // Twelve states times eight events gives 96 cells. The size and order checks guard against a
    // row added or moved without the matching state.
    ASSERT_EQ(kTable.size(), kStates.size()) << "a state without a row";
    for (std::size_t s = 0; s < kStates.size(); ++s) {
        const TransitionRow& row = kTable[s];
        ASSERT_EQ(row.from, kStates[s]) << "rows out of order";
        for (std::size_t e = 0; e < kEvents.size(); ++e) {
            // NextConnectionState is checked on its own, without a machine, against every cell.
            EXPECT_EQ(Name(NextConnectionState(row.from, kEvents[e])), Name(row.to[e]))
                << ConnectionStateName(row.from) << " + " << ConnectionEventName(kEvents[e]);
        }
    }
}

// The machine moves as the table says, and an event the state does not allow leaves it
// where it was.
TEST(ConnectionStateTest, MachineFollowsTheTable) {
    for (const TransitionRow& row : kTable) {
        for (std::size_t e = 0; e < kEvents.size(); ++e) {
            // A fresh machine for each cell, so each event is tried from the row's state alone.
            ConnectionStateMachine machine = Reach(row.from);
            ASSERT_EQ(machine.State(), row.from);
            const bool allowed = machine.On(kEvents[e]);
            EXPECT_EQ(allowed, row.to[e].has_value())
                << ConnectionStateName(row.from) << " + " << ConnectionEventName(kEvents[e]);
            // A refused event makes On return false and leaves the state as it was. For example,
            // Stopping plus Taken stays Stopping.
            EXPECT_EQ(Name(machine.State()), Name(row.to[e] ? row.to[e] : row.from))
                << ConnectionStateName(row.from) << " + " << ConnectionEventName(kEvents[e]);
        }
    }
}

// What the server asks of a state: which connections hold a report with the log writer
// (never closed for want of descriptors; answered, not closed, when the server stops),
// which wait for room in the sender's window (closed when that takes too long), which
// read and drop, and which were refused (no note of unread bytes).
TEST(ConnectionStateTest, WhatEachStateMeans) {
    struct Case {
        S state;
        bool logging, blocked, draining, stopping, refused, closed;
    };
    // Logging holds for the three Logging and Stopping states of each kind. Blocked holds for
    // every state waiting on the sender's window, including Answering, Keeping and Refusing. Only
    // Closed reports closed.
    const std::vector<Case> cases = {
        {S::Reading, false, false, false, false, false, false},
        {S::ReadingBlocked, false, true, false, false, false, false},
        {S::Logging, true, false, false, false, false, false},
        {S::LoggingBlocked, true, true, false, false, false, false},
        {S::Stopping, true, false, false, true, false, false},
        {S::StoppingBlocked, true, true, false, true, false, false},
        {S::Answering, false, true, false, false, false, false},
        {S::Keeping, false, true, false, false, false, false},
        {S::Refusing, false, true, false, false, true, false},
        {S::Draining, false, false, true, false, false, false},
        {S::DrainingRefused, false, false, true, false, true, false},
        {S::Closed, false, false, false, false, false, true},
    };
    ASSERT_EQ(cases.size(), kStates.size());
    for (const Case& c : cases) {
        ConnectionStateMachine machine = Reach(c.state);
        ASSERT_EQ(machine.State(), c.state);
        const std::string name(ConnectionStateName(c.state));
        EXPECT_EQ(machine.Logging(), c.logging) << name;
        EXPECT_EQ(machine.Blocked(), c.blocked) << name;
        EXPECT_EQ(machine.Draining(), c.draining) << name;
        EXPECT_EQ(machine.Stopping(), c.stopping) << name;
        EXPECT_EQ(machine.Refused(), c.refused) << name;
        EXPECT_EQ(machine.Closed(), c.closed) << name;
    }
}

// The lives a connection leads, event by event.
TEST(ConnectionStateTest, Lives) {
    struct Case {
        const char* what;
        std::vector<E> events;
        S end;
    };
    // The cases are traced from Reading. For example, refused at once goes Reading, Refusing,
    // DrainingRefused. The last one goes Keeping, then Reading on Flushed, then Refusing.
    const std::vector<Case> cases = {
        {"logged, answered at once, drained",
         {E::Taken, E::Answer, E::Flushed, E::Close},
         S::Closed},
        {"100 Continue waits for room, then the report is logged and answered",
         {E::Blocked, E::Flushed, E::Taken, E::Answer, E::Blocked, E::Flushed},
         S::Draining},
        {"answer queued behind an interim reply that waits",
         {E::Blocked, E::Taken, E::Answer, E::Blocked},
         S::Answering},
        {"refused at once", {E::Refuse, E::Flushed}, S::DrainingRefused},
        {"stopped while logging, then answered and closed",
         {E::Taken, E::Stop, E::Stop, E::Flushed, E::Close},
         S::Closed},
        {"stopped while its answer waits for room",
         {E::Taken, E::Answer, E::Blocked, E::Stop},
         S::Closed},
        {"the sender left while reading", {E::Close}, S::Closed},
        {"two reports on a connection that stays open, the second answer waits for room",
         {E::Taken, E::Keep, E::Flushed, E::Taken, E::Keep, E::Blocked, E::Flushed},
         S::Reading},
        {"a kept connection's last report is answered and drained",
         {E::Taken, E::Keep, E::Flushed, E::Taken, E::Answer, E::Flushed},
         S::Draining},
        {"stopped while a kept connection waits for its next request",
         {E::Taken, E::Keep, E::Flushed, E::Stop},
         S::Closed},
        {"a report without lines is answered at once and the connection kept",
         {E::Keep, E::Flushed, E::Refuse},
         S::Refusing},
    };
    for (const Case& c : cases) {
        ConnectionStateMachine machine;
        // ASSERT stops the case at the first refused event, naming that event and the state it
        // met.
        for (E event : c.events)
            ASSERT_TRUE(machine.On(event)) << c.what << ": " << ConnectionEventName(event) << " in "
                                           << ConnectionStateName(machine.State());
        EXPECT_EQ(machine.State(), c.end) << c.what;
    }
}

}  // namespace
}  // namespace morvane
