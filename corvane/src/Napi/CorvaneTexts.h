/*
 * Supplies the module layer's fixed texts as inline constexpr pointers to literals, so the sources
 * that include it share one definition and a pointer stays valid for the life of the process. Some
 * are complete messages; others are pieces that the caller joins to a value, and their leading or
 * trailing blanks, colons and quotes are part of the join. Names that serve as the caller of a log
 * line stand beside the messages. The namespace is reopened for each area of the addon, but all
 * names share it, so each must be unique.
 */
#pragma once
// Every text the addon's module layer writes or throws, in one place.

namespace corvane::texts {

inline constexpr const char* initializing = "Initializing corvane";
inline constexpr const char* threadingConfigured = "Threading configured";
inline constexpr const char* exportsBuilt = "Exports build";
inline constexpr const char* cleanupHookCalled = "Cleanup hook called - shutting down";

// Spells out all five positions in order, so it has to change together with the parameters it
// describes.
inline constexpr const char* initializeLogArguments = "String, number, number, boolean, boolean arguments expected";
// The upper limit is 2^31 - 1, the largest value of a signed 32-bit integer.
inline constexpr const char* initializeLogLinesRange = "Number of log lines kept must be between 0 and 2147483647";
inline constexpr const char* initializeLogName = "InitializeLog";

// Ends in a colon and a blank because the exception's own text follows.
inline constexpr const char* postedMessageFailed = "Exception in a posted message: ";

inline constexpr const char* napiErrorOccured = "Napi error occured: ";
inline constexpr const char* cppExceptionOccured = "C++ exception occured: ";
// No colon, unlike the two texts above: an exception of unknown type has no message to append.
inline constexpr const char* unknownExceptionOccured = "Unknown exception occured";
inline constexpr const char* notInitialised = "Corvane is not initialised in this JavaScript environment";

// Calls that need the message thread, from an environment that does not own it.
inline constexpr const char* messageThreadDidNotAnswer =
    " needs the message thread, which did not answer within 10 s: the JavaScript environment that owns it must call "
    "handleEvents";
// Begins with a blank, like the text before it, because each reads as a sentence only with the
// name of the call in front.
inline constexpr const char* messageThreadOwnedElsewhere =
    " needs the message thread, which another JavaScript environment owns";
inline constexpr const char* parameterChangeOffThread =
    "Parameter change dropped: it reached the message thread, which is not this Corvane object's JavaScript thread";

// The four texts from here on end in a colon and a blank, so that the offending value can follow.
inline constexpr const char* notAString = "value is not a string: ";
inline constexpr const char* notANumber = "value is not a number: ";
inline constexpr const char* notABool = "value is not a bool: ";
// parseFileArrayArgument appends the whole array, not just the bad element, and writes one such
// line for each bad element.
inline constexpr const char* notAStringArray = "Argument should be a string array: ";

// Argument texts of values that cannot be written out whole.
inline constexpr const char* circularValue = "[Circular]";
inline constexpr const char* tooDeepValue = "[Too Deep]";

// Audio file information and decoding.
inline constexpr const char* getAudioFileInfoName = "getAudioFileInfo";
inline constexpr const char* decodeAudioName = "decodeAudio";
inline constexpr const char* decodeFullAudioName = "decodeFullAudio";
inline constexpr const char* decodeFullAudioBufferName = "decodeFullAudioBuffer";
// A type name with the argument's role in brackets, for the checks that take an explicit typeName.
// At index 0 the refusal reads "Wrong argument type received for argument index 0, expected type
// String (Path)".
inline constexpr const char* pathType = "String (Path)";
inline constexpr const char* arrayBufferType = "Buffer (ArrayBuffer)";
inline constexpr const char* indexType = "Number (Index)";
inline constexpr const char* lengthType = "Number (Length)";
inline constexpr const char* mustBePositive = "sampleIndex and lengthInSamples must be positive";
inline constexpr const char* fileDoesNotExist = "File does not exist.";
inline constexpr const char* unsupportedFile = "Unsupported codec or invalid audio file.";
inline constexpr const char* failedToDecode = "Failed to decode audiofile";

}  // namespace corvane::texts

