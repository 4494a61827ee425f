#pragma once
// The value records that cross the stretch addon's threads. Every copy owns
// its strings and samples, so a record can be handed to another thread whole.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "HandOverTrim.h"

struct StretchData {
  double time = 0.0;
  double duration = 0.0;
  double outputTime = 0.0;
  double outputDuration = 0.0;
  uint32_t repitchFlags = 0;
  double stretchRatio = 0.0;
  double pitchRatio = 0.0;
};

struct EventDataIn {
  std::string type;
  int32_t sampleRate = 0;
  std::vector<StretchData> stretchMap;
  std::vector<float> left;
  std::vector<float> right;
  std::vector<float> preRollLeft;
  std::vector<float> preRollRight;
  int32_t instanceId = 0;
  int32_t workId = 0;
  int32_t workSequence = 0;
  int32_t beatNr = 0;
  bool isFirstBeat = false;
  bool isLastBeat = false;
  int32_t outputOffset = 0;
  int32_t length = 0;
  std::string elastiqueMode;
};

struct EventDataOut {
  std::string type;
  int32_t instanceId = 0;
  int32_t workId = 0;
  int32_t workSequence = 0;
  int32_t beatNr = 0;
  bool lastBlock = false;
  std::vector<float> left;
  std::vector<float> right;
  int32_t outputOffset = 0;
  float stretchSpeed = 0.0f;
  int32_t latency = 0;
  int32_t startDelay = 0;
  int32_t length = 0;
};

// Leaves each channel of a reply with exactly `length` samples (zeros past
// the end of a shorter one) in storage of about that size, so that the
// binding can hand the vectors to JavaScript as they are. Called on the reply
// thread, never on the JavaScript thread.
inline void fitChannelsToLength(EventDataOut& reply) {
  const size_t length = reply.length > 0 ? static_cast<size_t>(reply.length) : 0;
  for (std::vector<float>* channel : {&reply.left, &reply.right}) {
    channel->resize(length, 0.0f);
    mixloom::prepareHandOver(*channel);
  }
}

enum class StretchHandlerType : int32_t { Elastique = 1, Rubberband = 2 };

// Only the exact lower-case name picks RubberBand; every other text, the
// empty one included, picks the kit.
inline StretchHandlerType stretchHandlerTypeFromName(const std::string& name) {
  return name == "rubberband" ? StretchHandlerType::Rubberband : StretchHandlerType::Elastique;
}
