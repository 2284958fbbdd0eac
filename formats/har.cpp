#include "formats/har.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/http_status.h"
#include "formats/json_pretty.h"
#include "core/text.h"
#include "core/version.h"

namespace morvane {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::string_view_literals;

constexpr std::string_view kTail = "\n]}}\n";
// The most of its write buffer a HAR file writer keeps between batches.
constexpr std::size_t kWriteBufferKept = 1 << 20;

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    if (i + 1 == data.size()) {
        const unsigned v = byte(i) << 16;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=' || c == '\n' || c == '\r')
            continue;
        const char* const at = std::strchr(kBase64, c);
        if (at == nullptr || c == '\0')
            return std::nullopt;
        v = (v << 6) | static_cast<unsigned>(at - kBase64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xFF);
        }
    }
    return out;
}

// Bytes for "_item": a string when they are UTF-8, otherwise {"base64": ...}.
Json Bytes(std::string_view data) {
    if (IsValidUtf8(data))
        return std::string(data);
    return Json{{"base64", Base64Encode(data)}};
}

// The bytes a "_item" member holds, taken out of it (the entry is dropped next).
std::string BytesFrom(Json& value) {
    if (value.is_string())
        return std::move(value.get_ref<std::string&>());
    if (value.is_object() && value.contains("base64") && value["base64"].is_string()) {
        if (auto decoded = Base64Decode(value["base64"].get<std::string>()))
            return *decoded;
    }
    return {};
}

Json Headers(const HttpText& message) {
    Json headers = Json::array();
    for (const auto& [name, value] : message.headers)
        headers.push_back({{"name", name}, {"value", value}});
    return headers;
}

std::string_view HeaderValue(const HttpText& message, std::string_view name) {
    for (const auto& [n, v] : message.headers) {
        if (EqualsNoCase(n, name))
            return v;
    }
    return {};
}

Json QueryString(std::string_view target) {
    Json params = Json::array();
    const std::size_t query = target.find('?');
    if (query == std::string_view::npos)
        return params;
    std::string_view rest = target.substr(query + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view param = rest.substr(0, amp);
        const std::size_t eq = param.find('=');
        params.push_back(
            {{"name", param.substr(0, eq)},
             {"value", eq == std::string_view::npos ? std::string_view() : param.substr(eq + 1)}});
        if (amp == std::string_view::npos)
            break;
        rest = rest.substr(amp + 1);
    }
    return params;
}

std::string MimeType(const HttpText& message) {
    const std::string_view type = HeaderValue(message, "Content-Type");
    return type.empty() ? std::string("application/json") : std::string(type);
}

double Milliseconds(std::chrono::microseconds d) {
    return static_cast<double>(d.count()) / 1000.0;
}

std::string Dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string UrlHost(std::string_view host) {
    std::string text(host);
    if (text.find(':') != std::string::npos && text.front() != '[') {
        text.insert(text.begin(), '[');
        text.push_back(']');
    }
    return text;
}

Json ExchangeEntry(const ExchangeItem& item) {
    const HttpText request = SplitHttpText(item.request);
    const HttpText reply = SplitHttpText(item.reply);
    const RequestLine line = SplitRequestLine(request.startLine);
    const StatusLine status = SplitStatusLine(reply.startLine);
    const double ms = Milliseconds(item.duration);

    Json entry;
    entry["startedDateTime"] = HarTime(item.started);
    entry["time"] = ms;
    Json req;
    req["method"] = line.method.empty() ? std::string_view("POST") : line.method;
    req["url"] = std::string(item.https ? "https://" : "http://") + UrlHost(item.host) + ":" +
                 std::to_string(item.port) + std::string(line.target);
    req["httpVersion"] = line.version.empty() ? std::string_view("HTTP/1.1") : line.version;
    req["cookies"] = Json::array();
    req["headers"] = Headers(request);
    req["queryString"] = QueryString(line.target);
    req["postData"] = {{"mimeType", MimeType(request)}, {"text", request.body}};
    req["headersSize"] = request.http ? static_cast<long long>(request.headSize) : -1;
    req["bodySize"] = request.body.size();
    entry["request"] = std::move(req);

    Json res;
    res["status"] = item.statusCode;
    res["statusText"] = item.statusText;
    res["httpVersion"] = status.version.empty() ? std::string_view("HTTP/1.1") : status.version;
    res["cookies"] = Json::array();
    res["headers"] = Headers(reply);
    Json content = {{"size", reply.body.size()}, {"mimeType", MimeType(reply)}};
    if (IsValidUtf8(reply.body)) {
        content["text"] = reply.body;
    } else {
        content["text"] = Base64Encode(reply.body);
        content["encoding"] = "base64";
    }
    res["content"] = std::move(content);
    res["redirectURL"] = "";
    res["headersSize"] = reply.http ? static_cast<long long>(reply.headSize) : -1;
    res["bodySize"] = item.reply.empty() ? -1 : static_cast<long long>(reply.body.size());
    entry["response"] = std::move(res);
    entry["cache"] = Json::object();
    // The exchange knows only its whole time: the wait holds it.
    entry["timings"] = {{"blocked", -1}, {"dns", -1},  {"connect", -1}, {"ssl", -1},
                        {"send", 0},     {"wait", ms}, {"receive", 0}};
    entry["_kind"] = "exchange";
    entry["_item"] = {{"requestName", Bytes(item.requestName)},
                      {"host", Bytes(item.host)},
                      {"port", item.port},
                      {"https", item.https},
                      {"request", Bytes(item.request)},
                      {"reply", Bytes(item.reply)},
                      {"statusCode", item.statusCode},
                      {"statusText", Bytes(item.statusText)},
                      {"durationMicroseconds", item.duration.count()},
                      {"bytesSent", item.bytesSent},
                      {"bytesReceived", item.bytesReceived},
                      {"failure", static_cast<int>(item.failure)},
                      {"outcome", Bytes(item.outcome)}};
    return entry;
}

// A report's entry is written straight to text, as Dump of the same members in the same
// order would write it (a server archiving every report makes one per report): strings
// escaped as nlohmann's dump escapes them (", \, \b \f \n \r \t, other control characters
// as \u00xx, everything else as it is), a string that is not UTF-8 handed to nlohmann
// itself so that its replacement of the bad bytes stays exactly the same.
class EntryText {
  public:
    explicit EntryText(std::string& out) : m_out(out) {}