// The catalogue functions.
namespace corvane::texts {

// The names in this group match the functions declared in CatalogueFunctions.h, so a log line
// points at the function the host called; a rename has to touch both.
inline constexpr const char* setRemotePluginHostPortName = "setRemotePluginHostPort";
inline constexpr const char* setPluginScannerDirectoryName = "setPluginScannerDirectory";
inline constexpr const char* startPluginScanName = "startPluginScan";
inline constexpr const char* removeDeadMansPedalFileName = "removeDeadMansPedalFile";
inline constexpr const char* getPluginListName = "getPluginList";
inline constexpr const char* getPluginListWithoutScanningName = "getPluginListWithoutScanning";
inline constexpr const char* getBlackListedPluginsName = "getBlackListedPlugins";
// The type names of startPluginScan's refusals, which differ from the
// class methods' "Boolean".
inline constexpr const char* catalogueBoolType = "Bool";
// JsType has no kind for arrays, and jsTypeName would call one "Object". Naming the type
// explicitly makes a refused third argument of startPluginScan end in "expected type Array".
inline constexpr const char* catalogueArrayType = "Array";
inline constexpr const char* scanProgress = "Scan: ";
// Starts with the same "Scan: " as the progress lines, so one search of the log finds a scan's
// reports and its end.
inline constexpr const char* scanDone = "Scan: done";
inline constexpr const char* requestedPluginScan = "Requested plugin scan: ";
// Not in the "Wrong argument type received" form of the other catalogue functions, whose refusals
// are thrown; getPluginList only logs its own.
inline constexpr const char* listerFirstArgument = "AsyncPluginListScanner first argument should be a boolean";
// The trailing blank keeps a value placed after it apart.
inline constexpr const char* listerSecondArgument = "AsyncPluginListScanner second argument should be a string array ";
inline constexpr const char* executeOnMainThread = "Execute called from main thread";
inline constexpr const char* pluginListSucceeded = "Plugin list scan succeeded";
// The join to the error text is a semicolon and a blank, not the usual colon, which matters to
// anything that searches the log for it.
inline constexpr const char* pluginListFailed = "Plugin list scan failed with error; ";

}  // namespace corvane::texts

// The Corvane class: processing, parameters, state.
namespace corvane::texts {

// One text for the whole signature, the form checkDescribedSignature takes: a missing argument and
// one of the wrong type give the same message.
inline constexpr const char* masterChannelSignature = "Wrong arguments - expected (masterChannelIndex: number)";
inline constexpr const char* laneIndexSignature = "Wrong arguments - expected (laneIndex: number)";
// checkedBlockChannel joins this to float32ArrayName, giving "Expected an Float32Array"; the blank
// at the end is the only separator.
inline constexpr const char* expectedAn = "Expected an ";
inline constexpr const char* float32ArrayName = "Float32Array";
// Separate from the text about the element type, so the host can tell a wrong kind of array from
// one of the wrong length.
inline constexpr const char* float32ArrayWrongSize = "Float32Array has wrong size";
// The playhead texts come in pairs, one for an absent property and one for a wrong type.
// fromNapiAudioPlayhead hands both to its reader, which picks: {} gets this one, { bpm: "120" }
// the next.
inline constexpr const char* missingBpm = "Missing 'bpm' property in audio playhead";
inline constexpr const char* bpmNotNumber = "'bpm' property should be type number";
inline constexpr const char* missingTimeInSamples = "Missing 'timeInSamples' property in audio playhead";
inline constexpr const char* timeInSamplesNotNumber = "'timeInSamples' property should be type number";
inline constexpr const char* missingBeatPosition = "Missing 'beatPosition' property in audio playhead";
inline constexpr const char* beatPositionNotNumber = "'beatPosition' should be type number";
inline constexpr const char* missingTrackLoudness = "Missing 'trackLoudness' property in audio playhead";
inline constexpr const char* trackLoudnessNotNumber = "'trackLoudness' should be type number";
inline constexpr const char* missingTrackUuid = "Missing 'trackUuid' property in audio playhead";
inline constexpr const char* trackUuidNotNumber = "'trackUuid' should be type number";
inline constexpr const char* resettingState = "Reseting state";
inline constexpr const char* stateReset = "State reset";

inline constexpr const char* parameterFunctionMissing = "Parameter changed function is no longer valid";
// The colon and blank lead to what the function threw, while the text above stands alone because
// there is no exception to quote.
inline constexpr const char* parameterFunctionThrew = "Parameter changed function threw: ";

// Breaks off after "with ", so the caller has to finish the sentence.
inline constexpr const char* parametersShouldBeObjects = "Parameters should be objects, with ";
// Ends in "in ", as the next two texts do, so the object at fault can be quoted after it.
inline constexpr const char* missingValue = "Missing parameter property 'value' in ";
inline constexpr const char* missingParameterText = "Missing parameter property 'parameterId' or 'parameterName' in ";
inline constexpr const char* incorrectParameterTypes =
    "Incorrect types for parameter properties 'parameterId/parameterName' or 'value' in ";
inline constexpr const char* invalidPluginId = "Invalid pluginId detected: ";

// toNapiGetPluginStateResult puts this before the same encoded text that it hands to the host as
// data.
inline constexpr const char* stateLabel = "State: ";
inline constexpr const char* failedOpenPresetState = "Failed open preset state for ";

}  // namespace corvane::texts

