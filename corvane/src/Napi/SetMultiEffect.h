#pragma once
// setMultiEffect(path: String) -> null: names the multi-effect bundle that
// lanes created from now on open. Nothing is opened or checked here. Any
// other first argument throws a TypeError.
//
// Its error line carries the whole signature as its caller column, written
// out in one fixed form whichever compiler built the addon.
#include <napi.h>

Napi::Value setMultiEffect(const Napi::CallbackInfo& info);
