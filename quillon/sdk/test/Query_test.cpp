/*
 * Checks two lookups of the query layer with tables: a reply code to a status, and a status to its
 * message text. Rows run under a trace naming their input and use EXPECT, so one run reports each
 * failing row instead of ending at the first.
 */
#include "dudovozi/query.h"

#include <gtest/gtest.h>

namespace {

using dudovozi::query::status;

// Success is not the whole 2xx range: 206 counts, 207 gives HttpError. Of the small codes, 5, 6
// and 7 give Offline, while 28 and 0 fall to HttpError.
TEST(QueryStatus, ReplyCodesMapToStatuses) {
    struct Case {
        uint32_t code;
        status expected;
    } cases[] = {
        {200, dudovozi::query::Success},    {201, dudovozi::query::Success},
        {206, dudovozi::query::Success},    {207, dudovozi::query::HttpError},
        {199, dudovozi::query::HttpError},  {304, dudovozi::query::NotModified},
        {400, dudovozi::query::BadRequest}, {401, dudovozi::query::HttpError},
        {403, dudovozi::query::Forbidden},  {404, dudovozi::query::NotFound},
        {500, dudovozi::query::HttpError},  {5, dudovozi::query::Offline},
        {6, dudovozi::query::Offline},      {7, dudovozi::query::Offline},
        {28, dudovozi::query::HttpError},   {0, dudovozi::query::HttpError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(dudovozi::util::query_status(c.code), c.expected);
    }
}

TEST(QueryStatus, MessageTexts) {
    struct Case {
        int value;
        const char* text;
    } cases[] = {
        {-1, nullptr},
        {0, nullptr},
        {1, "Login required."},
        {2, "Refreshing user, try again later."},
        {3, "Can't connect to Dudovozi."},
        {4, "Out of memory."},
        {5, "Disk read/write error."},
        {6, nullptr},
        {7, "401 Not Authorized (not authenticated)"},
        {8, "403 Forbidden (user does not have rights)"},
        {9, "404 Not Found"},
        {10, nullptr},
        {11, nullptr},
        {12, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The cast lets the table hold plain numbers, so it can also ask for values without a
        // text, such as 6 and 10 to 12.
        const char* text = dudovozi::sendStatusToString(static_cast<status>(c.value));
        // A null entry demands a null pointer, not an empty string.
        if (c.text) {
            EXPECT_STREQ(text, c.text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
    }
}

}  // namespace
