// A multi-effect bundle for the tests: a raw VST3 factory with one processor
// component and one edit controller, written against the VST3 interfaces
// that ship with JUCE. It processes deterministically and writes every call
// it receives to a journal that the tests read through the functions of
// TestMultiEffectControl.h.
#define INIT_CLASS_IID
#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>
#undef INIT_CLASS_IID

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "TestMultiEffectControl.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// What the tests set and what the bundle saw, for the whole process.
struct Journal {
  std::vector<std::string> lines;
  std::string joined;
  // Filled once per process call made while not quiet, inputs and outputs together, so the same
  // call index picks the matching pair from both.
  std::vector<std::vector<std::vector<float>>> inputs, outputs;  // [call][channel][sample]
  std::vector<unsigned char> lastState;
  bool hasState = false;
  // The std::less<> comparator lets count() take a string_view as it is, without a temporary
  // string for the lookup.
  std::set<std::string, std::less<>> failing;
  unsigned latency = 0;
  int classes = 2;
  bool singleComponent = false;
  bool nullFactory = false;
  bool quiet = false;
  int objectsMade = 0;
};

// Built on first use and shared by every object, the factory and the exported functions, so a
// setting made through the control functions takes effect at the next call that reads it.
Journal& journal() {
  static Journal instance;
  return instance;
}

// With %g a value keeps six significant digits and loses trailing zeros: 48000.0 gives "48000",
// 0.5 gives "0.5" and 1234567.0 gives "1.23457e+06". Expected journal texts must use this form.
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// While quiet is set lines are dropped, not kept for later, though callers have already built the
// text they pass in.
void record(const std::string& line) {
  if (!journal().quiet) journal().lines.push_back(line);
}

// Looked up without building a string, so that processing allocates nothing
// of its own while the tests count allocations.
bool fails(std::string_view call) { return journal().failing.count(call) != 0; }

// The factory lists and creates by these two IDs, and the component hands out the second through
// getControllerClassId. All three places must use the same constants for a host to get from
// component to controller.
const TUID componentClass = INLINE_UID(0x4D584C54, 0x4D465843, 0x6F6D706F, 0x6E656E74);
const TUID controllerClass = INLINE_UID(0x4D584C54, 0x4D464374, 0x726C6572, 0x436C6173);

// The name the host application gives, or "-" without one.
std::string hostName(FUnknown* context) {
  // Three outcomes stay distinct in the journal: "-" for a null context, "?" for one that does not
  // offer IHostApplication, and empty text when getName fails.
  if (context == nullptr) return "-";
  IHostApplication* host = nullptr;
  if (context->queryInterface(IHostApplication::iid, reinterpret_cast<void**>(&host)) != kResultOk || !host)
    return "?";
  String128 name{};
  std::string text;
  if (host->getName(name) == kResultOk) {
    // Each UTF-16 unit is cut to one char, which keeps ASCII names intact. The loop also stops at
    // 128 units, so a name without a terminator stays inside the array.
    for (int i = 0; i < 128 && name[i] != 0; ++i) text += static_cast<char>(name[i]);
  }
  // Gives back the reference that queryInterface added; without it the host object's count would
  // grow with each initialize.
  host->release();
  return text;
}

// Reference count and journal name shared by both object kinds. The count starts at 1 for whoever
// called new; the derived addRef and release forward here, so an object has one count however many
// interfaces it shows. At zero it deletes itself, and the virtual destructor makes that reach the
// derived class.
class Counted {
 public:
  explicit Counted(std::string label) : label(std::move(label)) {}
  // Runs after the derived destructor. A component that holds the last reference to its own
  // controller therefore journals the controller's destruction first and its own second.
  virtual ~Counted() { record(label + ".destroyed"); }
  uint32 addRefCount() { return ++count; }
  uint32 releaseCount() {
    if (--count == 0) {
      delete this;
      return 0;
    }
    return count;
  }
  // IPluginBase, journalled, failing when the test asks for `failName`.
  tresult initializeAs(FUnknown* context, const char* failName) {
    // Written before the result is chosen, so an initialize that is told to fail still appears in
    // the journal.
    record(label + ".initialize host=" + hostName(context));
    return fails(failName) ? kResultFalse : kResultOk;
  }
  tresult terminateAs() {
    record(label + ".terminate");
    return kResultOk;
  }
  const std::string label;