    EntryText& Raw(std::string_view text) {
        m_out += text;
        return *this;
    }
    // ,"name": (the comma unless first)
    EntryText& Key(std::string_view name, bool first = false) {
        // Our own names, short and with nothing to escape: one append.
        char text[64];
        std::size_t n = 0;
        if (!first)
            text[n++] = ',';
        text[n++] = '"';
        name = name.substr(0, sizeof text - 4);
        std::memcpy(text + n, name.data(), name.size());
        n += name.size();
        text[n++] = '"';
        text[n++] = ':';
        m_out.append(text, n);
        return *this;
    }
    EntryText& String(std::string_view text) {
        const std::size_t start = m_out.size();
        m_out += '"';
        if (!AppendEscaped(text)) {
            m_out.resize(start);
            m_out += Dump(Json(std::string(text)));
            return *this;
        }
        m_out += '"';
        return *this;
    }
    // Two pieces as one string.
    EntryText& String(std::string_view a, std::string_view b, std::string_view c = {}) {
        std::string joined;
        joined.reserve(a.size() + b.size() + c.size());
        joined += a;
        joined += b;
        joined += c;
        return String(joined);
    }
    EntryText& Number(long long value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        m_out.append(digits, end);
        return *this;
    }
    EntryText& Bool(bool value) {
        m_out += value ? "true"sv : "false"sv;
        return *this;
    }
    // "_item" bytes: a string when they are UTF-8 (as IsValidUtf8 reads it), otherwise
    // {"base64":"..."}.
    EntryText& Bytes(std::string_view data) {
        const std::size_t start = m_out.size();
        m_out += '"';
        if (AppendEscaped(data)) {
            m_out += '"';
            return *this;
        }
        m_out.resize(start);
        m_out += "{\"base64\":\""sv;
        m_out += Base64Encode(data);
        m_out += "\"}"sv;
        return *this;
    }
    // [{"name":...,"value":...},...]
    EntryText& NameValues(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
        m_out += '[';
        bool first = true;
        for (const auto& [name, value] : pairs) {
            m_out += first ? "{"sv : ",{"sv;
            first = false;
            Key("name", true).String(name).Key("value").String(value);
            m_out += '}';
        }
        m_out += ']';
        return *this;
    }

  private:
    // How each byte is written in a JSON string: as it is (UTF-8 sequences once checked),
    // as a backslash and a letter, or as \u00xx.
    enum ByteKind : unsigned char { kAsIs, kShort, kLong };
    static constexpr std::array<ByteKind, 256> kKinds = [] {
        std::array<ByteKind, 256> kinds{};
        for (std::size_t c = 0; c < 0x20; ++c)
            kinds[c] = kLong;
        for (const unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'})
            kinds[c] = kShort;
        return kinds;
    }();
    // The bytes an ASCII byte's escape adds to it (0 for the others).
    static constexpr std::array<unsigned char, 256> kExtra = [] {
        std::array<unsigned char, 256> extra{};
        for (std::size_t c = 0; c < 0x80; ++c)
            extra[c] = kKinds[c] == kShort ? 1 : kKinds[c] == kLong ? 5 : 0;
        return extra;
    }();
    static constexpr std::array<char, 256> kShortLetters = [] {
        std::array<char, 256> letters{};
        letters['"'] = '"';
        letters['\\'] = '\\';
        letters['\b'] = 'b';
        letters['\f'] = 'f';
        letters['\n'] = 'n';
        letters['\r'] = 'r';
        letters['\t'] = 't';
        return letters;
    }();

    // `text` escaped, without quotes; false (nothing appended) when it is not UTF-8. One
    // pass checks it and measures the escaped text, a second writes it in place. ASCII text
    // goes sixteen bytes at a time where SSE2 is there: a block without a byte to escape is
    // copied whole.
    bool AppendEscaped(std::string_view text) {
        const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
        const auto* const end = begin + text.size();
        std::size_t size = 0;
        bool ascii = true;
#if defined(__SSE2__)
        const unsigned char* p = begin;
        for (; end - p >= 16; p += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            if (_mm_movemask_epi8(bytes) != 0) {
                ascii = false;
                break;
            }
            size += 16;
            for (int mask = Specials(bytes); mask != 0; mask &= mask - 1)
                size += kExtra[p[__builtin_ctz(static_cast<unsigned>(mask))]];
        }
        for (; ascii && p < end; ++p) {
            ascii = *p < 0x80;
            size += 1 + kExtra[*p];
        }
#else
        ascii = false;
#endif
        if (!ascii) {
            size = 0;
            for (const unsigned char* q = begin; q < end;) {
                if (*q >= 0x80) {
                    const std::size_t n = Utf8SequenceLength(q, end);
                    if (n == 0)
                        return false;
                    size += n;
                    q += n;
                    continue;
                }
                size += 1 + kExtra[*q];
                ++q;
            }
        }
        const std::size_t start = m_out.size();
        m_out.resize(start + size);
        char* out = m_out.data() + start;
        if (size == text.size()) {
            if (!text.empty())  // an empty view may have no data at all
                std::memcpy(out, text.data(), text.size());
            return true;
        }
        const unsigned char* q = begin;
#if defined(__SSE2__)
        if (ascii) {
            for (; end - q >= 16; q += 16) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
                if (Specials(bytes) == 0) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
                    out += 16;
                    continue;
                }
                // The bytes between the escaped ones as they are, each escaped one written.
                int at = 0;
                for (int mask = Specials(bytes); mask != 0; mask &= mask - 1) {
                    const int i = __builtin_ctz(static_cast<unsigned>(mask));
                    for (; at < i; ++at)
                        *out++ = static_cast<char>(q[at]);
                    out = Escaped(q[i], out);
                    at = i + 1;
                }
                for (; at < 16; ++at)
                    *out++ = static_cast<char>(q[at]);
            }
        }
#endif
        while (q < end) {
            if (*q >= 0x80) {
                const std::size_t n = Utf8SequenceLength(q, end);
                std::memcpy(out, q, n);
                out += n;
                q += n;
                continue;
            }
            out = Escaped(*q++, out);
        }
        return true;
    }

    // An ASCII byte as it is written in a JSON string, at out; returns where it ends.
    static char* Escaped(unsigned char c, char* out) {
        static constexpr char kHex[] = "0123456789abcdef";
        switch (kKinds[c]) {
            case kAsIs:
                *out = static_cast<char>(c);
                return out + 1;
            case kShort:
                out[0] = '\\';
                out[1] = kShortLetters[c];
                return out + 2;
            case kLong:
                break;
        }
        std::memcpy(out, "\\u00", 4);
        out[4] = kHex[c >> 4];
        out[5] = kHex[c & 0xf];
        return out + 6;
    }

#if defined(__SSE2__)
    // Which of sixteen ASCII bytes are escaped: a quote, a backslash or a control character.
    static int Specials(__m128i bytes) {
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                      _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                         _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
        return _mm_movemask_epi8(special);
    }
#endif

    // The length of the well-formed UTF-8 sequence at p (no overlong forms, no surrogates,
    // nothing above U+10FFFF); 0 when there is none.
    static std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
        const unsigned char c = *p;
        const auto left = static_cast<std::size_t>(end - p);
        const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
            return i < left && p[i] >= lo && p[i] <= hi;
        };
        if (c >= 0xC2 && c <= 0xDF)
            return cont(1) ? 2 : 0;
        if (c == 0xE0)
            return cont(1, 0xA0) && cont(2) ? 3 : 0;
        if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
            return cont(1) && cont(2) ? 3 : 0;
        if (c == 0xED)
            return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
        if (c == 0xF0)
            return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
        if (c >= 0xF1 && c <= 0xF3)
            return cont(1) && cont(2) && cont(3) ? 4 : 0;
        if (c == 0xF4)
            return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
        return 0;
    }

    std::string& m_out;
};

