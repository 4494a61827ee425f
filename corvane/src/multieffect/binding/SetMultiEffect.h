#pragma once
// setMultiEffect(path: String) -> null: names the multi-effect bundle that
// lanes created from now on open. Nothing is opened or checked here. Any
// other first argument throws a TypeError.
//
// Declared outside any namespace: its log lines carry the whole signature as
// their caller column.
#include <napi.h>

Napi::Value setMultiEffect(const Napi::CallbackInfo& info);
