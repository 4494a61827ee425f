#pragma once
// The export table of an addon: one function per row, set on the module's
// exports object in the row order, which hosts that enumerate the exports
// see as part of the interface.
#include <napi.h>

#include <cstddef>

namespace mixloom {

struct NapiExport {
  const char* name;
  Napi::Value (*function)(const Napi::CallbackInfo&);
};

// Whether each function's own `name` property carries its export name, or
// stays empty as some hosts have always seen it.
enum class FunctionNames { Named, Unnamed };

// JavaScript thread, from a module's Init. A failing Node-API call throws a
// Napi::Error, which fails the loading of the module.
template <std::size_t N>
Napi::Object setExports(Napi::Env env, Napi::Object exports, const NapiExport (&table)[N],
                        FunctionNames names = FunctionNames::Named) {
  for (const NapiExport& entry : table) {
    exports.Set(entry.name, names == FunctionNames::Named ? Napi::Function::New(env, entry.function, entry.name)
                                                          : Napi::Function::New(env, entry.function));
  }
  return exports;
}

}  // namespace mixloom

// The one registration of an addon, at file scope of its Module source:
// exports the module's entry and declares the Node-API version the build
// uses (NAPI_VERSION), so the host never grants behaviour of a later version
// the code was not built against. `init` is a
// Napi::Object (*)(Napi::Env, Napi::Object); what it throws fails the
// loading of the module with the exception's text.
#define MIXLOOM_REGISTER_ADDON(init) \
  NAPI_MODULE_INIT() { return Napi::RegisterModule(env, exports, init); }