std::string ReportEntry(const ReportItem& item) {
    const HttpText request = item.http ? SplitHttpText(item.raw) : HttpText{};
    const std::string_view body = item.http ? request.body : std::string_view(item.raw);
    const std::string_view hostHeader = HeaderValue(request, "Host");
    const RequestLine line = SplitRequestLine(request.startLine);
    const std::string_view mime = HeaderValue(request, "Content-Type");

    std::string out;
    out.reserve(1024 + 2 * item.raw.size() + item.json.size() + item.target.size());
    EntryText e(out);
    e.Raw("{").Key("startedDateTime", true).String(HarTime(item.received)).Key("time").Number(0);

    e.Key("request").Raw("{").Key("method", true);
    e.String(item.http ? std::string_view(item.method) : std::string_view("RAW"));
    e.Key("url").String("http://", hostHeader.empty() ? std::string_view("localhost") : hostHeader,
                        item.http && !item.target.empty() ? std::string_view(item.target)
                                                          : std::string_view("/"));
    e.Key("httpVersion").String(line.version.empty() ? std::string_view("HTTP/1.1") : line.version);
    e.Key("cookies").Raw("[]");
    e.Key("headers").NameValues(request.headers);
    std::vector<std::pair<std::string_view, std::string_view>> query;
    if (const std::size_t at = std::string_view(item.target).find('?');
        at != std::string_view::npos) {
        std::string_view rest = std::string_view(item.target).substr(at + 1);
        while (!rest.empty()) {
            const std::size_t amp = rest.find('&');
            const std::string_view param = rest.substr(0, amp);
            const std::size_t eq = param.find('=');
            query.emplace_back(param.substr(0, eq), eq == std::string_view::npos
                                                        ? std::string_view()
                                                        : param.substr(eq + 1));
            if (amp == std::string_view::npos)
                break;
            rest = rest.substr(amp + 1);
        }
    }
    e.Key("queryString").NameValues(query);
    e.Key("postData").Raw("{").Key("mimeType", true);
    e.String(mime.empty() ? std::string_view("application/json") : mime);
    e.Key("text").String(body).Raw("}");
    e.Key("headersSize").Number(request.http ? static_cast<long long>(request.headSize) : -1);
    e.Key("bodySize").Number(static_cast<long long>(body.size())).Raw("}");

    e.Key("response").Raw("{").Key("status", true).Number(item.answeredStatus);
    e.Key("statusText").String(item.answeredStatus == 0 ? std::string_view()
                                                         : StatusText(item.answeredStatus));
    e.Key("httpVersion").Raw("\"HTTP/1.1\"");
    e.Key("cookies").Raw("[]");
    e.Key("headers").Raw("[]");
    e.Key("content").Raw(R"({"size":0,"mimeType":"text/plain","text":""})");
    e.Key("redirectURL").Raw("\"\"");
    e.Key("headersSize").Number(-1);
    e.Key("bodySize").Number(item.answeredStatus == 0 ? -1 : 0).Raw("}");

    e.Key("cache").Raw("{}");
    e.Key("timings").Raw(
        R"({"blocked":-1,"dns":-1,"connect":-1,"ssl":-1,"send":0,"wait":0,"receive":0})");
    e.Key("_kind").Raw("\"report\"");
    e.Key("_item").Raw("{").Key("senderAddress", true).Bytes(item.senderAddress);
    e.Key("senderPort").Number(item.senderPort);
    e.Key("http").Bool(item.http);
    e.Key("method").Bytes(item.method);
    e.Key("target").Bytes(item.target);
    e.Key("raw").Bytes(item.raw);
    e.Key("json").Bytes(item.json);
    e.Key("logged").Bool(item.logged);
    e.Key("answeredStatus").Number(item.answeredStatus).Raw("}}");
    return out;
}

template <typename T>
T Get(const Json& object, const char* name, T fallback) {
    if (!object.is_object())
        return fallback;
    const auto found = object.find(name);
    if (found == object.end())
        return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        return found->is_boolean() ? found->template get<bool>() : fallback;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return found->is_number() ? found->template get<T>() : fallback;
    } else {
        return found->is_string() ? found->template get<T>() : fallback;
    }
}

std::string BytesMember(Json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? std::string() : BytesFrom(*found);
}

// An entry of another tool: the raw bytes are put together from its request and response.
ExchangeItem ExchangeFromHar(const Json& entry) {
    ExchangeItem item;
    const Json& req = entry.contains("request") ? entry["request"] : Json::object();
    const Json& res = entry.contains("response") ? entry["response"] : Json::object();
    const std::string url = Get<std::string>(req, "url", "");
    std::string_view rest = url;
    if (rest.substr(0, 8) == "https://") {
        item.https = true;
        rest.remove_prefix(8);
    } else if (rest.substr(0, 7) == "http://") {
        rest.remove_prefix(7);
    }
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string target(slash == std::string_view::npos ? std::string_view("/")
                                                             : rest.substr(slash));
    item.port = item.https ? 443 : 80;
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        item.port =
            static_cast<std::uint16_t>(std::atoi(std::string(authority.substr(colon + 1)).c_str()));
        authority = authority.substr(0, colon);
    }
    if (authority.size() >= 2 && authority.front() == '[' && authority.back() == ']')
        authority = authority.substr(1, authority.size() - 2);
    item.host = authority;
    std::string path = target.substr(0, target.find('?'));
    if (path.rfind("/api/v", 0) == 0 && path.find('/', 6) != std::string::npos) {
        item.requestName = path.substr(path.find('/', 6) + 1);
    } else {
        item.requestName = path;
    }
    const std::string version = Get<std::string>(req, "httpVersion", "HTTP/1.1");
    const auto headerBlock = [](const Json& message) {
        std::string block;
        if (message.contains("headers") && message["headers"].is_array()) {
            for (const Json& h : message["headers"]) {
                block += Get<std::string>(h, "name", "") + ": " + Get<std::string>(h, "value", "");
                block += "\r\n";
            }
        }
        return block;
    };
    std::string body;
    if (req.contains("postData"))
        body = Get<std::string>(req["postData"], "text", "");
    item.request = Get<std::string>(req, "method", "POST") + " " + target + " " + version + "\r\n" +
                   headerBlock(req) + "\r\n" + body;
    item.statusCode = Get<int>(res, "status", 0);
    item.statusText = Get<std::string>(res, "statusText", "");
    std::string content;
    if (res.contains("content")) {
        content = Get<std::string>(res["content"], "text", "");
        if (Get<std::string>(res["content"], "encoding", "") == "base64") {
            content = Base64Decode(content).value_or(std::string());
        }
    }
    if (item.statusCode != 0) {
        item.reply = Get<std::string>(res, "httpVersion", "HTTP/1.1") + " " +
                     std::to_string(item.statusCode) + " " + item.statusText + "\r\n" +
                     headerBlock(res) + "\r\n" + content;
    }
    item.duration = std::chrono::microseconds(
        static_cast<std::int64_t>(Get<double>(entry, "time", 0.0) * 1000.0));
    item.bytesSent = item.request.size();
    item.bytesReceived = item.reply.size();
    item.failure = item.statusCode == 0 ? ExchangeFailure::Other : ExchangeFailure::None;
    return item;
}

bool ValidFailure(int value) {
    return value >= 0 && value <= static_cast<int>(ExchangeFailure::Aborted);
}

}  // namespace

