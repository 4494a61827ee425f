/*
 * Builds named loggers on one shared set of spdlog sinks. Constructing a LoggerFactory creates the
 * static sinks from the configuration, and getLogger then makes a logger on the sinks that exist
 * at that moment. Sinks and logger table are static, so factories share them under one mutex. A
 * logger keeps the sinks it was built with, so the enabling factory must come before the first
 * request for a name.
 */
#include "dudovozi/logger.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <vector>

#include "dudovozi/config.h"

namespace dudovozi {

std::mutex LoggerFactory::m_mtx;
std::map<std::string, std::shared_ptr<ILogger>> LoggerFactory::m_loggers;
std::shared_ptr<spdlog::sinks::sink> LoggerFactory::m_console;
std::shared_ptr<spdlog::sinks::sink> LoggerFactory::m_file_sink;
std::shared_ptr<spdlog::sinks::sink> LoggerFactory::m_null_sink;

namespace {
spdlog::level::level_enum spdlogLevel(int level) { return static_cast<spdlog::level::level_enum>(get_level(level)); }
}  // namespace

// Turns the scale round for spdlog: 0 becomes 6 (off), 1 becomes 5 (critical) and 5 becomes 1
// (debug). Anything outside 0 to 5 gives 0, spdlog's trace.
int get_level(int level) { return level >= 0 && level <= 5 ? 6 - level : 0; }

ILogger::ILogger(const std::string& name, LogLevel level) {
    std::vector<spdlog::sink_ptr> sinks;
    if (LoggerFactory::m_console) sinks.push_back(LoggerFactory::m_console);
    if (LoggerFactory::m_file_sink) sinks.push_back(LoggerFactory::m_file_sink);
    // A call through getLogger already holds m_mtx here, so locking it again would deadlock.
    if (sinks.empty()) {
        if (!LoggerFactory::m_null_sink) LoggerFactory::m_null_sink = std::make_shared<spdlog::sinks::null_sink_st>();
        sinks.push_back(LoggerFactory::m_null_sink);
    }
    logger_ = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    setLevel(level);
}

void ILogger::setLevel(LogLevel level) { logger_->set_level(spdlogLevel(level)); }

LoggerFactory::LoggerFactory(const Config& config) {
    std::lock_guard<std::mutex> guard(m_mtx);
    if (config.get(Config::log_enable, false)) {
        // An existing sink is kept, so a later factory's level does not change it.
        if (!m_console) {
            auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
            console->set_level(spdlogLevel(config.get(Config::console_log_level, static_cast<int>(ILogger::Trace))));
            m_console = console;
        }
        if (!m_file_sink) {
            // A log file that cannot be opened (read-only working folder)
            // leaves the console alone rather than failing the client.
            try {
                auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                    config.get(Config::log_file_name, std::string("dudovozi.log")),
                    config.get(Config::log_file_size, 1048576UL), config.get(Config::log_file_count, 1UL), false);
                file->set_level(spdlogLevel(config.get(Config::file_log_level, static_cast<int>(ILogger::Trace))));
                m_file_sink = file;
            } catch (const spdlog::spdlog_ex&) {
            }
        }
    } else if (!m_null_sink) {
        m_null_sink = std::make_shared<spdlog::sinks::null_sink_st>();
    }
    const int wanted = config.get(Config::log_level, static_cast<int>(ILogger::Critical));
    if (wanted <= ILogger::Trace) level = wanted;
}

std::shared_ptr<ILogger> LoggerFactory::getLogger(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_mtx);
    // The level counts on the first request for a name; later requests return that same logger
    // unchanged.
    auto& slot = m_loggers[name];
    if (!slot) slot = std::make_shared<ILogger>(name, static_cast<ILogger::LogLevel>(level));
    return slot;
}

}  // namespace dudovozi
