// What the PBX itself says about a call. Its API answers HTTP 200 to a call it refused and
// says so in the JSON body: {"status":"Failed","errcode":10005,"errmsg":"TOKEN INVALID"}.
// No sockets here: the exchange hands over the reply's body once the reply is whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvane {

// The longest verdict text kept; a longer message is cut (at a character's start) and ends
// with "…".
inline constexpr std::size_t kMaxPbxFailureBytes = 200;

// The failure a reply body reports, as "<status>: <errcode> <errmsg>" ("Failed: 10005
// TOKEN INVALID"), with the parts the body lacks left out ("10005 TOKEN INVALID" without a
// status). The body reports a failure when it is a JSON object (blanks around it allowed)
// whose top-level "status" is a string other than "Success" in any case, or whose
// top-level "errcode" is a number, or a string holding an integer, other than zero. A
// "status" of "Success" is not repeated beside a non-zero code. Control characters in
// the texts become blanks, and the whole is cut at kMaxPbxFailureBytes.
// Empty when the body is not JSON, not an object, or reports no failure.
std::string PbxFailure(std::string_view body);

}  // namespace morvane