HttpText SplitHttpText(std::string_view raw) {
    HttpText result;
    result.body = raw;
    std::size_t end = raw.find("\r\n\r\n");
    std::size_t bodyStart = end == std::string_view::npos ? end : end + 4;
    if (end == std::string_view::npos) {
        end = raw.find("\n\n");
        bodyStart = end == std::string_view::npos ? end : end + 2;
    }
    if (end == std::string_view::npos)
        return result;
    const std::string_view head = raw.substr(0, end);
    std::size_t lineEnd = head.find('\n');
    result.startLine = Trim(head.substr(0, lineEnd));
    if (result.startLine.empty())
        return result;
    while (lineEnd != std::string_view::npos) {
        const std::size_t start = lineEnd + 1;
        lineEnd = head.find('\n', start);
        const std::string_view line =
            head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            continue;
        result.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    result.http = true;
    result.body = raw.substr(bodyStart);
    result.headSize = bodyStart;
    return result;
}

RequestLine SplitRequestLine(std::string_view line) {
    RequestLine parts;
    const std::size_t first = line.find(' ');
    parts.method = line.substr(0, first);
    if (first == std::string_view::npos)
        return parts;
    const std::size_t last = line.rfind(' ');
    if (last == first) {
        parts.target = line.substr(first + 1);
        return parts;
    }
    parts.target = line.substr(first + 1, last - first - 1);
    parts.version = line.substr(last + 1);
    return parts;
}

StatusLine SplitStatusLine(std::string_view line) {
    StatusLine status;
    if (line.substr(0, 5) != "HTTP/")
        return status;
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos)
        return status;
    status.version = line.substr(0, first);
    std::size_t i = first + 1;
    int code = 0;
    std::size_t digits = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3) {
        code = code * 10 + (line[i] - '0');
        ++i;
        ++digits;
    }
    if (digits != 3)
        return status;
    status.code = code;
    if (i < line.size() && line[i] == ' ')
        status.reason = line.substr(i + 1);
    return status;
}

std::string HarTime(WallClock::time_point time) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    long long rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    const int year = utc.tm_year + 1900;
    if (year < 0 || year > 9999) {
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", year,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, rest);
        return text;
    }
    // Every report's entry has one: digits put in place rather than formatted.
    std::string text = "0000-00-00T00:00:00.000Z";
    const auto put = [&text](std::size_t at, int digits, long long value) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(0, 4, year);
    put(5, 2, utc.tm_mon + 1);
    put(8, 2, utc.tm_mday);
    put(11, 2, utc.tm_hour);
    put(14, 2, utc.tm_min);
    put(17, 2, utc.tm_sec);
    put(20, 3, rest);
    return text;
}

std::optional<WallClock::time_point> ParseHarTime(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const std::string s(text);
    // Every entry has one, almost always in the plain form: its digits are read in place.
    const auto digits = [&s](std::size_t at, std::size_t n, int* value) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return false;
            v = v * 10 + (s[i] - '0');
        }
        *value = v;
        return true;
    };
    const bool plain = s.size() >= 19 && s[4] == '-' && s[7] == '-' && s[10] == 'T' &&
                       s[13] == ':' && s[16] == ':' && digits(0, 4, &year) &&
                       digits(5, 2, &month) && digits(8, 2, &day) && digits(11, 2, &hour) &&
                       digits(14, 2, &minute) && digits(17, 2, &second);
    int used = 0;
    if (!plain && (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour,
                               &minute, &second, &used) != 6 ||
                   used != 19)) {
        return std::nullopt;
    }
    std::size_t i = 19;
    long long micros = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        long long scale = 100000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            micros += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
    }
    long long offsetSeconds = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh = 0, om = 0;
        if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2)
            return std::nullopt;
        offsetSeconds = (oh * 3600LL + om * 60LL) * (s[i] == '-' ? -1 : 1);
    } else if (i >= s.size() || s[i] != 'Z') {
        return std::nullopt;
    }
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    // The clock counts in units that reach only a few centuries either side of 1970.
    constexpr long long kReach =
        std::chrono::duration_cast<std::chrono::seconds>(WallClock::duration::max()).count() -
        86'400;
    const long long seconds = static_cast<long long>(timegm(&utc)) - offsetSeconds;
    if (seconds > kReach || seconds < -kReach)
        return std::nullopt;
    return WallClock::time_point(std::chrono::seconds(seconds)) + std::chrono::microseconds(micros);
}

// Every part of an entry (URL, query string, headers, bodies, "_item") is made from the
// item, so redacting the item redacts them all alike.
std::string HarEntry(const ExchangeItem& item, const Redaction& redaction) {
    if (redaction.keepSecrets)
        return Dump(ExchangeEntry(item));
    return Dump(ExchangeEntry(Redacted(item, redaction)));
}
std::string HarEntry(const ReportItem& item, const Redaction& redaction) {
    if (redaction.keepSecrets)
        return ReportEntry(item);
    return ReportEntry(Redacted(item, redaction));
}
std::string HarEntry(const HistoryItem& item, const Redaction& redaction) {
    return std::visit([&redaction](const auto& i) { return HarEntry(i, redaction); }, item);
}

std::string HarHead() {
    const Json creator = {{"name", "MorvaneAPIDemo"}, {"version", kVersion}};
    return R"({"log":{"version":"1.2","creator":)" + creator.dump() + R"(,"entries":[)";
}

std::string_view HarTail() {
    return kTail;
}

void AppendHarEntry(std::string& text, const HistoryItem& item, bool first,
                    const Redaction& redaction) {
    text += first ? "\n" : ",\n";
    text += HarEntry(item, redaction);
}

std::string HarDocument(const std::vector<HistoryItem>& items, const Redaction& redaction) {
    std::string text = HarHead();
    bool first = true;
    for (const HistoryItem& item : items) {
        AppendHarEntry(text, item, first, redaction);
        first = false;
    }
    text += kTail;
    return text;
}

namespace {

// One entry of log.entries as an item: ours from "_item", other tools' from their request
// and response.
// The entry's strings are moved into the item. Its request and response, when it has them,
// are given as their JSON text (read only for an entry of another tool).
// How deep the containers of an entry are built, at most. An item reads only the first few
// levels; what is deeper is checked as JSON but not kept. A tree of ordered members is copied
// member by member when its vector grows, and each level is a call deeper: a file nested a
// hundred thousand levels would otherwise run the reading thread out of stack.
constexpr std::size_t kDeepestBuilt = 64;

// A request or response of another tool's entry as a tree; containers nested deeper than
// any HAR writes are left out.
Json ParseShallow(const std::string& text) {
    return Json::parse(
        text,
        [](int depth, Json::parse_event_t event, Json&) {
            const bool opens = event == Json::parse_event_t::object_start ||
                               event == Json::parse_event_t::array_start;
            return !opens || static_cast<std::size_t>(depth) < kDeepestBuilt;
        },
        false);
}

HistoryItem ItemFromHarEntry(Json& entry, const std::string* request, const std::string* response) {
    const auto time = ParseHarTime(Get<std::string>(entry, "startedDateTime", ""));
    const std::string kind = Get<std::string>(entry, "_kind", "");
    const auto ownAt = entry.find("_item");
    Json* const own = ownAt != entry.end() && ownAt->is_object() ? &*ownAt : nullptr;
    if (kind == "report" && own != nullptr) {
        ReportItem item;
        item.received = time.value_or(WallClock::time_point{});
        item.senderAddress = BytesMember(*own, "senderAddress");
        item.senderPort = Get<std::uint16_t>(*own, "senderPort", 0);
        item.http = Get<bool>(*own, "http", false);
        item.method = BytesMember(*own, "method");
        item.target = BytesMember(*own, "target");
        item.raw = BytesMember(*own, "raw");
        item.json = BytesMember(*own, "json");
        item.logged = Get<bool>(*own, "logged", false);
        item.answeredStatus = Get<int>(*own, "answeredStatus", 0);
        return item;
    }
    if (kind == "exchange" && own != nullptr) {
        ExchangeItem item;
        item.started = time.value_or(WallClock::time_point{});
        item.requestName = BytesMember(*own, "requestName");
        item.host = BytesMember(*own, "host");
        item.port = Get<std::uint16_t>(*own, "port", 0);
        item.https = Get<bool>(*own, "https", false);
        item.request = BytesMember(*own, "request");
        item.reply = BytesMember(*own, "reply");
        item.statusCode = Get<int>(*own, "statusCode", 0);
        item.statusText = BytesMember(*own, "statusText");
        item.duration =
            std::chrono::microseconds(Get<std::int64_t>(*own, "durationMicroseconds", 0));
        item.bytesSent = Get<std::uint64_t>(*own, "bytesSent", 0);
        item.bytesReceived = Get<std::uint64_t>(*own, "bytesReceived", 0);
        const int failure = Get<int>(*own, "failure", 0);
        item.failure =
            ValidFailure(failure) ? static_cast<ExchangeFailure>(failure) : ExchangeFailure::Other;
        item.outcome = BytesMember(*own, "outcome");
        return item;
    }
    if (request != nullptr)
        entry["request"] = ParseShallow(*request);
    if (response != nullptr)
        entry["response"] = ParseShallow(*response);
    ExchangeItem item = ExchangeFromHar(entry);
    item.started = time.value_or(WallClock::time_point{});
    return item;
}

// Turns the parser's events into items, one entry of log.entries at a time. Only the entry
// being read is built as a JSON tree; everything around it is followed as a stack of
// containers and the member names that say where the reading is.
class EntryHandler {
  public:
    EntryHandler(const HarSink& sink, const std::atomic<bool>* cancel)
        : m_sink(sink), m_cancel(cancel) {}

