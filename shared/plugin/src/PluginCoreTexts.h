/*
 * Supplies the wording of log lines and error messages, leaving callers to add the numbers and
 * names. Many constants are fragments of one sentence: a value goes between one piece and the
 * next, so leading and trailing spaces, open brackets and line ends belong to the text and have to
 * survive an edit. They are plain pointers, so two of them cannot be added with + unless one side
 * is already a juce::String. All are ASCII, which is what that class expects from a const char*.
 */
#pragma once
// Every text the plug-in hosting core writes of its own, in one place.

namespace mixloom::plugin::texts {

// Ends in an open bracket, which has to be closed after the value that follows.
inline constexpr const char* duplicateParameter = "attempting to add a duplicate parameter to the parameter layout (";

inline constexpr const char* accumulatedLatencyInvalid = "Accumulated latency is invalid: ";
inline constexpr const char* accumulatedLatencyMaxDelay = " with max delay: ";
inline constexpr const char* getDelayedWithEmptyHistory = "AudioPlayheadDelay::getDelayed called with empty buffer";
inline constexpr const char* getDelayedCaller = "getDelayed";

inline constexpr const char* delaySizeInvalid = "Delay size is invalid : ";
// Differs from accumulatedLatencyMaxDelay by the space before the colon, so merging the two would
// change a logged line.
inline constexpr const char* delaySizeMaxDelay = " with max delay : ";
inline constexpr const char* incorrectBufferSize = "Incorrect buffer size detected ";
inline constexpr const char* largestDelayRefused = "Largest delay refused: ";
inline constexpr const char* largestDelayRefusedAbove = " samples is more than ";
// Four pieces around three values: a claim of -1 by plug-in X under a limit of N reads "Latency of
// -1 samples claimed by X refused: outside 0 to N samples; counted as 0". The closing words state
// the slot's rule for a refused latency, so the two have to change together.
inline constexpr const char* latencyRefused = "Latency of ";
inline constexpr const char* latencyRefusedClaimedBy = " samples claimed by ";
inline constexpr const char* latencyRefusedOutside = " refused: outside 0 to ";
inline constexpr const char* latencyRefusedEnd = " samples; counted as 0";
inline constexpr const char* parameterLayoutRefused = "Parameter layout refused: ";
inline constexpr const char* parameterLayoutRefusedMore = " parameters, more than ";
// Starts in lower case so that it can stand inside a sentence, with the lane's name after it.
inline constexpr const char* pluginsOfLane = "the plugins of lane ";
inline constexpr const char* delayAboveMaxDelay = "Delay is higher then max delay : ";

inline constexpr const char* pluginResultError = "PluginResult::error ";
inline constexpr const char* forLane = " (for lane ";
inline constexpr const char* noPluginFound = "No plugin found for plugin id ";

// Hosted plug-in slot.
inline constexpr const char* loopcloudName = "Loopcloud";
// Ends in a line break, as do the three stereo refusals below, so text added after it starts on a
// new line.
inline constexpr const char* instrumentRefused =
    "Plugin format not supported. Mixloom does not support instruments, only audio effects.\n";
inline constexpr const char* loadingPlugin = "Loading plugin: ";
inline constexpr const char* loadingPluginAsync = "Loading plugin async: ";
// Loading, unloading and window work belong on the framework's message thread; this is the wording
// for a call from elsewhere.
inline constexpr const char* notMainThread = "not called from the main thread";
inline constexpr const char* formatManagerFailed = "Audio plugin format manager failed to load the plugin!";
inline constexpr const char* descriptionEmpty = "Plugin description is empty: ";
inline constexpr const char* fileOrIdentifierEmpty = "File or identifier is empty: ";
inline constexpr const char* inputNotStereo = "Could not initialize input to stereo for ";
inline constexpr const char* outputNotStereo = "Could not initialize output to stereo for ";
inline constexpr const char* stereoNotSupported =
    "Plugin does not support stereo. Mixloom only supports stereo effect plugins.\n";
// Words a layout request that failed, while layoutStillWrong words one that left the wrong
// channels; keeping them apart shows at which step stereo was lost.
inline constexpr const char* layoutRefused =
    "Plugin failed to configure channel layout. Mixloom only supports stereo effect plugins.\n";
inline constexpr const char* layoutStillWrong =
    "Plugin failed to configure channel layout correctly. Mixloom only supports stereo effect plugins.\n";
inline constexpr const char* inputBus = "Input Bus ";
inline constexpr const char* outputBus = "Output Bus ";
inline constexpr const char* parameterMissing = "Parameter does not exist";
inline constexpr const char* internalParameter = "Internal";
inline constexpr const char* midiCcParameter = "MIDI CC ";
inline constexpr const char* loadingPluginSuccess = "Loading plugin ";
inline constexpr const char* succes = " succes (";
inline constexpr const char* unloadInvoked = "invoking Plugin::unload()";
inline constexpr const char* unloadingPlugin = "Unloading plugin: ";
// Goes in front of pluginProcessing, as disabledProcessing does, giving "Enabled plugin processing
// (".
inline constexpr const char* enabledProcessing = "Enabled";
inline constexpr const char* disabledProcessing = "Disabled";
inline constexpr const char* pluginProcessing = " plugin processing (";
inline constexpr const char* pluginPrefix = "Plugin ";
inline constexpr const char* latencyChanged = " latency changed to ";
inline constexpr const char* channelsMismatch =
    "Plugin::process - plugin and local buffer channels do not match : ";
inline constexpr const char* sizeMismatch = "Plugin::process - plugin and local buffer bufferSize does not match : ";
// At 44100 Hz a block of 2048 samples lasts about 46.4 ms, so half of the available time is about
// 23.2 ms.
inline constexpr const char* halfTheTime =
    "A single plugin spent more then half of the available audio processing time: ";
inline constexpr const char* getStateLine = "getState: ";
inline constexpr const char* setStateLine = "setState: ";
inline constexpr const char* setStateDone = "setState done";
inline constexpr const char* getStateEmpty = "tried to get plugin state but no plugin is loaded";
inline constexpr const char* setStateEmpty = "setState : tried to set state but no plugin is loaded";

// Editor windows.
inline constexpr const char* noPluginLoaded = "No plugin is loaded";
inline constexpr const char* showWithoutPlugin =
    "setGuiVisibility - trying to show a plugin window while no plugin is loaded";
inline constexpr const char* creatingWindow = "setGuiVisibility - creating plugin window (";
inline constexpr const char* windowCreated = "setGuiVisibility - plugin window created";
inline constexpr const char* removingWindow = "setGuiVisibility - removing plugin window (";
inline constexpr const char* windowRemoved = "setGuiVisibility - plugin window removed";
inline constexpr const char* visibilityWithoutPlugin = "cannot retreive plugin visibility if no plugin is loaded";
// A slot keeps its stored visibility apart from its window, and destroyWindow closes the window
// without touching the stored value, so the two can disagree.
inline constexpr const char* visibilityOutOfSync = "plugin visibility state is out of sync! (";
inline constexpr const char* dpiScalingFactor = "DPI scaling factor: ";
inline constexpr const char* recursiveResize = "Ignore recursive resize";
inline constexpr const char* updatingWindowSize = "Updating window size: (";
inline constexpr const char* notAnNSView = "windowHandle is not an NSView*";
inline constexpr const char* getDpiScalingFactorCaller = "getDpiScalingFactor";

// Plug-in group.
inline constexpr const char* checkingInstanceId = "Checking whether plugin with instance id exists: ";
inline constexpr const char* pluginFoundForId = "Plugin found for instance id: ";
inline constexpr const char* sameName = "Plugin with same name is already loaded";
// An empty slot starts with a null id and no instance; a valid id without an instance breaks that
// pairing.
inline constexpr const char* idWithoutPlugin = "Fatal error - plugin instance id is valid while there is no plugin loaded";
inline constexpr const char* noFreeSlots = "No free plugin slots available";
inline constexpr const char* pluginRemoved = "Plugin removed for instance id ";
inline constexpr const char* visibilityNullId = "Cannot retreive plugin visibility with an empty plugin instance id";
// The bracket left open here is closed by forParameter: "Cannot find plugin for (7) for parameter
// gain".
inline constexpr const char* cannotFindPlugin = "Cannot find plugin for (";
inline constexpr const char* forParameter = ") for parameter ";
inline constexpr const char* noSuchParameter = "No such parameter exists: ";

// Framing of the plug-in host protocol, and the host key.
inline constexpr const char* frameOverCap = "Frame of ";
// Sits between the frame's size and the cap: "Frame of 900 bytes is over the cap of 800 bytes;
// closing the connection".
inline constexpr const char* frameOverCapMiddle = " bytes is over the cap of ";
inline constexpr const char* frameOverCapEnd = " bytes; closing the connection";
inline constexpr const char* wrongMagic = "Frame with a wrong magic number; closing the connection";
inline constexpr const char* readDeadlinePassed = "Nothing valid arrived in time; closing the connection";
// Once part of a frame has left, the receiver would take the start of a new frame for the rest of
// the old one, so the connection cannot simply carry on.
inline constexpr const char* partialSendTimedOut = "A send made no progress within its time-out after part of its frame had left; closing the connection";
inline constexpr const char* noRandomSource = "No random source for the host key: ";
inline constexpr const char* cannotWriteKey = "Cannot write the host key file ";

// What a refused audio block of the protocol held.
inline constexpr const char* blockMissing = "no buffer";
inline constexpr const char* blockNotBinary = "a buffer that is not binary data";
inline constexpr const char* blockBytes = " bytes";
inline constexpr const char* blockTooShort = ", too few for the counts";
// Joins the two counts of a block's shape, and a later piece finishes the line: "2 x 1024 samples,
// not the receiver's block shape".
inline constexpr const char* blockBy = " x ";
inline constexpr const char* blockOtherShape = " samples, not the receiver's block shape";
inline constexpr const char* blockSampleBeyond = " samples with a sample of ";
inline constexpr const char* blockBeyondLargest = ", beyond +-";
// With a byte count, blockBytes and blockTooShort after it, this reads "2 x 2048 samples declared
// in 100 bytes, too few for the counts".
inline constexpr const char* blockDeclaredIn = " samples declared in ";

}  // namespace mixloom::plugin::texts
