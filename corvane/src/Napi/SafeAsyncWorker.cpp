/*
 * Ties the guarded worker to this addon's instance data through the ended flag handed to the base,
 * and logs what a settling handler threw, with the kind of failure choosing level and text.
 */
#include "SafeAsyncWorker.h"

#include "AddonInstanceData.h"
#include "CorvaneTexts.h"
#include "Logger.h"

SafeAsyncWorker::SafeAsyncWorker(Napi::Env env)
    : mixloom::GuardedAsyncWorker(env, AddonInstanceData::of(env).endedFlag()) {}

void SafeAsyncWorker::settleFailed(SettleStep step, const std::string& what) {
  // The lines name the handler that failed, as the host's log readers expect.
  const char* caller = step == SettleStep::Resolve ? "SafeAsyncWorker::OnOK" : "SafeAsyncWorker::OnError";
  const juce::String text = juce::String::fromUTF8(what.c_str());
  switch (settleFailureKind()) {
    case FailureKind::NodeApi:
      // The level is asked for first, so no message is built when it is off.
      if (mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::ERROR))
        mixloom::Logger::logger->Logs(mixloom::LogLevel::ERROR, caller, corvane::texts::napiErrorOccured + text);
      break;
    case FailureKind::Standard:
      if (mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::ERROR))
        mixloom::Logger::logger->Logs(mixloom::LogLevel::ERROR, caller, corvane::texts::cppExceptionOccured + text);
      break;
    case FailureKind::Other:
      // An exception of unknown kind is logged as FATAL and without the text.
      if (mixloom::Logger::logger->ShouldLogForLevel(mixloom::LogLevel::FATAL))
        mixloom::Logger::logger->Logs(mixloom::LogLevel::FATAL, caller, corvane::texts::unknownExceptionOccured);
      break;
  }
}