    bool null() { return Value(Json(nullptr)); }
    bool boolean(bool value) { return Value(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return Value(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return Value(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        return Value(Json(value));
    }
    bool string(Json::string_t& value) { return Value(Json(std::move(value))); }
    bool binary(Json::binary_t&) { return Value(Json(nullptr)); }  // not in JSON text
    bool start_object(std::size_t) { return Open(false); }
    bool start_array(std::size_t) { return Open(true); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }

    bool key(Json::string_t& name) {
        if (InEntry()) {
            m_key.assign(name);  // a copy: both keep their room for the next names
            m_keepNext = m_build.size() != 1 || EntryMemberRead(m_key);
            // An entry's request and response are needed only for an entry of another tool,
            // known once the whole entry is read: their text is kept, not parsed.
            if (m_build.size() == 1 && (m_key == "request" || m_key == "response"))
                m_captureNext = m_key == "request" ? &m_request : &m_response;
            return true;
        }
        m_outer.back().key = std::move(name);
        const std::string& key = m_outer.back().key;
        // A later "log", or a later "entries" in it, replaces what came before.
        if (m_outer.size() == 1 && key == "log") {
            m_logIsObject = false;
            m_entriesIsArray = false;
            Restart();
        } else if (m_outer.size() == 2 && m_outer[0].key == "log" && key == "entries") {
            m_entriesIsArray = false;
            Restart();
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    bool Cancelled() const { return m_cancelled; }
    // Whether the values matter: not inside an entry that is only counted, nor in a part of
    // an entry that no item is made from.
    bool WantsValues() const { return m_skipDepth == 0 && m_pruneDepth == 0; }
    // Where the text of the value that comes next is to go instead of its events, if
    // anywhere; Captured() follows it.
    std::string* CaptureInto() const { return m_captureNext; }
    bool Captured() {
        (m_captureNext == &m_request ? m_hasRequest : m_hasResponse) = true;
        m_captureNext = nullptr;
        return true;
    }
    // After a whole document was parsed: whether it has a log object with an entries array.
    bool IsHar() const { return m_rootIsObject && m_logIsObject && m_entriesIsArray; }
    std::size_t Items() const { return m_items; }
    std::size_t Restarts() const { return m_restarts; }

  private:
    struct Outer {
        bool array = false;
        std::string key;  // objects: the member being read
    };
    enum class Slot { Root, Log, Entries, Entry, Other };
    // The members of an entry an item is made from (see ItemFromHarEntry; its request and
    // response are kept as text): the others are passed over.
    static bool EntryMemberRead(std::string_view key) {
        return key == "startedDateTime" || key == "_item" || key == "_kind" || key == "time";
    }

    bool InEntry() const { return m_skipDepth > 0 || !m_build.empty(); }

    bool CheckCancel() {
        if (m_cancel != nullptr && m_cancel->load(std::memory_order_relaxed)) {
            m_cancelled = true;
            return false;
        }
        return true;
    }

    // Where a value that begins outside every entry stands.
    Slot Where() const {
        const std::size_t depth = m_outer.size();
        if (depth == 0)
            return Slot::Root;
        if (depth == 1 && !m_outer[0].array && m_outer[0].key == "log")
            return Slot::Log;
        if (depth >= 2 && !m_outer[0].array && m_outer[0].key == "log" && !m_outer[1].array &&
            m_outer[1].key == "entries") {
            if (depth == 2)
                return Slot::Entries;
            if (depth == 3 && m_outer[2].array)
                return Slot::Entry;
        }
        return Slot::Other;
    }

    void Restart() {
        m_items = 0;
        ++m_restarts;
        if (m_sink.restart)
            m_sink.restart();
    }

    // Puts a value in the entry being built, where the member name or the array says.
    Json& Put(Json value) {
        Json& parent = *m_build.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return parent.back();
        }
        // A member named twice keeps its last value, as a whole-document parse does.
        Json& member = parent[m_key];
        member = std::move(value);
        return member;
    }

    void Begin(bool array, Slot slot) {
        if (slot == Slot::Root)
            m_rootIsObject = !array;
        else if (slot == Slot::Log)
            m_logIsObject = !array;
        else if (slot == Slot::Entries)
            m_entriesIsArray = array;
    }

    bool Value(Json value) {
        if (m_pruneDepth > 0)
            return true;
        if (!m_build.empty()) {
            if (m_build.back()->is_array() || m_keepNext)
                Put(std::move(value));
            return true;
        }
        if (m_skipDepth > 0)
            return true;
        const Slot slot = Where();
        if (slot == Slot::Root)
            m_rootIsObject = false;
        else if (slot == Slot::Log)
            m_logIsObject = false;
        else if (slot == Slot::Entries)
            m_entriesIsArray = false;
        // A value in the entries that is no object is no entry.
        return true;
    }

    bool Open(bool array) {
        if (!CheckCancel())
            return false;
        if (m_pruneDepth > 0) {
            ++m_pruneDepth;
            return true;
        }
        if (!m_build.empty()) {
            const bool inArray = m_build.back()->is_array();
            if ((!inArray && !m_keepNext) || m_build.size() >= kDeepestBuilt) {
                m_pruneDepth = 1;
                return true;
            }
            m_build.push_back(&Put(array ? Json::array() : Json::object()));
            return true;
        }
        if (m_skipDepth > 0) {
            ++m_skipDepth;
            return true;
        }
        const Slot slot = Where();
        if (slot == Slot::Entry && !array) {
            if (m_sink.item) {
                m_entry = Json::object();
                m_build.push_back(&m_entry);
                m_hasRequest = m_hasResponse = false;
            } else {
                m_skipDepth = 1;
            }
            return true;
        }
        Begin(array, slot);
        m_outer.push_back(Outer{array, {}});
        return true;
    }

    bool Close() {
        if (!CheckCancel())
            return false;
        if (m_pruneDepth > 0) {
            --m_pruneDepth;
            return true;
        }
        if (!m_build.empty()) {
            m_build.pop_back();
            if (m_build.empty()) {
                ++m_items;
                HistoryItem item = ItemFromHarEntry(m_entry, m_hasRequest ? &m_request : nullptr,
                                                    m_hasResponse ? &m_response : nullptr);
                m_entry = Json();
                m_sink.item(std::move(item));
            }
            return true;
        }
        if (m_skipDepth > 0) {
            if (--m_skipDepth == 0)
                ++m_items;
            return true;
        }
        m_outer.pop_back();
        return true;
    }

    const HarSink& m_sink;
    const std::atomic<bool>* const m_cancel;
    bool m_cancelled = false;

    std::vector<Outer> m_outer;            // the containers around the reading, outside any entry
    Json m_entry;                          // the entry being built
    std::vector<Json*> m_build;            // its containers being read, innermost last
    std::string m_key;                     // the member name of the value that comes next in it
    bool m_keepNext = false;               // whether that member is read
    std::size_t m_pruneDepth = 0;          // a member not read: how deep the reading is in it
    std::string* m_captureNext = nullptr;  // m_request or m_response: the next value's text
    std::string m_request, m_response;     // the entry's, as text
    bool m_hasRequest = false, m_hasResponse = false;
    std::size_t m_skipDepth = 0;  // an entry only counted: how deep the reading is in it

    bool m_rootIsObject = false;
    bool m_logIsObject = false;     // the last "log" member's value
    bool m_entriesIsArray = false;  // the last "entries" member's value in it
    std::size_t m_items = 0;
    std::size_t m_restarts = 0;
};

// The bytes being parsed: a whole text, or a source's pieces one after another (only the
// current piece is held).
class JsonInput {
  public:
    static constexpr int kEnd = -1;

    JsonInput(const char* begin, const char* end) : m_p(begin), m_end(end) {}
    JsonInput(const HarSource& source, std::size_t pieceBytes, const std::atomic<bool>* cancel)
        : m_source(&source), m_buffer(std::max<std::size_t>(pieceBytes, 1)), m_cancel(cancel) {}

    // The next byte (0 to 255), or kEnd at the end of the input.
    int Peek() {
        if (m_p == m_end && !Refill())
            return kEnd;
        return static_cast<unsigned char>(*m_p);
    }
    int Get() {
        if (m_p == m_end && !Refill())
            return kEnd;
        return static_cast<unsigned char>(*m_p++);
    }
    // After a Peek that was not kEnd.
    void Skip() { ++m_p; }

    // The bytes at hand (the rest of the current piece), for a loop over many at once;
    // More() fetches the next piece when they are used up.
    const char*& At() { return m_p; }
    const char* End() const { return m_end; }
    bool More() { return m_p != m_end || Refill(); }

    bool Failed() const { return m_failed; }

    // The bytes read from here to EndCapture are appended to *into (which is emptied first).
    void Capture(std::string* into) {
        into->clear();
        m_capture = into;
        m_captureFrom = m_p;
    }
    void EndCapture() {
        m_capture->append(m_captureFrom, m_p);
        m_capture = nullptr;
    }

  private:
    bool Refill() {
        if (m_capture != nullptr) {
            m_capture->append(m_captureFrom, m_end);
            m_captureFrom = m_end;
        }
        if (m_source == nullptr || m_done)
            return false;
        // A cancel need not wait for the parser's next event in a long string.
        if (m_cancel != nullptr && m_cancel->load(std::memory_order_relaxed)) {
            m_done = true;
            return false;
        }
        const std::ptrdiff_t n = (*m_source)(m_buffer.data(), m_buffer.size());
        const std::size_t size = n > 0 ? std::min(static_cast<std::size_t>(n), m_buffer.size()) : 0;
        if (n < 0)
            m_failed = true;
        if (size == 0) {
            m_done = true;
            return false;
        }
        m_p = m_buffer.data();
        m_end = m_p + size;
        m_captureFrom = m_p;
        return true;
    }

    const char* m_p = nullptr;
    const char* m_end = nullptr;
    const HarSource* const m_source = nullptr;
    std::vector<char> m_buffer;
    const std::atomic<bool>* const m_cancel = nullptr;
    bool m_done = false;
    bool m_failed = false;
    std::string* m_capture = nullptr;
    const char* m_captureFrom = nullptr;
};

// Events nobody needs: a value checked and passed over.
struct PassOver {
    bool WantsValues() const { return false; }
    std::string* CaptureInto() const { return nullptr; }
    bool Captured() { return true; }
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(std::int64_t) { return true; }
    bool number_unsigned(std::uint64_t) { return true; }
    bool number_float(double, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool key(std::string&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_object() { return true; }
    bool end_array() { return true; }
};

// A JSON parser that accepts exactly the documents nlohmann's does (RFC 8259, strict UTF-8
// in strings, a leading byte order mark, a NUL byte taken as the end, numbers that overflow
// a double refused) and hands the same events to a handler with nlohmann's SAX interface.
// It reads a piece of bytes at a time in tight loops, and where the handler says it does
// not need the values (Handler::WantsValues() is false) it checks them without making them:
// counting the entries of a large file costs little more than reading it. A value the
// handler asks for as text (Handler::CaptureInto()) is checked and its bytes kept instead.
template <typename Handler>
class JsonReader {
  public:
    JsonReader(JsonInput& in, Handler& handler) : m_in(in), m_h(handler) {}

    // A whole text: false at the first fault in it, or when the handler stops the parse.
    bool Parse() {
        if (m_in.Peek() == 0xEF) {
            m_in.Skip();
            if (m_in.Get() != 0xBB || m_in.Get() != 0xBF)
                return false;
        }
        return Value() && Token() == JsonInput::kEnd;
    }

    // One value, whatever follows it.
    bool Value() {
        std::vector<bool> open;  // the containers being read, innermost last: true for objects
        for (;;) {
            // A value is due.
            const int c = Token();
            bool opened = false;
            if (std::string* const into = m_h.CaptureInto()) {
                if (!CaptureValue(into))
                    return false;
            } else if (!Begin(c, open, &opened)) {
                return false;
            }
            if (opened)
                continue;
            // After a value: separators and closing brackets until the next value is due.
            for (;;) {
                if (open.empty())
                    return true;
                const int next = Token();
                const bool object = open.back();
                if (next == ',') {
                    m_in.Skip();
                    if (object && !Key())
                        return false;
                    break;
                }
                if (next != (object ? '}' : ']'))
                    return false;
                m_in.Skip();
                open.pop_back();
                if (!(object ? m_h.end_object() : m_h.end_array()))
                    return false;
            }
        }
    }

  private:
    // The value that begins with `c`: a scalar read whole, or a container opened (pushed on
    // `open`, *opened set) unless it is empty.
    bool Begin(int c, std::vector<bool>& open, bool* opened) {
        switch (c) {
            case '{':
                m_in.Skip();
                if (!m_h.start_object(kUnknownSize))
                    return false;
                if (Token() == '}') {
                    m_in.Skip();
                    if (!m_h.end_object())
                        return false;
                    break;
                }
                if (!Key())
                    return false;
                open.push_back(true);
                *opened = true;
                break;
            case '[':
                m_in.Skip();
                if (!m_h.start_array(kUnknownSize))
                    return false;
                if (Token() == ']') {
                    m_in.Skip();
                    if (!m_h.end_array())
                        return false;
                    break;
                }
                open.push_back(false);
                *opened = true;
                break;
            case '"': {
                m_in.Skip();
                if (!m_h.WantsValues()) {
                    if (!String(nullptr))
                        return false;
                    break;
                }
                m_text.clear();
                if (!String(&m_text) || !m_h.string(m_text))
                    return false;
                break;
            }
            case 't':
                if (!Literal("true") || (m_h.WantsValues() && !m_h.boolean(true)))
                    return false;
                break;
            case 'f':
                if (!Literal("false") || (m_h.WantsValues() && !m_h.boolean(false)))
                    return false;
                break;
            case 'n':
                if (!Literal("null") || (m_h.WantsValues() && !m_h.null()))
                    return false;
                break;
            default:
                if (c != '-' && (c < '0' || c > '9'))
                    return false;
                if (!Number())
                    return false;
                break;
        }
        return true;
    }

    // The next value checked and its text kept in *into, for the handler.
    bool CaptureValue(std::string* into) {
        m_in.Capture(into);
        PassOver none;
        const bool whole = JsonReader<PassOver>(m_in, none).Value();
        m_in.EndCapture();
        return whole && m_h.Captured();
    }

    static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

    // Bytes a string holds as they are: printable ASCII but the quote and the backslash.
    static constexpr std::array<bool, 256> kPlain = [] {
        std::array<bool, 256> plain{};
        for (std::size_t c = 0x20; c < 0x80; ++c)
            plain[c] = c != '"' && c != '\\';
        return plain;
    }();

    // Skips white space; the first byte of the next token (not taken), or kEnd at the end
    // of the input or at a NUL byte.
    int Token() {
        for (;;) {
            const char*& p = m_in.At();
            const char* const end = m_in.End();
            while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
                ++p;
            if (p != end)
                return *p == '\0' ? JsonInput::kEnd : static_cast<unsigned char>(*p);
            if (!m_in.More())
                return JsonInput::kEnd;
        }
    }

    // A member name and its colon.
    bool Key() {
        if (Token() != '"')
            return false;
        m_in.Skip();
        if (m_h.WantsValues()) {
            m_text.clear();
            if (!String(&m_text) || !m_h.key(m_text))
                return false;
        } else if (!String(nullptr)) {
            return false;
        }
        if (Token() != ':')
            return false;
        m_in.Skip();
        return true;
    }

    bool Literal(std::string_view word) {
        for (const char c : word) {
            if (m_in.Get() != static_cast<unsigned char>(c))
                return false;
        }
        return true;
    }

    // The four hex digits after "\u"; -1 when they are not.
    int Hex4() {
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = m_in.Get();
            const int digit = c == JsonInput::kEnd ? -1 : HexDigitValue(static_cast<char>(c));
            if (digit < 0)
                return -1;
            value = (value << 4) | digit;
        }
        return value;
    }

    static void AppendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // The rest of a string after its opening quote, unescaped into *out (when not null).
    bool String(std::string* out) {
        for (;;) {
            const char*& p = m_in.At();
            const char* const end = m_in.End();
            const char* const run = p;
            while (p != end && kPlain[static_cast<unsigned char>(*p)])
                ++p;
            if (out != nullptr)
                out->append(run, p);
            if (p == end) {
                if (!m_in.More())
                    return false;
                continue;
            }
            const auto c = static_cast<unsigned char>(*p++);
            if (c == '"')
                return true;
            if (c == '\\') {
                if (!Escape(out))
                    return false;
            } else if (c < 0x20 || !Utf8Sequence(c, out)) {
                return false;
            }
        }
    }

    bool Escape(std::string* out) {
        const int c = m_in.Get();
        char plain = 0;
        switch (c) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u': {
                const int first = Hex4();
                if (first < 0)
                    return false;
                auto code = static_cast<unsigned>(first);
                if (code >= 0xDC00 && code <= 0xDFFF)
                    return false;  // a low surrogate first
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (m_in.Get() != '\\' || m_in.Get() != 'u')
                        return false;
                    const int second = Hex4();
                    if (second < 0xDC00 || second > 0xDFFF)
                        return false;
                    code = 0x10000 + ((code - 0xD800) << 10) +
                           (static_cast<unsigned>(second) - 0xDC00);
                }
                if (out != nullptr)
                    AppendUtf8(*out, code);
                return true;
            }
            default:
                return false;
        }
        if (out != nullptr)
            *out += plain;
        return true;
    }

    // A UTF-8 sequence that begins with `lead` (taken): well formed (no overlong forms, no
    // surrogates, nothing above U+10FFFF), appended to *out.
    bool Utf8Sequence(unsigned char lead, std::string* out) {
        int more = 0;
        int lo = 0x80, hi = 0xBF;  // the second byte's range
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead == 0xE0) {
            more = 2;
            lo = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            more = 2;
        } else if (lead == 0xED) {
            more = 2;
            hi = 0x9F;
        } else if (lead == 0xF0) {
            more = 3;
            lo = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            more = 3;
        } else if (lead == 0xF4) {
            more = 3;
            hi = 0x8F;
        } else {
            return false;
        }
        char bytes[4] = {static_cast<char>(lead)};
        for (int i = 1; i <= more; ++i) {
            const int c = m_in.Get();
            if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF))
                return false;
            bytes[i] = static_cast<char>(c);
        }
        if (out != nullptr)
            out->append(bytes, static_cast<std::size_t>(more + 1));
        return true;
    }

