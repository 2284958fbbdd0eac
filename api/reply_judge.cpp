#include "api/reply_judge.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <functional>

namespace morvane {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;

constexpr std::string_view kHttpPrefix = "HTTP/";
constexpr std::string_view kEndOfHeader = "\r\n\r\n";

// The body of the final response: its first kMaxReplyBytes bytes, and how many came.
struct KeptBytes {
    std::string kept;
    std::uint64_t received = 0;

    void Take(std::string_view piece) {
        const std::size_t room = kMaxReplyBytes - kept.size();
        kept.append(piece.substr(0, std::min(room, piece.size())));
        received += piece.size();
    }
};

// A message body for the parser that keeps its bytes in KeptBytes.
struct KeptBody {
    using value_type = KeptBytes;

    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : m_body(body) {}

        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            std::size_t taken = 0;
            for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
                m_body.Take(
                    std::string_view(static_cast<const char*>(buffer.data()), buffer.size()));
                taken += buffer.size();
            }
            ec = {};
            return taken;
        }

        void finish(error_code& ec) { ec = {}; }

      private:
        value_type& m_body;
    };
};

// The shortest run of bytes that can follow a chunk boundary: "0" CRLF CRLF.
constexpr std::size_t kShortestChunkTail = 5;

using Parser = http::response_parser<KeptBody>;

}  // namespace

struct ReplyJudge::Impl {
    ReplyVerdict verdict = ReplyVerdict::NeedMore;
    bool decided = false;   // the first bytes said whether this is HTTP
    bool finished = false;  // the server has closed
    std::string problem;
    bool overLimit = false;
    bool tooManyInterim = false;
    int interim = 0;  // interim responses read so far
    // Bytes that the parser has not taken yet: the header section of the current response
    // until its end is in sight, then whatever a call to put() left over.
    // pending[head, end) is what the parser has not taken yet; what it took is dropped in
    // large steps, so that taking a few bytes at a time never moves the rest each time.
    std::string pending;
    std::size_t head = 0;
    // Header phase: Rest()[0, scanned) has been searched for the end of the section.
    std::size_t scanned = 0;
    bool headerFed = false;       // the current response's header section went to the parser
    std::uint64_t chunkLeft = 0;  // chunked: data bytes of the current chunk still to come
    std::unique_ptr<Parser> parser;

    // The parser keeps references to its chunk callbacks: they live here.
    std::function<void(std::uint64_t, boost::beast::string_view, error_code&)> onChunkHeader =
        [this](std::uint64_t size, boost::beast::string_view, error_code& ec) {
            chunkLeft = size;
            ec = {};
        };
    std::function<std::size_t(std::uint64_t, boost::beast::string_view, error_code&)> onChunkBody =
        [this](std::uint64_t remain, boost::beast::string_view data,
               error_code& ec) -> std::size_t {
        parser->get().body().Take(std::string_view(data.data(), data.size()));
        chunkLeft = remain - data.size();
        ec = {};
        return data.size();
    };

    void NewParser() {
        parser = std::make_unique<Parser>();
        // One step per call (header, chunk-size line, piece of body), so that the hold
        // below is applied before every chunk-size line.
        parser->eager(false);
        // The end of the header section is found before the parser sees it, within
        // kReplyHeaderLimit; the parser's own limit only has to stay out of the way.
        parser->header_limit(static_cast<std::uint32_t>(2 * kReplyHeaderLimit));
        parser->body_limit(kReplyBodyLimit);
        parser->on_chunk_header(onChunkHeader);
        parser->on_chunk_body(onChunkBody);
        scanned = 0;
        headerFed = false;
        chunkLeft = 0;
    }

    // At a chunk boundary the parser is given at least the shortest possible rest of a
    // chunked body. Anything less cannot finish the body, and Beast 1.74 asserts when the
    // last chunk's line comes back to it with fewer bytes than that; holding back also
    // keeps faults in short chunk-size lines from being found or not by how the bytes
    // were split.
    bool HoldAtChunkBoundary() const {
        return parser->is_header_done() && parser->chunked() && chunkLeft == 0 &&
               Rest().size() < kShortestChunkTail;
    }

