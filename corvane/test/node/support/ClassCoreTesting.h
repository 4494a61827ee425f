#pragma once
// The `testing.classCore` object of corvane_testing.node: what the Node tests
// of the Corvane class's processing, parameter and state methods need to see
// or cause inside a Corvane object's engine.
#include <napi.h>

Napi::Object classCoreTesting(Napi::Env env);
