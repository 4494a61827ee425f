/*
 * Provides the one shared SentryManager; its set-up, user and report methods have empty bodies, so
 * their arguments are dropped and no state changes.
 */
#include "SentryManager.h"

std::mutex SentryManager::mutex;

SentryManager& SentryManager::getInstance() {
  // Held while the first call constructs the instance, and released on return.
  std::lock_guard<std::mutex> hold(mutex);
  static SentryManager instance;
  return instance;
}

void SentryManager::initialize(const std::string&, const std::string&, const std::string&, bool) {}
void SentryManager::setUser(const std::string&, const std::string&, const std::string&) {}
void SentryManager::captureException(const std::exception&, const char*, int) {}
void SentryManager::captureExceptionWithExtraData(const std::exception&, const char*, int, ExtraData) {}
void SentryManager::logMessage(const std::string&, const char*, int) {}
void SentryManager::logMessageWithExtraData(const std::string&, const char*, int, ExtraData) {}
