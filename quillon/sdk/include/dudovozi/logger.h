#pragma once
// The SDK's named loggers on spdlog. Sinks are process-wide and made once, by
// the first factory that finds one missing; loggers are made once per name and
// keep the level of the factory that made them.

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace dudovozi {

class Config;

class ILogger {
public:
    // A higher level lets more through; 0 logs nothing.
    enum LogLevel : int { Off = 0, Critical = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

    ILogger(const std::string& name, LogLevel level);
    void setLevel(LogLevel level);
    spdlog::logger* operator->() const { return logger_.get(); }

private:
    std::shared_ptr<spdlog::logger> logger_;
};

// spdlog's level number for an SDK level: 6 minus it for 0 to 5, trace otherwise.
int get_level(int level);

class LoggerFactory {
public:
    explicit LoggerFactory(const Config& config);
    std::shared_ptr<ILogger> getLogger(const std::string& name);

private:
    friend class ILogger;
    int level = 0;

    static std::mutex m_mtx;
    static std::map<std::string, std::shared_ptr<ILogger>> m_loggers;
    static std::shared_ptr<spdlog::sinks::sink> m_console;
    static std::shared_ptr<spdlog::sinks::sink> m_file_sink;
    static std::shared_ptr<spdlog::sinks::sink> m_null_sink;
};

}  // namespace dudovozi
