/*
 * Maps result codes to query statuses and gives statuses a short English text.
 */
#include "dudovozi/query.h"

namespace dudovozi {

const char* sendStatusToString(query::status status) {
    static const char* const texts[10] = {
        nullptr,
        "Login required.",
        "Refreshing user, try again later.",
        "Can't connect to Dudovozi.",
        "Out of memory.",
        "Disk read/write error.",
        nullptr,
        "401 Not Authorized (not authenticated)",
        "403 Forbidden (user does not have rights)",
        "404 Not Found",
    };
    // Slots 0 and 6 hold no text, so a caller must expect null for them as well as for a status
    // outside 0 to 9.
    return status >= 0 && status < 10 ? texts[status] : nullptr;
}

namespace util {

// Codes 5, 6 and 7 share the parameter with HTTP codes and mean Offline; a code without a case,
// such as 500 or 207, becomes HttpError.
query::status query_status(uint32_t code) {
    if (code >= 200 && code <= 206) return query::Success;
    switch (code) {
        case 304: return query::NotModified;
        case 400: return query::BadRequest;
        case 403: return query::Forbidden;
        case 404: return query::NotFound;
        case 5:
        case 6:
        case 7: return query::Offline;
        default: return query::HttpError;
    }
}

}  // namespace util
}  // namespace dudovozi
