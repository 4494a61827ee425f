#pragma once

#include <napi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "AudioTag.h"
#include "SafeAsyncWorker.h"

namespace amberlode {

// readTags and writeTags. Everything the tag work needs is copied on the
// JavaScript thread when the call is made, so the host may change or drop
// its objects at once; Execute touches only those copies.
class AudioTagWorker : public mixloom::SafeAsyncWorker {
 public:
  // readTags(input): input is a path, a Node Buffer or an ArrayBuffer.
  static Napi::Value Read(const Napi::CallbackInfo& info);
  // writeTags(input, tags): resolves with {buffer?, success: true}.
  static Napi::Value Write(const Napi::CallbackInfo& info);

 protected:
  void Execute() override;
  void OnOKSafe() override;
  void OnErrorSafe(const Napi::Error& error) override;

 private:
  AudioTagWorker(Napi::Env env, Napi::Value input, Napi::Object tagsObject, bool isWrite);

  std::string path;
  std::vector<uint8_t> inputBytes;  // after a write on bytes: the updated image
  Napi::ObjectReference tagsObject;
  AudioTags tags;
  std::string errorMessage;
  Napi::Promise::Deferred deferred;
  bool isWrite;
  bool isBuffer;
};

}  // namespace amberlode
