// Feeds arbitrary replies (and HTTP bodies) to the token capture and arbitrary fields to
// the message builder; the store keeps its state from one input to the next. Whatever a
// reply holds, the store only ever holds a token that is safe in a request line, and the
// request line stays one line with exactly the fields and the token in it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "api/request_message.h"
#include "api/token_store.h"

namespace {

// One store for the whole run, so that each input starts from what the last one left.
morvane::TokenStore& Store() {
    static morvane::TokenStore store;
    return store;
}

void Check(bool ok) {
    if (!ok)
        std::abort();
}

// The fields are zero-terminated text: each counts up to its first zero byte.
std::string UpToZero(const std::string& s) {
    return s.substr(0, s.find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const bool asHttp = provider.ConsumeBool();
    const std::string version = provider.ConsumeRandomLengthString(64);
    const std::string name = provider.ConsumeRandomLengthString(64);
    const std::string host = provider.ConsumeRandomLengthString(128);
    const std::string body = provider.ConsumeRandomLengthString(1200);
    const std::string reply = provider.ConsumeRemainingBytesAsString();

    // As an HTTP reply, the body is the text after the first empty line.
    std::optional<std::string_view> httpBody;
    if (asHttp) {
        const auto end = reply.find("\r\n\r\n");
        httpBody =
            end == std::string::npos ? std::string_view() : std::string_view(reply).substr(end + 4);
    }

    morvane::TokenStore& tokens = Store();
    const std::string before = tokens.Current();
    const morvane::TokenCapture result = morvane::CaptureToken(tokens, reply, httpBody);
    const std::string token = tokens.Current();
    Check(token.size() <= morvane::kTokenStoreSize - 1);
    Check(token.find('\0') == std::string::npos);
    Check(morvane::IsRequestLineSafe(token));
    if (result != morvane::TokenCapture::Stored)
        Check(token == before);
    // Without the letters (written out or escaped in JSON) in the reply's text or in the
    // body there is nothing to capture. The body is read whole: a zero byte earlier in the
    // reply does not end it.
    const std::string text = UpToZero(reply) + "\n" + std::string(httpBody.value_or(""));
    if (text.find("token") == std::string::npos && text.find("\\u") == std::string::npos) {
        Check(result == morvane::TokenCapture::Unchanged);
    }

    std::string error;
    const auto message = morvane::BuildApiRequest(tokens, version, name, host, body, &error);
    if (message) {
        Check(message->size() <= morvane::kMaxMessageBytes);
        Check(error.empty());
        const std::string sentBody = UpToZero(body);
        Check(message->size() >= sentBody.size());
        Check(message->compare(message->size() - sentBody.size(), std::string::npos, sentBody) ==
              0);
        const std::string requestLine =
            "POST /api/v" + UpToZero(version) + "/" + UpToZero(name) +
            (morvane::IsTokenlessRequest(name) ? "" : "?token=" + token) + " HTTP/1.1\r\n";
        Check(message->rfind(requestLine, 0) == 0);
    } else {
        Check(!error.empty());
    }
    return 0;
}
