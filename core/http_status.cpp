/*
 * Picks a status line's reason phrase: a fixed switch first, then Boost.Beast's table, then a
 * generic fallback.
 */
#include "core/http_status.h"

#include <boost/beast/http/status.hpp>

namespace morvane {

std::string_view StatusText(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 422:
            return "Unprocessable Content";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            break;
    }
    namespace http = boost::beast::http;
    // Beast knows most registered codes, so 404 gets "Not Found". An unregistered 299 falls
    // through to "OK", and a negative code becomes a huge unsigned value that Beast does not know,
    // giving "Error".
    const http::status known = http::int_to_status(static_cast<unsigned>(status));
    if (known != http::status::unknown)
        return http::obsolete_reason(known);
    return status >= 200 && status < 300 ? "OK" : "Error";
}

}  // namespace morvane
