#pragma once
// The host side of the VST3 conversation with the multi-effect bundle: the
// host application given to every component and controller, the parameter
// changes handed to every process call, and the look-up of a component's
// edit controller.
//
// Threads: the JavaScript thread (the framework's message thread); the counts
// are plain, since the bundle is only called from there.
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <vector>

namespace VST3Helpers {

class HostApplication : public Steinberg::Vst::IHostApplication {
 public:
  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override;
  // Lowers the count; the one process-wide object is static and never freed,
  // so a bundle that releases it once too often cannot free it under the
  // other instances.
  Steinberg::uint32 PLUGIN_API release() override;
  // "Mixloom", zero-terminated.
  Steinberg::tresult PLUGIN_API getName(Steinberg::Vst::String128 name) override;
  // The host offers no objects of its own: kNoInterface (kInvalidArgument for
  // a null argument).
  Steinberg::tresult PLUGIN_API createInstance(Steinberg::TUID cid, Steinberg::TUID iid, void** obj) override;

  Steinberg::uint32 referenceCount = 1;
};

// Given to every component and controller at initialisation.
extern HostApplication hostApplication;

// One change of one parameter: a single point at sample offset 0.
class ParamValueQueue : public Steinberg::Vst::IParamValueQueue {
 public:
  explicit ParamValueQueue(Steinberg::Vst::ParamID id) : parameterId(id) {}
  virtual ~ParamValueQueue() = default;

  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override;
  Steinberg::uint32 PLUGIN_API release() override;
  Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return parameterId; }
  Steinberg::int32 PLUGIN_API getPointCount() override { return 1; }
  Steinberg::tresult PLUGIN_API getPoint(Steinberg::int32 index, Steinberg::int32& sampleOffset,
                                         Steinberg::Vst::ParamValue& value) override;
  Steinberg::tresult PLUGIN_API addPoint(Steinberg::int32 sampleOffset, Steinberg::Vst::ParamValue value,
                                         Steinberg::int32& index) override;

  Steinberg::Vst::ParamID parameterId;
  Steinberg::Vst::ParamValue value = 0.0;
  Steinberg::uint32 referenceCount = 1;
};

// The input parameter changes of one process call. An instance keeps one and
// refills it every block (clear, then addParameterData), so the queues are
// made once and processing allocates nothing.
class ParameterChanges : public Steinberg::Vst::IParameterChanges {
 public:
  ParameterChanges() = default;
  virtual ~ParameterChanges() = default;
  ParameterChanges(const ParameterChanges&) = delete;
  ParameterChanges& operator=(const ParameterChanges&) = delete;

  Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
  Steinberg::uint32 PLUGIN_API addRef() override;
  // Releases every queue it made before freeing itself.
  Steinberg::uint32 PLUGIN_API release() override;
  Steinberg::int32 PLUGIN_API getParameterCount() override;
  // Null for an index that names no queue.
  Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData(Steinberg::int32 index) override;
  // Always a new queue for the id, at the next index.
  Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData(const Steinberg::Vst::ParamID& id,
                                                                Steinberg::int32& index) override;

  // Forgets the queues of the last block; their objects are reused.
  void clear() { used = 0; }

  Steinberg::uint32 referenceCount = 1;

 private:
  std::vector<ParamValueQueue*> queues;
  std::size_t used = 0;
};

// The component's own controller when it is one (a single-component
// plug-in), else the first "Component Controller Class" of the factory that
// can be made; null when none.
Steinberg::Vst::IEditController* getEditController(Steinberg::IPluginFactory* factory,
                                                   Steinberg::Vst::IComponent* component);

}  // namespace VST3Helpers