    // Digits while there are; how many.
    std::size_t Digits() {
        std::size_t n = 0;
        for (int c = m_in.Peek(); c >= '0' && c <= '9'; c = m_in.Peek()) {
            m_number += static_cast<char>(c);
            m_in.Skip();
            ++n;
        }
        return n;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? as nlohmann reads it: an integer that
    // fits 64 bits as one (signed when negative), anything else as a double, refused when it
    // does not fit one.
    bool Number() {
        m_number.clear();
        if (m_in.Peek() == '-') {
            m_number += '-';
            m_in.Skip();
        }
        const int first = m_in.Peek();
        if (first == '0') {
            m_number += '0';
            m_in.Skip();
        } else if (first < '1' || first > '9' || Digits() == 0) {
            return false;
        }
        bool integer = true;
        if (m_in.Peek() == '.') {
            integer = false;
            m_number += '.';
            m_in.Skip();
            if (Digits() == 0)
                return false;
        }
        if (const int e = m_in.Peek(); e == 'e' || e == 'E') {
            integer = false;
            m_number += static_cast<char>(e);
            m_in.Skip();
            if (const int sign = m_in.Peek(); sign == '+' || sign == '-') {
                m_number += static_cast<char>(sign);
                m_in.Skip();
            }
            if (Digits() == 0)
                return false;
        }
        const bool wanted = m_h.WantsValues();
        // Up to 18 digits always fit.
        if (!wanted && integer && m_number.size() <= 18)
            return true;
        const char* const begin = m_number.data();
        const char* const end = begin + m_number.size();
        if (integer) {
            if (m_number.front() == '-') {
                std::int64_t value = 0;
                if (std::from_chars(begin, end, value).ec == std::errc())
                    return !wanted || m_h.number_integer(value);
            } else {
                std::uint64_t value = 0;
                if (std::from_chars(begin, end, value).ec == std::errc())
                    return !wanted || m_h.number_unsigned(value);
            }
        }
        double value = 0;
        const auto [ptr, ec] = std::from_chars(begin, end, value);
        if (ec == std::errc::result_out_of_range) {
            if (Overflows())
                return false;
            value = m_number.front() == '-' ? -0.0 : 0.0;  // too small: zero, as strtod says
        } else if (ec != std::errc() || ptr != end) {
            return false;
        }
        return !wanted || m_h.number_float(value, m_number);
    }

    // Whether the number read (one out of a double's range) is too large rather than too
    // small: the power of ten of its first significant digit.
    bool Overflows() const {
        std::string_view s = m_number;
        if (!s.empty() && s.front() == '-')
            s.remove_prefix(1);
        long long power = 0;
        bool found = false;
        std::size_t i = 0;
        long long integerDigits = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            if (found || s[i] != '0') {
                found = true;
                ++integerDigits;
            }
        }
        if (found) {
            power = integerDigits - 1;
        } else if (i < s.size() && s[i] == '.') {
            for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
                --power;
                if (s[i] != '0') {
                    found = true;
                    break;
                }
            }
        }
        if (!found)
            return false;  // zero
        while (i < s.size() && s[i] != 'e' && s[i] != 'E')
            ++i;
        long long exponent = 0;
        if (i < s.size()) {
            ++i;
            const bool negative = i < s.size() && s[i] == '-';
            if (i < s.size() && (s[i] == '-' || s[i] == '+'))
                ++i;
            for (; i < s.size(); ++i)
                exponent = std::min<long long>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
            if (negative)
                exponent = -exponent;
        }
        return power + exponent > 0;
    }

    JsonInput& m_in;
    Handler& m_h;
    std::string m_text;    // the string being read
    std::string m_number;  // the number being read
};

