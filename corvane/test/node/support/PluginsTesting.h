#pragma once
// Test hooks for the Corvane class's plug-in methods: a catalogue of chosen
// VST3 bundles in a plug-in data directory, and the plug-in host port that
// lanes created afterwards use.
#include <napi.h>

Napi::Object pluginsTesting(Napi::Env env);
