#include "StoreTestSupport.h"

#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "TestSupport.h"

namespace dudovozi_test {
namespace {

void record(dudovozi::client*, void* userData, dudovozi::request*, dudovozi::query::status status, const char* text,
            dudovozi::json* result, const char* next, const char* previous, int32_t numResults,
            int32_t numResultsOnPage, int32_t pageIndex, int32_t pageCount) {
    QueryReport report;
    report.status = status;
    report.hasText = text != nullptr;
    if (text) report.text = text;
    report.hasResult = result != nullptr;
    if (result) {
        char* printed = result->print(false);
        report.result = printed ? printed : "<print failed>";
        free(printed);
    }
    report.hasNext = next != nullptr;
    report.hasPrevious = previous != nullptr;
    report.numResults = numResults;
    report.numResultsOnPage = numResultsOnPage;
    report.pageIndex = pageIndex;
    report.pageCount = pageCount;
    static_cast<QueryRecorder*>(userData)->reports.push_back(report);
}

}  // namespace

CapturingLogger::CapturingLogger() : out_(std::make_shared<std::ostringstream>()) {
    logger_ = std::make_unique<dudovozi::ILogger>("store-test", dudovozi::ILogger::Debug);
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_);
    sink->set_pattern("%l: %v");
    (*logger_)->sinks().push_back(sink);
}

std::string CapturingLogger::text() const { return out_->str(); }

bool CapturingLogger::has(const std::string& line) const {
    std::istringstream lines(text());
    for (std::string l; std::getline(lines, l);)
        if (l == line) return true;
    return false;
}

void CapturingLogger::clear() { out_->str(""); }

std::string sqlite3Tool(const std::string& database, const std::string& input) {
    static int counter = 0;
    const std::string script = workFolder() + "/sqlite3-input-" + std::to_string(++counter) + ".sql";
    std::ofstream(script) << input << "\n";
    const std::string command = "sqlite3 -batch '" + database + "' < '" + script + "' 2>&1";
    return runTool(command);
}

dudovozi::PartnerQueryCallback QueryRecorder::callback() { return {nullptr, record, this}; }

}  // namespace dudovozi_test
