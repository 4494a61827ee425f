// pulsewright.node itself is only this: it bounds the thread count of the
// linear-algebra libraries under the tensor library, then loads the engine
// (libpulsewright_engine.so beside it) and lets it register the module.
//
// The bound has to be in place before those libraries load: OpenBLAS sizes
// one buffer of 128 MB per thread it may run, in its own constructor, and
// when an allocation fails it retries for ever. With one buffer per core, a
// process below some 4 GB of address space never finished loading the addon,
// and one with a little more never finished an analysis, whose matrix
// products ask for a buffer on every thread of the tensor library. A host's
// own setting of the variables stands.
#include <dlfcn.h>
#include <limits.h>
#include <napi.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "NapiExports.h"

namespace {

using EngineInit = napi_value (*)(napi_env, napi_value);

// One analysis runs at a time; more threads than this gained nothing in its
// benchmark, and each costs OpenBLAS another buffer.
constexpr unsigned kAnalysisThreads = 4;

void boundLinearAlgebraThreads() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string count = std::to_string(std::min(cores, kAnalysisThreads));
  // OpenMP's variable decides for Debian's OpenMP build of OpenBLAS, for
  // libgomp and for the tensor library; OpenBLAS's own for its other builds.
  setenv("OMP_NUM_THREADS", count.c_str(), 0);
  setenv("OPENBLAS_NUM_THREADS", count.c_str(), 0);
}

// Beside the loader's real file: the host may have opened it through a
// symbolic link (node --preserve-symlinks, process.dlopen of a link, a .node
// linked into another folder), and the engine lies beside what the link
// names, not beside the link.
std::string engineBesideThisFile() {
  constexpr const char* kEngine = "libpulsewright_engine.so";
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&engineBesideThisFile), &info) == 0 || info.dli_fname == nullptr) return kEngine;
  std::string self(info.dli_fname);
  if (char* resolved = realpath(info.dli_fname, nullptr)) {
    self = resolved;
    std::free(resolved);
  }
  const size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + kEngine;
}

// The engine registers its functions on `exports`; a failing engine leaves
// its exception pending and returns no module.
Napi::Object loadEngine(Napi::Env env, Napi::Object exports) {
  static EngineInit init = nullptr;
  static std::string failure;
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    boundLinearAlgebraThreads();
    const std::string path = engineBesideThisFile();
    void* engine = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (engine == nullptr) {
      const char* why = dlerror();
      failure = (why != nullptr ? std::string(why) : std::string("dlopen failed")) + " (looked for it at " + path + ")";
      return;
    }
    init = reinterpret_cast<EngineInit>(dlsym(engine, "pulsewright_engine_init"));
    if (init == nullptr) failure = path + " has no pulsewright_engine_init";
  });
  if (init == nullptr) throw Napi::Error::New(env, "Pulsewright could not load its engine: " + failure);
  return Napi::Object(env, init(env, exports));
}

}  // namespace

MIXLOOM_REGISTER_ADDON(loadEngine)
