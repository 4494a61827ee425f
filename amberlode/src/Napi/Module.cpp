#include <napi.h>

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

namespace amberlode {

namespace {

struct Export {
  const char* name;
  Napi::Value (*function)(const Napi::CallbackInfo&);
};

// The host enumerates the exports; their order is part of the interface.
constexpr Export kExports[] = {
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
  for (const Export& entry : kExports) {
    exports.Set(entry.name, Napi::Function::New(env, entry.function, entry.name));
  }
  return exports;
}

}  // namespace amberlode

static Napi::Object InitAmberlode(Napi::Env env, Napi::Object exports) { return amberlode::Init(env, exports); }

NODE_API_MODULE(amberlode, InitAmberlode)
