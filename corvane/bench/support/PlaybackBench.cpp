// corvane_bench.node: the product's module plus a `bench` object with the
// Virtual devices' controls and the device callback's figures: time per
// block and the heap allocations made inside it.
//
// Allocations are counted by this library's own malloc family and operator
// new, which its version script keeps local: every allocation that the
// module's code (JUCE's included, which allocates with malloc) makes on a
// render thread between the callback hooks is counted, then handed to the C
// library's allocator.
#include <napi.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "Module.h"
#include "NapiExports.h"
#include "VirtualAudioDevices.h"
#include "VirtualAudioTesting.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

thread_local bool insideCallback = false;
std::atomic<long> callbackAllocations{0};

void noteAllocation() {
  if (insideCallback) ++callbackAllocations;
}

void enterCallback() { insideCallback = true; }
void leaveCallback() { insideCallback = false; }

void* allocateOrThrow(size_t size) {
  noteAllocation();
  if (void* memory = __libc_malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

Napi::Value callbackFigures(const Napi::CallbackInfo& info) {
  const virtualaudio::CallbackTiming timing = virtualaudio::callbackTiming();
  Napi::Object figures = Napi::Object::New(info.Env());
  figures.Set("blocks", static_cast<double>(timing.blocks));
  figures.Set("worstMicroseconds", timing.worstMicroseconds);
  figures.Set("meanMicroseconds", timing.blocks > 0 ? timing.totalMicroseconds / timing.blocks : 0.0);
  figures.Set("allocations", static_cast<double>(callbackAllocations.load()));
  return figures;
}

Napi::Value resetFigures(const Napi::CallbackInfo& info) {
  virtualaudio::resetCallbackTiming();
  callbackAllocations = 0;
  return info.Env().Undefined();
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  noteAllocation();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  noteAllocation();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  noteAllocation();
  return __libc_realloc(pointer, size);
}
}

void* operator new(size_t size) { return allocateOrThrow(size); }
void* operator new[](size_t size) { return allocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  noteAllocation();
  return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  noteAllocation();
  return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new(size_t size, std::align_val_t alignment) {
  noteAllocation();
  if (void* memory = __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

static Napi::Object InitPlaybackBench(Napi::Env napiEnv, Napi::Object exports) {
  Napi::Object module = Init(napiEnv, exports);
  Napi::Object bench = Napi::Object::New(napiEnv);
  bench.Set("virtualAudio", virtualAudioTesting(napiEnv));
  bench.Set("callbackFigures", Napi::Function::New(napiEnv, callbackFigures, "callbackFigures"));
  bench.Set("resetFigures", Napi::Function::New(napiEnv, resetFigures, "resetFigures"));
  virtualaudio::setCallbackHooks(enterCallback, leaveCallback);
  module.Set("bench", bench);
  return module;
}

MIXLOOM_REGISTER_ADDON(InitPlaybackBench)