 private:
  uint32 count = 1;
};

// Keeps its own copy of the parameter values, apart from the component's. Setting a value here
// does not change the sound; that takes a parameter change passed to process.
class Controller : public IEditController, public Counted {
 public:
  explicit Controller(int n) : Counted("controller#" + std::to_string(n)) {
    values[427] = 0.0;
    for (ParamID id = 62; id <= 69; ++id) values[id] = 0.0;
  }

  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    // IEditController derives from IPluginBase, which derives from FUnknown, so one pointer
    // answers all three IDs.
    if (FUnknownPrivate::iidEqual(iid, IEditController::iid) || FUnknownPrivate::iidEqual(iid, IPluginBase::iid) ||
        FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
      addRef();
      *obj = static_cast<IEditController*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 PLUGIN_API addRef() override { return addRefCount(); }
  uint32 PLUGIN_API release() override { return releaseCount(); }

  tresult PLUGIN_API initialize(FUnknown* context) override { return initializeAs(context, "controller.initialize"); }
  tresult PLUGIN_API terminate() override { return terminateAs(); }
  tresult PLUGIN_API setComponentState(IBStream*) override { return kResultOk; }
  tresult PLUGIN_API setState(IBStream*) override { return kResultOk; }
  tresult PLUGIN_API getState(IBStream*) override { return kResultOk; }
  int32 PLUGIN_API getParameterCount() override { return static_cast<int32>(values.size()); }
  tresult PLUGIN_API getParameterInfo(int32, ParameterInfo&) override { return kResultFalse; }
  tresult PLUGIN_API getParamStringByValue(ParamID, ParamValue, String128) override { return kResultFalse; }
  tresult PLUGIN_API getParamValueByString(ParamID, TChar*, ParamValue&) override { return kResultFalse; }
  ParamValue PLUGIN_API normalizedParamToPlain(ParamID, ParamValue value) override { return value; }
  ParamValue PLUGIN_API plainParamToNormalized(ParamID, ParamValue value) override { return value; }
  ParamValue PLUGIN_API getParamNormalized(ParamID id) override {
    const auto found = values.find(id);
    // An unknown ID reads as 0.0, while setParamNormalized refuses it and does not add it, so the
    // parameter count stays at nine.
    return found == values.end() ? 0.0 : found->second;
  }
  tresult PLUGIN_API setParamNormalized(ParamID id, ParamValue value) override {
    record(label + ".setParamNormalized " + std::to_string(id) + " " + number(value));
    // The call is already in the journal here, so refused values show up there too, but the stored
    // value is left as it was.
    if (fails("controller.setParamNormalized") || values.find(id) == values.end()) return kResultFalse;
    values[id] = value;
    return kResultOk;
  }
  tresult PLUGIN_API setComponentHandler(IComponentHandler*) override { return kResultOk; }
  IPlugView* PLUGIN_API createView(FIDString) override { return nullptr; }

 private:
  std::map<ParamID, ParamValue> values;
};

// Offers IComponent and IAudioProcessor from one object with one count. Calls are journalled under
// "component#n" or "processor#n" according to the interface they belong to, with the same number,
// so a test can check their order and still pair them.
class Component : public IComponent, public IAudioProcessor, public Counted {
 public:
  explicit Component(int n)
      : Counted("component#" + std::to_string(n)), processorLabel("processor#" + std::to_string(n)), number(n) {
    parameters[427] = 0.0;
    for (ParamID id = 62; id <= 69; ++id) parameters[id] = 0.0;
  }
  ~Component() override {
    // Drops only the component's own reference. A controller that the host still holds outlives
    // the component.
    if (controller) controller->release();
  }

  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    // Both base interfaces contain an FUnknown. It is answered through IComponent here, so a query
    // for FUnknown gives the same pointer each time, as COM-style identity requires.
    if (FUnknownPrivate::iidEqual(iid, IComponent::iid) || FUnknownPrivate::iidEqual(iid, IPluginBase::iid) ||
        FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
      addRef();
      *obj = static_cast<IComponent*>(this);
      return kResultOk;
    }
    // When the test makes this fail, the query falls through to the end and gets a null pointer
    // with kNoInterface, like an interface the object does not have.
    if (FUnknownPrivate::iidEqual(iid, IAudioProcessor::iid) && !fails("processor.queryInterface")) {
      addRef();
      *obj = static_cast<IAudioProcessor*>(this);
      return kResultOk;
    }
    // Without singleComponent the query is refused, and the controller has to be created through
    // the factory under its own class ID.
    if (FUnknownPrivate::iidEqual(iid, IEditController::iid) && journal().singleComponent) {
      // Stands for a component that is its own controller; the object has a
      // journal name of its own all the same.
      if (!controller) controller = new Controller(number);
      // The reference from new stays with the component and this one is the caller's: the first
      // query leaves the count at 2, and a second query returns the same object with 3.
      controller->addRef();
      *obj = static_cast<IEditController*>(controller);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 PLUGIN_API addRef() override { return addRefCount(); }
  uint32 PLUGIN_API release() override { return releaseCount(); }

  tresult PLUGIN_API initialize(FUnknown* context) override { return initializeAs(context, "component.initialize"); }
  tresult PLUGIN_API terminate() override { return terminateAs(); }
  tresult PLUGIN_API getControllerClassId(TUID classId) override {
    // The size is taken from the type because a TUID parameter is really a pointer, and sizeof
    // classId would give the pointer's size.
    std::memcpy(classId, controllerClass, sizeof(TUID));
    return kResultOk;
  }
  tresult PLUGIN_API setIoMode(IoMode) override { return kResultOk; }
  int32 PLUGIN_API getBusCount(MediaType type, BusDirection) override { return type == kAudio ? 1 : 0; }
  tresult PLUGIN_API getBusInfo(MediaType, BusDirection, int32, BusInfo&) override { return kResultFalse; }
  tresult PLUGIN_API getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kResultFalse; }
  tresult PLUGIN_API activateBus(MediaType type, BusDirection dir, int32 index, TBool state) override {
    record(label + ".activateBus " + std::to_string(type) + " " + std::to_string(dir) + " " + std::to_string(index) +
           " " + std::to_string(state));
    return fails("component.activateBus") ? kResultFalse : kResultOk;
  }
  tresult PLUGIN_API setActive(TBool state) override {
    record(label + ".setActive " + std::to_string(state));
    return fails("component.setActive") ? kResultFalse : kResultOk;
  }
  tresult PLUGIN_API setState(IBStream* state) override {
    std::vector<unsigned char> bytes;
    unsigned char chunk[4096];
    int32 got = 0;
    // Reads until the stream reports an error or delivers nothing. A null stream skips the loop
    // and counts as an empty state.
    while (state && state->read(chunk, sizeof chunk, &got) == kResultOk && got > 0)
      bytes.insert(bytes.end(), chunk, chunk + got);
    std::int32_t first = 0, second = 0;
    // The journal shows the state's first two 32-bit values in the machine's byte order. A state
    // shorter than 8 bytes shows 0 for both, so the size must be read along with them.
    if (bytes.size() >= 8) {
      std::memcpy(&first, bytes.data(), 4);
      std::memcpy(&second, bytes.data() + 4, 4);
    }
    record(label + ".setState " + std::to_string(bytes.size()) + " " + std::to_string(first) + " " +
           std::to_string(second));
    // Moved only after the line above has used the size. The state is kept even when the call is
    // about to report failure.
    journal().lastState = std::move(bytes);
    journal().hasState = true;
    return fails("component.setState") ? kResultFalse : kResultOk;
  }
  tresult PLUGIN_API getState(IBStream*) override { return kResultFalse; }