// The Corvane class: plug-ins, windows, multi-effects, Loopcloud.
namespace corvane::texts {

inline constexpr const char* loadPluginInternalName = "loadPluginInternal";
inline constexpr const char* validatingLoadPlugin = "Validating load plugin request";
inline constexpr const char* loadingByNameAndFormat = "Loading a plugin which fallback method (using name and format)";
// Opens a quote that andFormat closes after the name. With a plug-in "Echo" the pieces give
// "Cannot find plugin with name 'Echo' and format '", and the caller adds the format and the last
// quote.
inline constexpr const char* cannotFindPlugin = "Cannot find plugin with name '";
inline constexpr const char* andFormat = "' and format '";
// Also ends inside a quote, which has to be closed after what is inserted.
inline constexpr const char* pluginScanFailed = "Plugin Scan Failed: Failed to scan '";
inline constexpr const char* audioUnitFromBackground = "Audio Units cannot be loaded from a background thread!";
inline constexpr const char* startLoadingAsync = "Start loading plugin async: ";
// Joined to the error by a semicolon and a blank, as in pluginListFailed.
inline constexpr const char* loadingPluginFailed = "Loading plugin failed with error; ";
inline constexpr const char* pluginCreated = "Plugin created: ";
// The lane or its plug-in slot went away before the load answered (a reset,
// the object's destruction, a lost plug-in host connection torn down).
inline constexpr const char* loadAbandoned = "the plugin slot was destroyed before the load finished";

inline constexpr const char* setPluginGuiVisibilityName = "setPluginGuiVisibility";
inline constexpr const char* getPluginGuiVisibilityName = "getPluginGuiVisibility";
inline constexpr const char* togglePluginGuiVisibilityName = "togglePluginGuiVisibility";
inline constexpr const char* hideAllPluginGuisName = "hideAllPluginGuis";
inline constexpr const char* restorePluginGuiVisibilityName = "restorePluginGuiVisibility";

inline constexpr const char* loadMultiEffectName = "loadMultiEffect";
inline constexpr const char* removeMultiEffectName = "removeMultiEffect";
inline constexpr const char* setMultiEffectParametersName = "setMultiEffectParameters";
inline constexpr const char* setMultiEffectPresetName = "setMultiEffectPreset";
inline constexpr const char* getMultiEffectInstancesName = "getMultiEffectInstances";
// The question mark follows TypeScript's notation for an optional argument, so lane and preset
// data alone already make a complete call.
inline constexpr const char* loadMultiEffectSignature =
    "Wrong arguments - expected (laneIndex: number, presetData: Buffer, instanceId?: string)";
inline constexpr const char* removeMultiEffectSignature =
    "Wrong arguments - expected (laneIndex: number, instanceId: string)";
// Parameters is the map that fromNapiMultiEffectParameters reads, from slot index to number, such
// as { "0": 0.5, "3": 1 }.
inline constexpr const char* setMultiEffectParametersSignature =
    "Wrong arguments - expected (laneIndex: number, instanceId: string, parameters: Parameters)";
// Asks for an ArrayBuffer where loadMultiEffectSignature asks for a Buffer. Node-API tells them
// apart: a Node Buffer is a typed array, and IsArrayBuffer is false for it.
inline constexpr const char* setMultiEffectPresetSignature =
    "Wrong arguments - expected (laneIndex: number, instanceId: string, state: ArrayBuffer)";
// Followed by the whole map rather than the single key, so { "9": 1 } is quoted complete; the
// entries in range are still applied.
inline constexpr const char* parameterIndexOutOfRange = "Parameter index out of range: ";
// Logged once for each value that is not a number, with the whole map after it; the other entries
// still count.
inline constexpr const char* parametersNotAMap = "Argument should be a map of index to parameter value: ";

inline constexpr const char* setLoopcloudVolumeName = "setLoopcloudVolume";
inline constexpr const char* processLoopcloudAudioName = "processLoopcloudAudio";

}  // namespace corvane::texts

// The Playback class.
namespace corvane::texts {

// Lists the four callbacks in positional order with what each receives; two of them get an
// argument, a bool and a string.
inline constexpr const char* playbackConstructorArguments =
    "Invalid arguments - expected (onDataNeeded: () => void, onStartedOrStopped: (bool) => void, onError: (string) "
    "=> void, onDevicesChanged: () => void)";
// Describes one object with three named texts, not three separate arguments.
inline constexpr const char* playbackStartArguments =
    "Invalid arguments - expected ({ deviceType: string, inputDevice: string, outputDevice: string })";
inline constexpr const char* playbackPushAudioArguments = "Invalid arguments - expected (Float32Array,Float32Array)";
// Shares its opening with the text above and adds the length: 2048 samples are 8192 bytes of
// 32-bit floats, and "at least" allows longer arrays.
inline constexpr const char* playbackPushAudioTooShort =
    "Invalid arguments - expected (Float32Array,Float32Array) of at least 2048 samples each";
inline constexpr const char* playbackStartedOrStoppedInvalid = "function onDeviceStartedOrStopped is invalid";
inline constexpr const char* playbackErrorInvalid = "function onDeviceErrorReference is invalid";
inline constexpr const char* playbackListChangedInvalid = "function onDeviceListChanged is invalid";
inline constexpr const char* playbackDataNeededInvalid = "Threadsafe function onDataNeeded is invalid";
// The thrown error's text goes after the blank.
inline constexpr const char* playbackCallbackThrew = "JavaScript callback threw: ";
// Carries the class name in front, unlike the bare function names used as callers elsewhere in
// these texts.
inline constexpr const char* playbackConstructorCaller = "NapiPlayback::NapiPlayback";
inline constexpr const char* playbackAsyncUpdateCaller = "NapiPlayback::handleAsyncUpdate";

}  // namespace corvane::texts
