#pragma once
// The addon's module initialisation, run once for every JavaScript
// environment that loads it (the main thread's and each worker thread's).
//
// Gives the environment its AddonInstanceData and clean-up hook, makes the
// calling thread the framework's message thread when no living environment
// owns it (see MessageThread.h), and adds the exports in their fixed order. A
// failing Node-API step throws Napi::Error; what was done before it stays
// done.
#include <napi.h>

Napi::Object Init(Napi::Env env, Napi::Object exports);
