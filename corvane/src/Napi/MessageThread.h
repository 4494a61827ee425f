#pragma once
// Which JavaScript thread is the framework's message thread. Lanes' plug-in
// instances, plug-in windows and playback notifications need one thread that
// runs the framework's messages, and the host pumps them with handleEvents.
//
// The first environment that loads the addon makes its JavaScript thread the
// message thread and keeps it while it lives; environments that load later
// use the addon without taking it over. When the owner ends (a worker thread
// that loaded first), the next environment that enters the addon claims it:
// one that loads, or one that still lives and calls in.
//
// Threads: any; each call names the calling environment by its ended flag.
#include <chrono>
#include <functional>

#include "EnvironmentRecord.h"

namespace corvane {

// Makes the calling thread the message thread when no living environment
// owns it; true when `environment` owns it afterwards.
bool claimMessageThread(const mixloom::EnvironmentEnded& environment);
// The environment gives the message thread up (its end). The framework
// keeps the old thread id until the next claim, so nothing that runs on
// the ending thread meanwhile mistakes another thread for its own.
void releaseMessageThread(const mixloom::EnvironmentEnded& environment);

// Runs `work` on the message thread: here when this thread is it, else
// posted there, the caller waiting until it has run. A posted call that the
// message thread has not begun within `limit` is withdrawn (it never runs)
// and false is returned. What `work` throws is thrown here. `work` must not
// touch Node-API: it may run on another environment's thread.
bool runOnMessageThread(const std::function<void()>& work, std::chrono::milliseconds limit);

}  // namespace corvane
