#pragma once
// How a call that needs the message thread behaves in each environment: on
// the owner's thread it runs at once; from an environment that does not own
// the message thread it is either posted there (the caller waiting, at most
// messageThreadAnswerLimit for the owner's pump to begin it) or refused.
//
// Threads: the calling environment's JavaScript thread.
#include <napi.h>

#include <chrono>
#include <functional>

namespace corvane {

inline constexpr std::chrono::milliseconds messageThreadAnswerLimit{10000};

// Runs `work` (no Node-API in it) on the message thread. Throws an Error
// "<callName> needs the message thread, which did not answer within 10 s:
// the JavaScript environment that owns it must call handleEvents" when the
// owner's pump did not begin it in time (it then never runs).
void runNeedingMessageThread(const Napi::CallbackInfo& info, const char* callName, const std::function<void()>& work);

// Throws an Error "<callName> needs the message thread, which another
// JavaScript environment owns" unless the calling environment owns it.
void requireOwnMessageThread(const Napi::CallbackInfo& info, const char* callName);

}  // namespace corvane