HarStreamRead ParseHar(JsonInput& in, const HarSink& sink, const std::atomic<bool>* cancel) {
    HarStreamRead result;
    EntryHandler handler(sink, cancel);
    JsonReader<EntryHandler> reader(in, handler);
    const bool parsed = reader.Parse();
    result.items = handler.Items();
    result.restarts = handler.Restarts();
    if (handler.Cancelled()) {
        result.error = QT_TRANSLATE_NOOP("Core", "The import was cancelled.");
    } else if (!parsed) {
        result.error = QT_TRANSLATE_NOOP("Core", "The file is not JSON.");
    } else if (!handler.IsHar()) {
        result.error = QT_TRANSLATE_NOOP("Core", "The file is not an HTTP Archive (HAR).");
    } else {
        result.ok = true;
    }
    return result;
}

}  // namespace

HarStreamRead ReadHarStream(const HarSource& source, const HarSink& sink,
                            const std::atomic<bool>* cancel, std::size_t pieceBytes) {
    JsonInput in(source, pieceBytes, cancel);
    HarStreamRead result = ParseHar(in, sink, cancel);
    if (in.Failed()) {
        result.ok = false;
        result.sourceFailed = true;
        result.error = QT_TRANSLATE_NOOP("Core", "The file could not be read.");
    } else if (!result.ok && cancel != nullptr && cancel->load()) {
        // The pieces stop at a cancel as at an end: say the cancel, not a cut document.
        result.error = QT_TRANSLATE_NOOP("Core", "The import was cancelled.");
    }
    return result;
}