    void MarkBad(std::string why, bool limit = false) {
        verdict = ReplyVerdict::Bad;
        problem = std::move(why);
        overLimit = limit;
        Drop();
    }

    void MarkBad(const error_code& ec) {
        if (ec == http::error::body_limit) {
            MarkBad("body over " + std::to_string(kReplyBodyLimit) + " bytes", true);
        } else {
            MarkBad(ec.message());
        }
    }

    // Whether the end of the current header section has arrived within the limit. The
    // parser is handed exactly the whole header section, so that its verdict does not
    // depend on how the bytes were split (it would otherwise find some faults early and
    // others only at the end, or look past the section); the search resumes where it
    // stopped, so a trickled header costs time in proportion to its size.
    // Returns the length of the section (empty line included), or 0 while it has not
    // ended.
    std::size_t HeaderInSight() {
        const std::string_view rest = Rest();
        const std::size_t limit = std::min(rest.size(), kReplyHeaderLimit);
        const std::size_t overlap = kEndOfHeader.size() - 1;
        const std::size_t from = scanned >= overlap ? scanned - overlap : 0;
        const auto end = rest.substr(0, limit).find(kEndOfHeader, from);
        if (end != std::string_view::npos)
            return end + kEndOfHeader.size();
        scanned = limit;
        if (rest.size() >= kReplyHeaderLimit)
            MarkBad("header section over " + std::to_string(kReplyHeaderLimit) + " bytes", true);
        return 0;
    }

    // A Content-Length over the body limit. The parser finds it too, but loses the error
    // when it parses eagerly and body bytes follow the header; checked here as well so
    // that nothing depends on that.
    bool AnnouncesTooMuch() const {
        if (!parser->is_header_done())
            return false;
        const unsigned status = parser->get().result_int();
        if (status / 100 == 1 || status == 204 || status == 304)
            return false;  // no body, whatever the header says
        const auto length = parser->content_length();
        return length && *length > kReplyBodyLimit;
    }

    // The server has closed: a body that runs to the close is complete now.
    void EndOfStream() {
        if (!parser->got_some())
            return;  // nothing of the final response came
        error_code ec;
        parser->put_eof(ec);
        if (!ec) {
            if (parser->is_done())
                verdict = ReplyVerdict::Complete;
            return;
        }
        if (ec != http::error::partial_message)
            MarkBad(ec);
    }

    std::string_view Rest() const { return std::string_view(pending).substr(head); }
    void Drop() {
        pending.clear();
        head = 0;
    }
    void Consume(std::size_t used) {
        head += used;
        if (head == pending.size()) {
            Drop();
        } else if (head >= 65536 && 2 * head >= pending.size()) {
            pending.erase(0, head);
            head = 0;
        }
    }

    // Hands the parser Rest()[0, count) and deals with the outcome; false when there
    // is nothing more to do until more bytes come (or ever).
    bool Put(std::size_t count) {
        error_code ec;
        const std::size_t used =
            parser->put(boost::asio::const_buffer(pending.data() + head, count), ec);
        Consume(used);
        if (ec == http::error::need_more) {
            if (!parser->is_header_done() && headerFed) {
                // A whole header section that still leaves the parser wanting more.
                MarkBad("malformed header section");
            } else if (finished) {
                EndOfStream();
            } else if (Rest().size() > kReplyHeaderLimit) {
                MarkBad("chunk-size line or trailer over " + std::to_string(kReplyHeaderLimit) +
                            " bytes",
                        true);
            }
            return false;
        }
        if (ec) {
            MarkBad(ec);
            return false;
        }
        if (AnnouncesTooMuch()) {
            MarkBad(http::error::body_limit);
            return false;
        }
        if (parser->is_done()) {
            const unsigned status = parser->get().result_int();
            if (status / 100 == 1 && status != 101) {
                if (++interim > kMaxInterimResponses) {
                    MarkBad("more than " + std::to_string(kMaxInterimResponses) +
                                " interim (1xx) responses",
                            true);
                    tooManyInterim = true;
                    return false;
                }
                NewParser();  // an interim response: the final one follows
                return true;
            }
            verdict = ReplyVerdict::Complete;
            Drop();
            return false;
        }
        return used > 0;
    }

