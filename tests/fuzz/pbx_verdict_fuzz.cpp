// Feeds arbitrary reply bodies to the PBX's verdict. Whatever a body holds, the verdict is
// one line of valid UTF-8 within its limit, without blanks at either end, and only a JSON
// object gives one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/pbx_verdict.h"

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

// Every character whole: a lead byte followed by as many continuation bytes as it says.
bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80             ? 1
                                   : (lead & 0xE0) == 0xC0 ? 2
                                   : (lead & 0xF0) == 0xE0 ? 3
                                   : (lead & 0xF8) == 0xF0 ? 4
                                                           : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string verdict = morvane::PbxFailure(body);
    if (verdict.empty())
        return 0;
    Check(verdict.size() <= morvane::kMaxPbxFailureBytes);
    Check(IsUtf8(verdict));
    Check(verdict.front() != ' ' && verdict.back() != ' ');
    for (const char c : verdict) {
        const auto byte = static_cast<unsigned char>(c);
        Check(byte >= 0x20 && byte != 0x7f);
    }
    const auto parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    Check(!parsed.is_discarded() && parsed.is_object());
    return 0;
}
