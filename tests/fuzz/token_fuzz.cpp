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

// `text` with each %XX turned back into its byte; any other byte must be one a URI path
// holds as it is (no blank, control, '?', '#' or '%' of its own).
std::string PercentDecoded(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            Check(i + 2 < text.size());
            const int high = hex(text[i + 1]);
            const int low = hex(text[i + 2]);
            Check(high >= 0 && low >= 0);
            out += static_cast<char>(high * 16 + low);
            i += 2;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        Check(byte > ' ' && byte < 0x7f && c != '?' && c != '#');
        out += c;
    }
    return out;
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
        // One request line: its target is the fields, each byte a URI path cannot hold as
        // it is percent-encoded, then the token (the whole query) unless the request goes
        // without it.
        const std::string_view line = std::string_view(*message).substr(0, message->find("\r\n"));
        const std::string_view head = "POST /api/v";
        const std::string_view tail = " HTTP/1.1";
        Check(line.size() >= head.size() + tail.size() && line.starts_with(head) &&
              line.ends_with(tail));
        std::string_view path = line.substr(head.size(), line.size() - head.size() - tail.size());
        if (!morvane::IsTokenlessRequest(name)) {
            const std::string query = "?token=" + token;
            Check(path.ends_with(query));
            path.remove_suffix(query.size());
        }
        Check(PercentDecoded(path) == UpToZero(version) + "/" + UpToZero(name));
    } else {
        Check(!error.empty());
    }
    return 0;
}
