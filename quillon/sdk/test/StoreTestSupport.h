#pragma once
// Helpers of the store tests: a logger whose lines the test can read, the
// sqlite3 command-line tool as the independent judge of what was written, and
// a recorder for query reports.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dudovozi/logger.h"
#include "dudovozi/query.h"

namespace dudovozi_test {

class LockedSink;

// An SDK logger at debug level whose lines ("<level>: <text>") are kept; read
// them once the code under test has stopped logging.
class CapturingLogger {
public:
    CapturingLogger();
    dudovozi::ILogger& get() { return *logger_; }
    std::string text() const;
    bool has(const std::string& line) const;  // one whole line
    void clear();

private:
    std::shared_ptr<std::ostringstream> out_;
    std::shared_ptr<LockedSink> sink_;
    std::unique_ptr<dudovozi::ILogger> logger_;
};

// Runs the sqlite3 tool on the database with the given input; its standard
// output with the last newline removed. Throws when the tool fails.
std::string sqlite3Tool(const std::string& database, const std::string& input);

// One query report, copied out of the callback.
struct QueryReport {
    bool hasRequest = false;
    dudovozi::query::status status = dudovozi::query::Success;
    bool hasText = false;
    std::string text;
    bool hasResult = false;
    std::string result;  // the tree printed compactly
    bool hasNext = false, hasPrevious = false;
    int numResults = 0, numResultsOnPage = 0, pageIndex = 0, pageCount = 0;
    std::vector<int> counts() const { return {numResults, numResultsOnPage, pageIndex, pageCount}; }
};

// The arguments of one query callback, copied.
QueryReport makeQueryReport(dudovozi::request* answered, dudovozi::query::status status, const char* text,
                            dudovozi::json* result, const char* next, const char* previous, int32_t numResults,
                            int32_t numResultsOnPage, int32_t pageIndex, int32_t pageCount);

struct QueryRecorder {
    std::vector<QueryReport> reports;
    dudovozi::PartnerQueryCallback callback();
};

}  // namespace dudovozi_test
