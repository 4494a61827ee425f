/*
 * Gives the store tests their means of observation: log lines kept in memory, the sqlite3 tool run
 * on a database, and query reports copied into a list. CapturingLogger adds a LockedSink to an SDK
 * logger, and its reads go through that sink. QueryRecorder hands out a callback that carries the
 * recorder's own address, through which record() appends each report, so the recorder must outlive
 * the queries that use it.
 */
#include "StoreTestSupport.h"

#include <spdlog/sinks/base_sink.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "TestSupport.h"

namespace dudovozi_test {
namespace {

void record(dudovozi::client*, void* userData, dudovozi::request* answered, dudovozi::query::status status,
            const char* text, dudovozi::json* result, const char* next, const char* previous, int32_t numResults,
            int32_t numResultsOnPage, int32_t pageIndex, int32_t pageCount) {
    QueryReport report = makeQueryReport(answered, status, text, result, next, previous, numResults,
                                         numResultsOnPage, pageIndex, pageCount);
    static_cast<QueryRecorder*>(userData)->reports.push_back(report);
}

}  // namespace

// The sink's own mutex also guards reading, so a test may look at the lines
// while replies on other threads are still being logged.
class LockedSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Only a reference is kept, so the stream must outlive the sink. CapturingLogger declares the
    // stream first and therefore releases it last.
    explicit LockedSink(std::ostringstream& out) : out_(out) {}
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_.str();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        out_.str("");
    }

protected:
    // base_sink calls this with mutex_ already held. Locking it here again would deadlock, as
    // std::mutex is not recursive.
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        out_.write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
    }
    void flush_() override { out_.flush(); }

private:
    std::ostringstream& out_;
};

CapturingLogger::CapturingLogger() : out_(std::make_shared<std::ostringstream>()) {
    logger_ = std::make_unique<dudovozi::ILogger>("store-test", dudovozi::ILogger::Debug);
    sink_ = std::make_shared<LockedSink>(*out_);
    // The pattern has no time or logger name, so tests can compare whole lines: an info message
    // "x" is kept as "info: x".
    sink_->set_pattern("%l: %v");
    (*logger_)->sinks().push_back(sink_);
}

std::string CapturingLogger::text() const { return sink_->text(); }

bool CapturingLogger::has(const std::string& line) const {
    // Searches a snapshot, so lines logged after this point are not seen.
    std::istringstream lines(text());
    for (std::string l; std::getline(lines, l);)
        if (l == line) return true;
    return false;
}

void CapturingLogger::clear() { sink_->clear(); }

std::string sqlite3Tool(const std::string& database, const std::string& input) {
    // Numbers the script files so that one call does not overwrite the input of another.
    static int counter = 0;
    const std::string script = workFolder() + "/sqlite3-input-" + std::to_string(++counter) + ".sql";
    // The temporary stream closes at the end of this statement, so the input is on file before the
    // tool reads it.
    std::ofstream(script) << input << "\n";
    const std::string command = "sqlite3 -batch '" + database + "' < '" + script + "' 2>&1";
    return runTool(command);
}

QueryReport makeQueryReport(dudovozi::request* answered, dudovozi::query::status status, const char* text,
                            dudovozi::json* result, const char* next, const char* previous, int32_t numResults,
                            int32_t numResultsOnPage, int32_t pageIndex, int32_t pageCount) {
    QueryReport report;
    // The flags keep a null pointer apart from an empty text.
    report.hasRequest = answered != nullptr;
    report.status = status;
    report.hasText = text != nullptr;
    if (text) report.text = text;
    report.hasResult = result != nullptr;
    if (result) {
        char* printed = result->print(false);
        // The marker stands in when printing gives null. The printed text is heap memory that has
        // to be released here.
        report.result = printed ? printed : "<print failed>";
        free(printed);
    }
    report.hasNext = next != nullptr;
    report.hasPrevious = previous != nullptr;
    report.numResults = numResults;
    report.numResultsOnPage = numResultsOnPage;
    report.pageIndex = pageIndex;
    report.pageCount = pageCount;
    return report;
}

dudovozi::PartnerQueryCallback QueryRecorder::callback() { return {nullptr, record, this}; }

}  // namespace dudovozi_test
