/*
 * Supplies the strings of the multi-effect code as inline constants, so that several sources can
 * include the header and share one definition. Some entries are whole messages; others are
 * fragments that the caller joins with an id, a number or a closing bracket, so changing their
 * spaces or punctuation changes the joined line. Not all are meant for reading: factoryEntry is
 * looked up as a symbol, and processCaller and copyCaller fill the log's caller column.
 */
#pragma once
// Every text the multi-effect module, the lane's multi-effects and
// setMultiEffect write or throw, in one place.

namespace corvane::multieffect::texts {

// Opening the bundle.
inline constexpr const char* alreadyConfigured = "Multi Effect module is already configured";
inline constexpr const char* attemptingToConfigure = "Attempting to configure multi effect module";
inline constexpr const char* failedToOpen = "Failed to open MultiEffects module";
inline constexpr const char* failedToObtainFactory = "Failed to obtain factory for MultiEffects";
inline constexpr const char* failedToAssignFactory = "Failed to assign factory for MultiEffects";
inline constexpr const char* configured = "Succesfully configured multi effect module";
// Passed to dlsym by MultiEffectModule::open, so it must match the exported symbol letter for
// letter; otherwise open stops with failedToObtainFactory.
inline constexpr const char* factoryEntry = "GetPluginFactory_kmup";

// Instances.
inline constexpr const char* factoryNotConfigured = "Cannot create MultiEffect, factory was not configured correctly";
inline constexpr const char* noClassesAvailable = "Failed to create MultiEffect instance, no classes available";
inline constexpr const char* failedToCreate = "Failed to create MultiEffect";
// In VST3 this is the class category of edit controllers, so its spelling is fixed by the
// standard.
inline constexpr const char* controllerClassCategory = "Component Controller Class";
inline constexpr const char* hostName = "Mixloom";
inline constexpr const char* latencyOutOfRange = "MultiEffect latency is out of range: ";
// Joined with latencyOutOfRange, a report of 500000 ends in "500000 samples, limited to 441000".
inline constexpr const char* latencyLimit = " samples, limited to ";

// Presets.
inline constexpr const char* presetNotZip = "MultiEffect preset is not a valid ZipFile";
inline constexpr const char* presetWithoutJson = "MultiEffect preset does not contain a .json preset entry";
inline constexpr const char* presetStreamFailed = "Failed to create input stream for MultiEffect preset";
inline constexpr const char* presetUnreadable = "Failed to read MultiEffect preset string";
inline constexpr const char* presetJsonInvalid = "Failed to parse MultiEffect preset JSON";
inline constexpr const char* presetLoaded = "MultiEffect preset loaded successfully: ";

// Processing.
inline constexpr const char* invalidBlock = "MultiEffect block must be stereo with 2048 samples, got ";
inline constexpr const char* enabledOutOfSync = "isEnabled is out of sync";
// The caller appends the instance's zero-based position and the closing bracket, as in "(2)".
inline constexpr const char* instanceProcessFailed = "Failed to process a multi effect instance (";
// Shared by the module's process and that of MultiEffects; the level, FATAL or ERROR, tells their
// lines apart.
inline constexpr const char* processCaller = "process";
// Logged when the block has fewer samples than the ramp.
inline constexpr const char* rampTooLong = "numSamples is to high";
inline constexpr const char* wetDryMismatch = "wet and dry buffersize does not match";
inline constexpr const char* copySizeMismatch = "Cannot copy buffers, size does not match";
inline constexpr const char* copyCaller = "operator()";

// The lane's multi-effects.
inline constexpr const char* idTaken = "Cannot add instance, there is already a multi effect with id ";
inline constexpr const char* initialPresetFailed = "Failed to load initial preset for new multi effect with id ";
inline constexpr const char* setPresetUnknown = "Cannot set preset, multi effect with id ";
inline constexpr const char* presetFailed = "Failed to load preset for multi effect with id ";
inline constexpr const char* setParametersUnknown = "Cannot set parameters, multi effect with id ";
inline constexpr const char* removeUnknown = "Cannot remove instance, multi effect with id ";
// Follows the id in the three messages about an unknown id, hence the leading space.
inline constexpr const char* doesNotExist = " does not exist";
inline constexpr const char* removeFailed = "Failed to remove MultiEffect instance with id ";
inline constexpr const char* groupProcessFailed = "Failed to process audio in multi effect group";

// setMultiEffect.
inline constexpr const char* setMultiEffectName = "setMultiEffect";
inline constexpr const char* setMultiEffectArguments = "Wrong arguments - expected (path: String)";
inline constexpr const char* setMultiEffectCaller = "Napi::Value setMultiEffect(const Napi::CallbackInfo &)";

}  // namespace corvane::multieffect::texts
