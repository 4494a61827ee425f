/*
 * Publishes the addon's functions to JavaScript. When the addon is loaded, the registered entry
 * point installs the state of that environment and then fills the exports object from one table.
 */
#include <napi.h>

#include "AddonState.h"
#include "AmberlodeWorker.h"
#include "AudioConvertToWavWorker.h"
#include "AudioDurationWorker.h"
#include "AudioEncoderWorker.h"
#include "AudioFullPreviewWorker.h"
#include "AudioHashWorker.h"
#include "AudioInformationWorker.h"
#include "AudioPacketDecoderWorker.h"
#include "AudioPreviewWorker.h"
#include "AudioResamplerWorker.h"
#include "AudioTagWorker.h"
#include "NapiExports.h"

namespace amberlode {

namespace {

// The strings are the public JavaScript names, so renaming one breaks callers even though the C++
// still builds. A new function needs a row here to become reachable.
constexpr mixloom::NapiExport kExports[] = {
    {"getAudioDuration", GetAudioDurationAsync},
    {"getAudioPreview", GetAudioPreviewAsync},
    {"getFullAudioPreview", GetFullAudioPreviewAsync},
    {"getAudioInformation", GetAudioInformationAsync},
    {"decodeAudioData", DecodeAudioDataAsync},
    {"decodePacketAudioData", DecodePacketAudioDataAsync},
    {"decodeChunkAudioData", DecodeChunkAudioDataAsync},
    {"convertToWav", ConvertToWavAsync},
    {"testDecode", TestDecode},
    {"startEncoder", AudioEncoderWorker::Start},
    {"processEncoder", AudioEncoderWorker::Process},
    {"flushEncoder", AudioEncoderWorker::Flush},
    {"closeEncoder", AudioEncoderWorker::Close},
    {"resampleAudio", ResampleAudioAsync},
    {"writeTags", AudioTagWorker::Write},
    {"readTags", AudioTagWorker::Read},
    {"getAudioHash", GetAudioHashAsync},
};

}  // namespace

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  // The state must exist before a function can be called: each SafeAsyncWorker constructor and
  // EncoderRegistry::of look it up through AddonState::of(env).
  AddonState::install(env);
  return mixloom::setExports(env, exports, kExports);
}

}  // namespace amberlode

static Napi::Object InitAmberlode(Napi::Env env, Napi::Object exports) { return amberlode::Init(env, exports); }

MIXLOOM_REGISTER_ADDON(InitAmberlode)