HarRead ReadHar(std::string_view text, const std::atomic<bool>* cancel) {
    HarRead result;
    const HarSink sink{[&result](HistoryItem&& item) { result.items.push_back(std::move(item)); },
                       [&result] { result.items.clear(); }};
    JsonInput in(text.data(), text.data() + text.size());
    const HarStreamRead read = ParseHar(in, sink, cancel);
    if (!read.ok) {
        result.items = {};
        result.error = read.error;
        return result;
    }
    result.ok = true;
    return result;
}

HarFileWriter::HarFileWriter()
    : HarFileWriter(HarFileOps{[](int fd, const void* data, std::size_t size, off_t offset) {
                                   return ::pwrite(fd, data, size, offset);
                               },
                               [](int fd, off_t length) { return ::ftruncate(fd, length); }}) {}

HarFileWriter::HarFileWriter(HarFileOps ops) : m_ops(std::move(ops)) {}

// All of `data` at `offset`; false and *error (an errno value) when a write fails or
// writes nothing.
bool HarFileWriter::WriteAt(const std::string& data, std::size_t offset, int* error) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = m_ops.writeAt(m_fd.Get(), data.data() + done, data.size() - done,
                                        static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing is a full disk by another name.
            *error = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool HarFileWriter::Open(const std::string& path, std::string* error) {
    std::lock_guard lock(m_lock);
    m_fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!m_fd) {
        if (error)
            *error = std::strerror(errno);
        return false;
    }
    std::string start = HarHead();
    m_tailAt = start.size();
    start += kTail;
    int why = 0;
    if (!WriteAt(start, 0, &why)) {
        m_fd = UniqueFd();
        if (error)
            *error = std::strerror(why);
        return false;
    }
    m_entries = 0;
    m_failure.clear();
    return true;
}

bool HarFileWriter::Append(const HistoryItem& item, const Redaction& redaction) {
    return AppendEntry(HarEntry(item, redaction));
}

bool HarFileWriter::AppendEntry(std::string_view entryJson) {
    return AppendEntries({std::string(entryJson)});
}

bool HarFileWriter::AppendEntries(const std::vector<std::string>& entriesJson) {
    std::lock_guard lock(m_lock);
    if (!m_fd || !m_failure.empty())
        return false;
    if (entriesJson.empty())
        return true;
    // The entries go over the closing brackets and bring them again: one write, so the
    // file is whole before it and after it.
    // The text is put together in a buffer kept from one call to the next. A new one for
    // every batch of a busy server gave the allocator back its memory each time, and took
    // it again (a system call and page faults per batch).
    std::string& data = m_write;
    std::size_t size = kTail.size();
    for (const std::string& entry : entriesJson)
        size += entry.size() + 2;
    data.clear();
    data.reserve(size);
    for (std::size_t i = 0; i < entriesJson.size(); ++i) {
        data += m_entries + i == 0 ? "\n" : ",\n";
        data += entriesJson[i];
    }
    const std::size_t entryEnd = m_tailAt + data.size();
    data += kTail;
    int why = 0;
    const bool written = WriteAt(data, m_tailAt, &why);
    if (data.capacity() > kWriteBufferKept)
        std::string().swap(data);  // an unusually large batch: not kept
    if (written) {
        m_tailAt = entryEnd;
        m_entries += entriesJson.size();
        return true;
    }
    // Part of the entry may be in the file in place of the closing brackets: they go back
    // where they were (bytes the file already had, so a full disk takes them) and what
    // follows them is cut off. The file is the archive it was before this entry.
    m_failure = std::strerror(why);
    int restoreWhy = 0;
    if (!WriteAt(std::string(kTail), m_tailAt, &restoreWhy) ||
        m_ops.truncate(m_fd.Get(), static_cast<off_t>(m_tailAt + kTail.size())) != 0) {
        m_failure += "; the file could not be restored to a whole archive";
    }
    return false;
}

std::string HarFileWriter::Failure() const {
    std::lock_guard lock(m_lock);
    return m_failure;
}

std::size_t HarFileWriter::Entries() const {
    std::lock_guard lock(m_lock);
    return m_entries;
}

std::string ReportEventType(const ReportItem& item) {
    const std::string_view json = ReportJsonText(item);
    if (auto event = TopLevelMember(json, "event"))
        return *event;
    if (auto type = TopLevelMember(json, "type"))
        return *type;
    return {};
}

}  // namespace morvane