  tresult PLUGIN_API setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                        int32 numOuts) override {
    record(processorLabel + ".setBusArrangements in=" + std::to_string(numIns) + ":" +
           (numIns > 0 && inputs ? std::to_string(inputs[0]) : "-") + " out=" + std::to_string(numOuts) + ":" +
           (numOuts > 0 && outputs ? std::to_string(outputs[0]) : "-"));
    return kResultOk;
  }
  tresult PLUGIN_API getBusArrangement(BusDirection, int32, SpeakerArrangement& arr) override {
    // The answer is stereo whatever setBusArrangements was given, which matches the two channels
    // that process insists on.
    arr = SpeakerArr::kStereo;
    return kResultOk;
  }
  // Only 32-bit samples are accepted, since process reads and writes channelBuffers32 alone.
  tresult PLUGIN_API canProcessSampleSize(int32 size) override { return size == kSample32 ? kResultOk : kResultFalse; }
  uint32 PLUGIN_API getLatencySamples() override { return journal().latency; }
  // Here and in process the journal's formatter is written ::number, because inside this class
  // plain number is the object's integer.
  tresult PLUGIN_API setupProcessing(ProcessSetup& setup) override {
    record(processorLabel + ".setupProcessing " + std::to_string(setup.processMode) + " " +
           std::to_string(setup.symbolicSampleSize) + " " + std::to_string(setup.maxSamplesPerBlock) + " " +
           ::number(setup.sampleRate));
    return fails("processor.setupProcessing") ? kResultFalse : kResultOk;
  }
  tresult PLUGIN_API setProcessing(TBool state) override {
    record(processorLabel + ".setProcessing " + std::to_string(state));
    return kResultOk;
  }
  tresult PLUGIN_API process(ProcessData& data) override {
    Journal& j = journal();
    // Counts the recorded blocks, so it is the index mixloomMultiEffectBlock expects. Quiet calls
    // store no block and do not advance it: after calls 0 and 1, any number of quiet ones leave
    // the next journalled call at 2.
    const int call = static_cast<int>(j.inputs.size());
    const bool journalled = !j.quiet;
    if (!journalled) {
      applyQuietly(data.inputParameterChanges);
    } else {
      std::ostringstream line;
      line << processorLabel << ".process call=" << call << " samples=" << data.numSamples;
      if (const ProcessContext* context = data.processContext) {
        line << " state=" << context->state << " tempo=" << ::number(context->tempo)
             << " music=" << ::number(context->projectTimeMusic) << " projectSamples=" << context->projectTimeSamples
             << " timeSig=" << context->timeSigNumerator << "/" << context->timeSigDenominator;
      } else {
        line << " context=none";
      }
      line << " params=";
      if (IParameterChanges* changes = data.inputParameterChanges) {
        const int32 count = changes->getParameterCount();
        // Each queue is written as id:points:value, so one point of 0.5 for 62 and one of 1 for
        // 427 give "62:1:0.5,427:1:1". Only the first point is read and it holds for the whole
        // block; further points show only in the count.
        for (int32 i = 0; i < count; ++i) {
          IParamValueQueue* queue = changes->getParameterData(i);
          if (!queue) {
            line << (i ? "," : "") << "null";
            continue;
          }
          // Starting at -1 makes a getPoint that writes nothing visible as "@-1", since only an
          // offset of 0 is left out.
          int32 offset = -1;
          ParamValue value = 0;
          const int32 points = queue->getPointCount();
          queue->getPoint(0, offset, value);
          line << (i ? "," : "") << queue->getParameterId() << ":" << points << ":" << ::number(value);
          if (offset != 0) line << "@" << offset;
          parameters[queue->getParameterId()] = value;
        }
        // Asks on purpose for the index one past the last queue, to journal how the host's list
        // answers it.
        line << " beyond=" << (changes->getParameterData(count) ? "queue" : "null");
      }
      record(line.str());
    }

    const int samples = data.numSamples;
    // When quiet these stay empty and allocate nothing. When journalled there are two channels
    // from the start, so a block of the wrong shape is still stored, with zero samples per
    // channel.
    std::vector<std::vector<float>> in(journalled ? 2 : 0), out(journalled ? 2 : 0);
    // The bus counts are tested first, so inputs[0] and outputs[0] are looked at only when they
    // exist. For any other shape the output is left untouched.
    const bool shaped = data.numInputs == 1 && data.numOutputs == 1 && data.inputs[0].numChannels == 2 &&
                        data.outputs[0].numChannels == 2 && samples >= 0;
    if (shaped) {
      float** input = data.inputs[0].channelBuffers32;
      float** output = data.outputs[0].channelBuffers32;
      // The input is copied before the loop writes any output, because a host may pass the same
      // buffers for both.
      if (journalled)
        for (int c = 0; c < 2; ++c) in[c].assign(input[c], input[c] + samples);
      // With 427 below 0.5 the gain runs from 0.5 to 1 as 62 goes from 0 to 1, so 62 at 0.5 gives
      // 0.75. With 427 at 0.5 or more it is 1, which leaves only the delay. A new component starts
      // at 0.5.
      const double gain = parameters[427] >= 0.5 ? 1.0 : 0.5 + 0.5 * parameters[62];
      // Rebuilt, and so allocating, only on the first shaped block or after the test changes the
      // latency. Audio still in the delay is then replaced by silence.
      if (ring.size() != 2 || ring[0].size() != j.latency + 1) {
        ring.assign(2, std::vector<float>(j.latency + 1, 0.0f));
        ringPosition = 0;
      }
      const std::size_t length = ring[0].size();
      for (int i = 0; i < samples; ++i) {
        for (int c = 0; c < 2; ++c) {
          ring[c][ringPosition] = input[c][i];
          // The slot after the one just written is the oldest. With latency 2 the ring has 3
          // slots: writes to 0 and 1 read silence, and the write to 2 reads slot 0, the first
          // sample, two samples late. With latency 0 the single slot is read straight back.
          output[c][i] = static_cast<float>(ring[c][(ringPosition + 1) % length] * gain);
        }
        // Moves on once per frame, after both channels have used the same position, and carries
        // over between blocks so the delay runs on across calls.
        ringPosition = (ringPosition + 1) % length;
      }
      if (journalled)
        for (int c = 0; c < 2; ++c) out[c].assign(output[c], output[c] + samples);
    }
    if (journalled) {
      j.inputs.push_back(std::move(in));
      j.outputs.push_back(std::move(out));
    }
    // A failure is reported only after the block has been processed and stored, so tests can still
    // read its data.
    return fails("processor.process") ? kResultFalse : kResultOk;
  }
  uint32 PLUGIN_API getTailSamples() override { return 0; }

