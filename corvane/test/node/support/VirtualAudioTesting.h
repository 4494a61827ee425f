#pragma once
// The Virtual devices' controls for the Node tests (testing.virtualAudio).
#include <napi.h>

Napi::Object virtualAudioTesting(Napi::Env env);
