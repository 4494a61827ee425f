/*
 * Declares the four audio calls and the promise workers behind them. One worker reports a file's
 * properties; the others share a base class that decodes to stereo and asks its subclass for the
 * reader. A worker's members are the only channel between its threads: the constructor fills the
 * inputs on the JavaScript thread, Execute() reads them and writes the result on the pool, and
 * OnOKSafe() picks the result up afterwards.
 */
#pragma once
// getAudioFileInfo, decodeAudio, decodeFullAudio and decodeFullAudioBuffer:
// the arguments read and checked on the JavaScript thread, the decode of
// src/decoding run on the host's worker pool, its channels handed over.
#include <juce_audio_formats/juce_audio_formats.h>
#include <napi.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SafeAsyncWorker.h"

class AsyncAudioFileInfo : public mixloom::SafeAsyncWorker {
 public:
  struct AudioInfo {
    std::string codec;
    uint32_t numChannels = 0;
    // Counted per channel, as JUCE does: one second of stereo at 44100 Hz is 44100, not 88200.
    int64_t totalNumSamples = 0;
    double sampleRate = 0;
    uint32_t bitsPerSample = 0;
    // Execute() sets this to false, together with reason, when the file is missing or cannot be
    // opened.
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
  // Used in the constructor and the completion methods only; Execute() must not touch JavaScript
  // values.
  Napi::Env env;
  Napi::Promise::Deferred deferred;
  juce::File file;
  AudioInfo info;
};

class BaseAmberlode : public mixloom::SafeAsyncWorker {
 public:
  BaseAmberlode(const Napi::CallbackInfo& info, std::optional<int64_t> startSample,
                std::optional<int64_t> lengthInSamples);
  ~BaseAmberlode() override = default;
  Napi::Promise GetPromise() const { return deferred.Promise(); }

 protected:
  void Execute() override;
  void OnOKSafe() override;
  void OnErrorSafe(const Napi::Error& error) override;
  // Called from Execute() on the pool thread, so an override must not use env. Returning null
  // rejects the promise.
  virtual std::unique_ptr<juce::AudioFormatReader> GetAudioFormatReader() = 0;

  juce::AudioFormatManager formatManager;

 private:
  Napi::Env env;
  Napi::Promise::Deferred deferred;
  int64_t startSample;
  // Empty when the caller gave no length, as for the whole-file and buffer decodes.
  std::optional<int64_t> lengthInSamples;
  // Left and right, built on the worker and handed to JavaScript as they
  // are.
  std::array<std::vector<float>, 2> outputBuffer;
};

class AsyncAmberlodeFromFile : public BaseAmberlode {
 public:
  AsyncAmberlodeFromFile(const Napi::CallbackInfo& info, const std::string& path,
                         std::optional<int64_t> startSample = std::nullopt,
                         std::optional<int64_t> lengthInSamples = std::nullopt);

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
  // The worker's own copy of the bytes; it outlives the reader, which is local to Execute().
  juce::MemoryBlock data;
};

Napi::Value GetAudioFileInfo(const Napi::CallbackInfo& info);
Napi::Value DecodeAudio(const Napi::CallbackInfo& info);
Napi::Value DecodeFullAudio(const Napi::CallbackInfo& info);
Napi::Value DecodeFullAudioBuffer(const Napi::CallbackInfo& info);