 private:
  // The parameter changes, taken in without being written down.
  void applyQuietly(IParameterChanges* changes) {
    if (!changes) return;
    // Follows the journalled path's rule of first point for the whole block, so going quiet does
    // not change the sound. Null queues are skipped.
    for (int32 i = 0; i < changes->getParameterCount(); ++i) {
      if (IParamValueQueue* queue = changes->getParameterData(i)) {
        int32 offset = 0;
        ParamValue value = 0;
        queue->getPoint(0, offset, value);
        parameters[queue->getParameterId()] = value;
      }
    }
  }

  const std::string processorLabel;
  const int number;
  // Stays null until a query for IEditController with singleComponent set; the component then owns
  // one reference to it.
  Controller* controller = nullptr;
  std::map<ParamID, ParamValue> parameters;
  std::vector<std::vector<float>> ring;
  std::size_t ringPosition = 0;
};

class Factory : public IPluginFactory {
 public:
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (FUnknownPrivate::iidEqual(iid, IPluginFactory::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
      addRef();
      *obj = this;
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  // The factory lives as long as the library; its count is only journalled.
  uint32 PLUGIN_API addRef() override { return ++count; }
  uint32 PLUGIN_API release() override {
    record("factory.release");
    return --count;
  }

  tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override {
    if (!info) return kInvalidArgument;
    *info = PFactoryInfo();
    std::strcpy(info->vendor, "Mixloom Test");
    return kResultOk;
  }
  int32 PLUGIN_API countClasses() override { return journal().classes; }
  tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override {
    // The class count can be set above 2, but only indices 0 and 1 have data: with classes at 3,
    // index 2 is counted and then refused. With classes at 1 the controller is not listed.
    if (!info || index < 0 || index >= journal().classes || index > 1) return kInvalidArgument;
    *info = PClassInfo();
    std::memcpy(info->cid, index == 0 ? componentClass : controllerClass, sizeof(TUID));
    info->cardinality = PClassInfo::kManyInstances;
    std::strcpy(info->category, index == 0 ? kVstAudioEffectClass : kVstComponentControllerClass);
    std::strcpy(info->name, index == 0 ? "Mixloom Test Multi Effect" : "Mixloom Test Multi Effect Controller");
    return kResultOk;
  }
  tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override {
    *obj = nullptr;
    if (FUnknownPrivate::iidEqual(cid, componentClass)) {
      record("factory.createInstance component");
      if (fails("factory.createInstance")) return kResultFalse;
      // Only components advance the number, and a controller takes the current one, so component#1
      // is followed by controller#1. Two components made before their controllers would leave both
      // controllers named #2.
      auto* component = new Component(++journal().objectsMade);
      const tresult result = component->queryInterface(iid, obj);
      // Gives up the reference from new: the query raised the count to 2 and this leaves the
      // caller's 1. If the query was refused, the count falls to 0 and the object is destroyed
      // here.
      component->release();
      return result;
    }
    if (FUnknownPrivate::iidEqual(cid, controllerClass)) {
      record("factory.createInstance controller");
      if (fails("controller.create")) return kResultFalse;
      auto* controller = new Controller(journal().objectsMade);
      const tresult result = controller->queryInterface(iid, obj);
      controller->release();
      return result;
    }
    return kInvalidArgument;
  }

 private:
  uint32 count = 1;
};

}  // namespace

extern "C" {

#ifndef MIXLOOM_MULTIEFFECT_WITHOUT_ENTRY
__attribute__((visibility("default"))) IPluginFactory* GetPluginFactory_kmup() {
  record("factory.entry");
  // The entry is journalled first, so a test sees the attempt even when it gets no factory.
  if (journal().nullFactory) return nullptr;
  static Factory factory;
  factory.addRef();
  return &factory;
}
#endif

// Restores the settings and empties the records, but does not touch live objects: they keep
// parameters and delayed audio, and their later calls land in the new journal. Numbering restarts,
// so an object left over can share its label with a new one.
__attribute__((visibility("default"))) void mixloomMultiEffectReset() {
  Journal& j = journal();
  j.lines.clear();
  j.inputs.clear();
  j.outputs.clear();
  j.lastState.clear();
  j.hasState = false;
  j.failing.clear();
  j.latency = 0;
  j.classes = 2;
  j.singleComponent = false;
  j.nullFactory = false;
  j.quiet = false;
  j.objectsMade = 0;
}

// Unknown or null keys are ignored. "fail" adds one call name each time, and only a reset removes
// them; the three switches are on for exactly "1" and off for any other text.
__attribute__((visibility("default"))) void mixloomMultiEffectSet(const char* key, const char* value) {
  const std::string name = key ? key : "";
  const std::string text = value ? value : "";
  Journal& j = journal();
  if (name == "latency") j.latency = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
  else if (name == "fail") j.failing.insert(text);
  else if (name == "classes") j.classes = std::atoi(text.c_str());
  else if (name == "singleComponent") j.singleComponent = text == "1";
  else if (name == "nullFactory") j.nullFactory = text == "1";
  else if (name == "quiet") j.quiet = text == "1";
}

__attribute__((visibility("default"))) const char* mixloomMultiEffectJournal() {
  Journal& j = journal();
  // The text is rebuilt in shared storage at each call, so a caller must copy it before asking
  // again.
  j.joined.clear();
  for (const std::string& line : j.lines) j.joined += line + "\n";
  return j.joined.c_str();
}

__attribute__((visibility("default"))) const float* mixloomMultiEffectBlock(int call, int channel, int output,
                                                                           int* count) {
  Journal& j = journal();
  const auto& blocks = output ? j.outputs : j.inputs;
  // An index out of range gives null and a count of 0. A valid pointer leads into the journal's
  // own storage and must not be used after a reset.
  if (call < 0 || call >= static_cast<int>(blocks.size()) || channel < 0 ||
      channel >= static_cast<int>(blocks[call].size())) {
    if (count) *count = 0;
    return nullptr;
  }
  if (count) *count = static_cast<int>(blocks[call][channel].size());
  return blocks[call][channel].data();
}

__attribute__((visibility("default"))) const unsigned char* mixloomMultiEffectLastState(int* size) {
  Journal& j = journal();
  if (size) *size = static_cast<int>(j.lastState.size());
  // The bytes still belong to the journal; the next setState or reset ends the pointer's use.
  return j.hasState ? j.lastState.data() : nullptr;
}

}  // extern "C"
