#pragma once
// The one place the addon hands caught exceptions and notable messages to a
// crash-report service. This build sends nothing: every report returns at
// once, so callers may report freely from any thread.

#include <exception>
#include <map>
#include <mutex>
#include <string>

class SentryManager {
 public:
  using ExtraData = std::map<std::string, std::string>;

  static SentryManager& getInstance();

  void initialize(const std::string& dsn, const std::string& environment, const std::string& release, bool debug);
  void setUser(const std::string& id, const std::string& email, const std::string& name);

  static void captureException(const std::exception& error, const char* file, int line);
  static void captureExceptionWithExtraData(const std::exception& error, const char* file, int line,
                                            ExtraData extra);
  static void logMessage(const std::string& message, const char* file, int line);
  static void logMessageWithExtraData(const std::string& message, const char* file, int line, ExtraData extra);

 private:
  SentryManager() = default;
  static std::mutex mutex;
};