    void Pump() {
        while (verdict == ReplyVerdict::NeedMore) {
            if (!parser->is_header_done()) {
                const std::size_t headerEnd = HeaderInSight();
                if (headerEnd > 0) {
                    headerFed = true;
                    if (!Put(headerEnd))
                        return;
                    continue;
                }
                if (verdict != ReplyVerdict::NeedMore || !finished)
                    return;
                // Closed inside the header: let the parser tell a malformed header from one
                // that was merely cut short.
                if (Rest().empty()) {
                    EndOfStream();
                } else {
                    Put(Rest().size());
                }
                return;
            }
            if (Rest().empty() || HoldAtChunkBoundary()) {
                if (finished)
                    EndOfStream();
                return;
            }
            if (!Put(Rest().size()))
                return;
        }
    }
};

ReplyJudge::ReplyJudge() : m_impl(std::make_unique<Impl>()) {}
ReplyJudge::~ReplyJudge() = default;

ReplyVerdict ReplyJudge::Feed(std::string_view bytes) {
    Impl& d = *m_impl;
    if (d.verdict != ReplyVerdict::NeedMore || d.finished || bytes.empty())
        return d.verdict;
    d.pending.append(bytes);
    if (!d.decided) {
        const std::size_t n = std::min(d.pending.size(), kHttpPrefix.size());
        if (std::string_view(d.pending).substr(0, n) != kHttpPrefix.substr(0, n)) {
            d.verdict = ReplyVerdict::NotHttp;
            d.Drop();
            return d.verdict;
        }
        if (n < kHttpPrefix.size())
            return d.verdict;
        d.decided = true;
        d.NewParser();
    }
    d.Pump();
    return d.verdict;
}

ReplyVerdict ReplyJudge::Finish() {
    Impl& d = *m_impl;
    if (d.verdict != ReplyVerdict::NeedMore || d.finished)
        return d.verdict;
    d.finished = true;
    if (!d.decided) {
        d.verdict = ReplyVerdict::NotHttp;  // too short to be HTTP
        d.Drop();
        return d.verdict;
    }
    d.Pump();
    return d.verdict;
}

ReplyVerdict ReplyJudge::Verdict() const {
    return m_impl->verdict;
}

bool ReplyJudge::IsHttp() const {
    return m_impl->decided;
}

const std::string& ReplyJudge::Problem() const {
    return m_impl->problem;
}

bool ReplyJudge::OverLimit() const {
    return m_impl->overLimit;
}

bool ReplyJudge::TooManyInterim() const {
    return m_impl->tooManyInterim;
}

bool ReplyJudge::HeaderDone() const {
    return m_impl->parser && m_impl->parser->is_header_done();
}

int ReplyJudge::StatusCode() const {
    return HeaderDone() ? static_cast<int>(m_impl->parser->get().result_int()) : 0;
}

std::string ReplyJudge::Reason() const {
    if (!HeaderDone())
        return {};
    const auto reason = m_impl->parser->get().reason();
    return std::string(reason.data(), reason.size());
}

std::optional<std::uint64_t> ReplyJudge::BodyExpected() const {
    if (!HeaderDone())
        return std::nullopt;
    const auto length = m_impl->parser->content_length();
    if (!length)
        return std::nullopt;
    return *length;
}

bool ReplyJudge::Chunked() const {
    return HeaderDone() && m_impl->parser->chunked();
}

std::uint64_t ReplyJudge::BodyReceived() const {
    return m_impl->parser ? m_impl->parser->get().body().received : 0;
}

const std::string& ReplyJudge::Body() const {
    static const std::string kNone;
    return m_impl->parser ? m_impl->parser->get().body().kept : kNone;
}

}  // namespace morvane
