#pragma once
// getAudioFileInfo, decodeAudio, decodeFullAudio and decodeFullAudioBuffer:
// audio files read with the framework's format readers (and FFmpeg for what
// those turn away), decoded on the host's worker pool to two channels at
// 44100 Hz.
#include <juce_audio_formats/juce_audio_formats.h>
#include <napi.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SafeAsyncWorker.h"

namespace corvane {

// The readers in the order a file is offered to them.
void registerDecodingFormats(juce::AudioFormatManager& formatManager);

// The reader's length in frames, no more than its file can hold.
juce::int64 framesThere(const juce::AudioFormatReader& reader);

// The frames a decode yields and where it starts in the file, worked out
// from the file's length and rate; never negative.
struct DecodePlan {
  bool resample = false;
  double ratio = 1.0;           // source frames per output frame
  juce::int64 sourceStart = 0;  // in source frames
  int sourceCount = 0;          // source frames read
  int numOutputSamples = 0;
};
DecodePlan planDecode(double sourceRate, juce::int64 lengthInFrames, int startSample,
                      std::optional<int> lengthInSamples);

// The resampling low-pass: b0, b1, b2, a0, a1, a2.
std::array<double, 6> designLowPass(double ratio);
// One filter pass over a channel in place, from a zero state.
void lowPassInPlace(const std::array<double, 6>& coefficients, float* samples, int numSamples);

}  // namespace corvane

class AsyncAudioFileInfo : public mixloom::SafeAsyncWorker {
 public:
  struct AudioInfo {
    std::string codec;
    uint32_t numChannels = 0;
    int64_t totalNumSamples = 0;
    double sampleRate = 0;
    uint32_t bitsPerSample = 0;
    bool supported = true;
    std::string reason;
  };

  AsyncAudioFileInfo(const Napi::CallbackInfo& info, const std::string& path);
  Napi::Promise GetPromise() const { return deferred.Promise(); }

 protected:
  void Execute() override;
  void OnOKSafe() override;
  void OnErrorSafe(const Napi::Error& error) override;

 private:
  juce::AudioFormatManager formatManager;
  Napi::Env env;
  Napi::Promise::Deferred deferred;
  juce::File file;
  AudioInfo info;
};

class BaseAmberlode : public mixloom::SafeAsyncWorker {
 public:
  BaseAmberlode(const Napi::CallbackInfo& info, std::optional<int> startSample, std::optional<int> lengthInSamples);
  ~BaseAmberlode() override = default;
  Napi::Promise GetPromise() const { return deferred.Promise(); }

 protected:
  void Execute() override;
  void OnOKSafe() override;
  void OnErrorSafe(const Napi::Error& error) override;
  virtual std::unique_ptr<juce::AudioFormatReader> GetAudioFormatReader() = 0;

  juce::AudioFormatManager formatManager;

 private:
  Napi::Env env;
  Napi::Promise::Deferred deferred;
  int startSample;
  std::optional<int> lengthInSamples;
  int numOutputSamples = 0;
  // Left and right, built on the worker and handed to JavaScript as they
  // are.
  std::array<std::vector<float>, 2> outputBuffer;
  std::array<double, 6> filterCoefficients{};
};

class AsyncAmberlodeFromFile : public BaseAmberlode {
 public:
  AsyncAmberlodeFromFile(const Napi::CallbackInfo& info, const std::string& path,
                         std::optional<int> startSample = std::nullopt,
                         std::optional<int> lengthInSamples = std::nullopt);

 protected:
  std::unique_ptr<juce::AudioFormatReader> GetAudioFormatReader() override;

 private:
  juce::File file;
};

class AsyncAmberlodeFromBuffer : public BaseAmberlode {
 public:
  AsyncAmberlodeFromBuffer(const Napi::CallbackInfo& info, Napi::ArrayBuffer arrayBuffer);

 protected:
  std::unique_ptr<juce::AudioFormatReader> GetAudioFormatReader() override;

 private:
  juce::MemoryBlock data;
};

Napi::Value GetAudioFileInfo(const Napi::CallbackInfo& info);
Napi::Value DecodeAudio(const Napi::CallbackInfo& info);
Napi::Value DecodeFullAudio(const Napi::CallbackInfo& info);
Napi::Value DecodeFullAudioBuffer(const Napi::CallbackInfo& info);
