#pragma once
// The module of a Corvane test addon: corvane.node's own module, with a
// `testing` object beside its exports that holds the addon's hooks.
#include <napi.h>

#include <cstddef>

#include "Module.h"
#include "NapiExports.h"

template <std::size_t N>
Napi::Object corvaneWithTesting(Napi::Env env, Napi::Object exports, const mixloom::NapiExport (&hooks)[N],
                                mixloom::FunctionNames names = mixloom::FunctionNames::Named) {
  Napi::Object module = Init(env, exports);
  module.Set("testing", mixloom::setExports(env, Napi::Object::New(env), hooks, names));
  return module;
}
