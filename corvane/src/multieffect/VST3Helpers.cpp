/*
 * Implements the host's side of the reference-counted interfaces that a VST3 bundle calls back
 * into, and finds the edit controller that goes with a component. The parameter changes form a
 * pool: the list hands out its queues in order, and after a clear it overwrites the old ones
 * before it makes more. Queues and lists delete themselves when their count reaches zero, so they
 * must be made with new, whereas the host application just counts.
 */
#include "VST3Helpers.h"

#include <cstring>

#include "MultiEffectTexts.h"

using namespace Steinberg;

namespace VST3Helpers {

namespace {

// The one interface each host object answers: itself, counted, for its own
// id only.
template <typename Object>
tresult answerOwnInterface(Object* object, const TUID iid, const FUID& own, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  *obj = nullptr;
  if (!FUnknownPrivate::iidEqual(iid, own)) return kNoInterface;
  object->addRef();
  *obj = object;
  return kResultOk;
}

}  // namespace

HostApplication hostApplication;

tresult PLUGIN_API HostApplication::queryInterface(const TUID iid, void** obj) {
  return answerOwnInterface(this, iid, Vst::IHostApplication::iid, obj);
}

uint32 PLUGIN_API HostApplication::addRef() { return ++referenceCount; }

uint32 PLUGIN_API HostApplication::release() {
  // Stops at zero, since the unsigned count would otherwise wrap round to 4294967295.
  if (referenceCount > 0) --referenceCount;
  return referenceCount;
}

tresult PLUGIN_API HostApplication::getName(Vst::String128 name) {
  const char* text = corvane::multieffect::texts::hostName;
  const std::size_t length = std::strlen(text);
  // The bound is inclusive so that the terminator is copied too: a name of seven letters fills
  // indexes 0 to 7. The text has to fit the 128 characters of the buffer.
  for (std::size_t i = 0; i <= length; ++i) name[i] = static_cast<Vst::TChar>(text[i]);
  name[127] = 0;
  return kResultOk;
}

tresult PLUGIN_API HostApplication::createInstance(TUID cid, TUID iid, void** obj) {
  if (cid == nullptr || iid == nullptr || obj == nullptr) return kInvalidArgument;
  *obj = nullptr;
  return kNoInterface;
}

tresult PLUGIN_API ParamValueQueue::queryInterface(const TUID iid, void** obj) {
  return answerOwnInterface(this, iid, Vst::IParamValueQueue::iid, obj);
}

uint32 PLUGIN_API ParamValueQueue::addRef() { return ++referenceCount; }

uint32 PLUGIN_API ParamValueQueue::release() {
  if (--referenceCount == 0) {
    delete this;
    return 0;
  }
  return referenceCount;
}

tresult PLUGIN_API ParamValueQueue::getPoint(int32, int32& sampleOffset, Vst::ParamValue& pointValue) {
  sampleOffset = 0;
  pointValue = value;
  return kResultOk;
}

tresult PLUGIN_API ParamValueQueue::addPoint(int32, Vst::ParamValue pointValue, int32&) {
  // The queue has room for one point, so the last one added wins: 0.2 followed by 0.7 leaves 0.7.
  value = pointValue;
  return kResultOk;
}

tresult PLUGIN_API ParameterChanges::queryInterface(const TUID iid, void** obj) {
  return answerOwnInterface(this, iid, Vst::IParameterChanges::iid, obj);
}

uint32 PLUGIN_API ParameterChanges::addRef() { return ++referenceCount; }

uint32 PLUGIN_API ParameterChanges::release() {
  if (--referenceCount == 0) {
    // Gives up the reference each queue was made with; a queue on which the bundle still holds a
    // reference outlives the list.
    for (ParamValueQueue* queue : queues) queue->release();
    delete this;
    return 0;
  }
  return referenceCount;
}

int32 PLUGIN_API ParameterChanges::getParameterCount() { return static_cast<int32>(used); }

Vst::IParamValueQueue* PLUGIN_API ParameterChanges::getParameterData(int32 index) {
  // Bounded by used rather than by the vector's size, because the queues beyond it still hold
  // values of an earlier block. The pointer is lent: no reference is added for the caller.
  if (index < 0 || static_cast<std::size_t>(index) >= used) return nullptr;
  return queues[static_cast<std::size_t>(index)];
}

Vst::IParamValueQueue* PLUGIN_API ParameterChanges::addParameterData(const Vst::ParamID& id, int32& index) {
  // After five changes in one block and three in the next, used runs from 0 to 3 over the five
  // existing queues and nothing is allocated.
  if (used == queues.size()) queues.push_back(new ParamValueQueue(id));
  ParamValueQueue* queue = queues[used];
  queue->parameterId = id;
  queue->value = 0.0;
  index = static_cast<int32>(used);
  ++used;
  return queue;
}

Vst::IEditController* getEditController(IPluginFactory* factory, Vst::IComponent* component) {
  Vst::IEditController* controller = nullptr;
  // A successful query adds a reference, so on either path the caller receives one that it must
  // release. A controller made by the factory below is a separate object, which this function does
  // not initialise.
  if (component->queryInterface(Vst::IEditController::iid, reinterpret_cast<void**>(&controller)) == kResultOk &&
      controller != nullptr)
    return controller;
  const int32 classes = factory->countClasses();
  for (int32 i = 0; i < classes; ++i) {
    PClassInfo info;
    if (factory->getClassInfo(i, &info) != kResultOk) break;
    if (std::strncmp(info.category, corvane::multieffect::texts::controllerClassCategory, PClassInfo::kCategorySize) != 0)
      continue;
    controller = nullptr;
    if (factory->createInstance(info.cid, Vst::IEditController::iid, reinterpret_cast<void**>(&controller)) ==
            kResultOk &&
        controller != nullptr)
      return controller;
  }
  return nullptr;
}

}  // namespace VST3Helpers
