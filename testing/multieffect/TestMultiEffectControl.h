#pragma once
// The test bundle's own entry points, beside its factory entry, through which
// the tests steer it and read what it was asked to do. A test opens the same
// shared object with dlopen (the loader hands back the handle the module
// holds) and looks these up with dlsym.
//
// Every call the bundle receives through its VST3 interfaces is written to the
// journal, one line each, "<object>#<n>.<method> <arguments>", where n numbers
// the component and controller objects in creation order (the processor is
// the component object, named "processor" for its IAudioProcessor calls):
//   factory.createInstance component|controller
//   component#1.initialize host=<name the host application gave>
//   processor#1.setBusArrangements in=<count>:<arr> out=<count>:<arr>
//   component#1.activateBus <type> <dir> <index> <state>
//   processor#1.setupProcessing <mode> <sampleSize> <maxSamples> <rate>
//   component#1.setActive <0|1>
//   controller#1.initialize host=<name>
//   controller#1.setParamNormalized <id> <value>
//   component#1.setState <size> <first 32-bit word> <second 32-bit word>
//   processor#1.setProcessing <0|1>
//   processor#1.process call=<k> samples=<n> state=<flags> tempo=<bpm> music=<ppq>
//       projectSamples=<samples> timeSig=<num>/<den> params=<id>:<points>:<value>,... beyond=<null|queue>
//   controller#1.terminate, component#1.terminate, component#1.destroyed, ...
// Numbers are written with printf's %g.
//
// Settings (key, value), all cleared by mixloomMultiEffectReset:
//   "latency"          samples reported by getLatencySamples and applied to the output
//   "fail"             a call name as in the journal without object and number
//                      ("component.initialize", "processor.process",
//                      "factory.createInstance", "processor.queryInterface",
//                      "controller.create", "component.setState", ...): that
//                      call fails with kResultFalse (or gives no object)
//   "classes"          the number of classes the factory reports (default 2)
//   "singleComponent"  1: the component answers IEditController itself
//   "nullFactory"      1: the factory entry returns null
//   "quiet"            1: nothing is journalled (for benchmarks); parameters
//                      still reach the processing only while journalled
//
// Processing, deterministic: the output is the input delayed by the latency,
// times 1 while parameter 427 is at least 0.5 (bypassed), else times
// 0.5 + 0.5 * parameter 62.

extern "C" {
void mixloomMultiEffectReset();
void mixloomMultiEffectSet(const char* key, const char* value);
// The journal, lines joined by '\n'; valid until the next call into the bundle.
const char* mixloomMultiEffectJournal();
// The samples of one channel of the input (output false) or output (true) of
// process call `call` (0 = the first since the reset), or null.
const float* mixloomMultiEffectBlock(int call, int channel, int output, int* count);
// The bytes of the last state given to setState, or null.
const unsigned char* mixloomMultiEffectLastState(int* size);
}
