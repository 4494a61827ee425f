/*
 * Chooses by ownership whether a call runs directly, goes through runOnMessageThread or is
 * refused. A refusal is logged before it is thrown as a JavaScript Error, while an exception from
 * `work` passes through without a log line here.
 */
#include "MessageThreadCalls.h"

#include <string>

#include "AddonInstanceData.h"
#include "CorvaneTexts.h"
#include "LogStatement.h"
#include "MessageThread.h"

namespace corvane {

namespace {

[[noreturn]] void refuse(const Napi::CallbackInfo& info, const std::string& message) {
  MIXLOOM_LOG(mixloom::LogLevel::ERROR, juce::String::fromUTF8(message.c_str()));
  throw Napi::Error::New(info.Env(), message);
}

}  // namespace

void runNeedingMessageThread(const Napi::CallbackInfo& info, const char* callName, const std::function<void()>& work) {
  if (AddonInstanceData::of(info.Env()).ownsMessageThread()) {
    work();
    return;
  }
  // False covers a failed post as well as a withdrawn call; in both `work` has not run.
  if (!runOnMessageThread(work, messageThreadAnswerLimit))
    refuse(info, std::string(callName) + texts::messageThreadDidNotAnswer);
}

void requireOwnMessageThread(const Napi::CallbackInfo& info, const char* callName) {
  if (!AddonInstanceData::of(info.Env()).ownsMessageThread())
    refuse(info, std::string(callName) + texts::messageThreadOwnedElsewhere);
}

}  // namespace corvane
