/*
 * Holds the wording of log lines, check reports and error texts as compile-time constants, with no
 * construction at start-up. Many are fragments: the caller adds a value and the next piece, so
 * their spaces, open quotes and open brackets are part of the result. They are plain char
 * pointers, and two of them cannot be added to each other; one side has to be a juce::String
 * first.
 */
#pragma once
// Every text that playback and the device lists write or throw, in one place.

namespace corvane::playback::texts {

// Device lists.
inline constexpr const char* scanning = "Scanning ";
inline constexpr const char* input = "input";
inline constexpr const char* output = "output";
inline constexpr const char* audioDevicesHaveChanged = "Audio devices have changed";

// Device change notifications.
inline constexpr const char* defaultDeviceChanged = "Default input or output device changed";
inline constexpr const char* externalDeviceChange = "External audio device change callback";
// Information only: the notifications that log it go on and post their work.
// backgroundThreadRefused is the ERROR after which the method returns.
inline constexpr const char* calledOnBackgroundThread = "function called on a background thread";

// Device lifecycle.
inline constexpr const char* cannotInitializePlayback = "Cannot initialize Playback class";
// Joined with doesNotExist around the type name, with quotes and spaces supplied by start(); the
// result also goes to onError.
inline constexpr const char* audioDeviceType = "AudioDevice type";
inline constexpr const char* doesNotExist = "does not exist";
inline constexpr const char* selectingDeviceType = "Selecting device type; ";
inline constexpr const char* failedSetDeviceType = "Failed set audio device type";
inline constexpr const char* availableSampleRates = "Available samplerates: ";
inline constexpr const char* availableBufferSizes = "Available buffersizes: ";
// Logged without a current device type; noDeviceSelectedDefaultRate covers a type whose probe is
// missing or has another name.
inline constexpr const char* noDeviceTypeSelectedDefaultRate = "No device type selected, using default samplerate";
inline constexpr const char* noDeviceSelectedDefaultRate = "No device selected, using default samplerate";
inline constexpr const char* currentSampleRate = " current samplerate: ";
// Leaves a quote open for start() to close, as in type='', input='', output='', sr='default' when
// nothing was chosen and no rate was read.
inline constexpr const char* attemptingToStart = "Attempting to start audio playback: type='";
inline constexpr const char* configuredToDefault = "Playback is configured to default ";
inline constexpr const char* configuredWith = "Playback is configured with: type='";
// With outputsMask and two channel masks this reads: Selected inputs=00000000, outputs=00000011.
inline constexpr const char* selectedInputs = "Selected inputs=";
inline constexpr const char* outputsMask = ", outputs=";
// Goes to the log, while zeroRateOrBufferSize goes to onError for the same failure.
inline constexpr const char* failedToInitializeCallback = "Failed to initialize audio callback";
inline constexpr const char* zeroRateOrBufferSize =
    "Cannot start audio playback, the device reports a samplerate or buffersize of 0";
inline constexpr const char* playbackStarting = "Audio playback starting: type='";
inline constexpr const char* playbackStopped = "Audio playback stopped";
// Followed by the number of the PlaybackState, such as 2 for Restarting, so renumbering the states
// changes how such lines read.
inline constexpr const char* ignoreRestartRequest = "Ignore restart request with state: ";
inline constexpr const char* backgroundThreadRefused = "cannot be called from a background thread";
inline constexpr const char* restarting = "Restarting audio playback...";
inline constexpr const char* noDeviceTypeSelected = "No device type selected";
// The type name follows, then the output name before the input name.
inline constexpr const char* audioDeviceNotFoundIn = "AudioDevice not found in ";
inline constexpr const char* ignoredChangeAfterStart = "Ignored audio device change shortly after starting playback";

// Diagnostics of one device.
inline constexpr const char* debugType = "AudioDevice type: ";
inline constexpr const char* debugName = "AudioDevice name: ";
inline constexpr const char* debugError = "AudioDevice error: ";
inline constexpr const char* debugIsPlaying = "AudioDevice isPlaying: ";
inline constexpr const char* debugIsOpen = "AudioDevice isOpen: ";
inline constexpr const char* debugSampleRate = "AudioDevice getCurrentSampleRate: ";
inline constexpr const char* debugBufferSize = "AudioDevice getCurrentBufferSizeSamples: ";

// Real-time path.
inline constexpr const char* waitingForLock = "Waiting for processing lock";
// Passed as the caller by hand, because the device callback uses the logger directly.
inline constexpr const char* callbackCaller = "audioDeviceIOCallbackWithContext";
inline constexpr const char* processCaller = "process";
inline constexpr const char* resampleCaller = "resample";
// The count goes between this and the next text, as in: resampling to 4 output channels.
inline constexpr const char* unsupportedChannelsBefore = "PlaybackResampler does not support resampling to ";
inline constexpr const char* unsupportedChannelsAfter = " output channels";
inline constexpr const char* outputPositionError = "Output position error: pos=";
inline constexpr const char* ratioField = ", ratio=";
inline constexpr const char* channelMismatch = "RealtimeResampler channel mismatch, output must be stereo (";
inline constexpr const char* outputIndexCheck = "outputIndex < outputPosition";
inline constexpr const char* outputCountError = "Output count error: index=";
inline constexpr const char* inputCountError = "Input count error: index=";
inline constexpr const char* sizeField = ", size=";
inline constexpr const char* infOrNan = "Encountered Inf or NaN values in audio output";
inline constexpr const char* clipping = "Encountered clipping in audio output";
// Reported in every state but Playing, so also during Starting and after an error.
inline constexpr const char* pushWhilePaused = "Sending audio to the playback device while paused!";
// pushAudio() adds the count and the closing bracket, giving (1) for a mono block.
inline constexpr const char* invalidChannelCount = "Invalid audio data channel count (";
inline constexpr const char* readingBeyondEnd = "Reading beyond end of data";
inline constexpr const char* pushingTooMuch = "Pushing too much data to audio playback";
// The ratio is written with two decimals: 48000 Hz with 512 frames gives ratio=1.09 inputbs=471.
inline constexpr const char* resamplingSettings = "Resampling settings: ratio=";
inline constexpr const char* inputBlockSize = " inputbs=";
inline constexpr const char* resamplingConfigured = "resampling configured with: inputSr=";
inline constexpr const char* startAudioPlaybackOn = "Start audio playback on ";
inline constexpr const char* withSampleRate = " with sr=";
inline constexpr const char* andBufferSize = " and bs=";
inline constexpr const char* audioDeviceError = "Audio device error: ";
inline constexpr const char* doneStarting = "Done starting audio playback";
// Reported when a stop arrives in Restarting; the state then turns Idle and the delayed start does
// nothing.
inline constexpr const char* restartCancelled = "Restart cancelled as playback was stopped";
// Logged only for a stop out of Playing, which leads to StoppedByDevice.
inline constexpr const char* automaticallyStopped = "Audio playback was automatically stopped";
inline constexpr const char* doneStopping = "Done stopping audio playback";
inline constexpr const char* functionIsInvalid = "Function is invalid";
inline constexpr const char* callbackAlreadySet = "Callback already set!";

}  // namespace corvane::playback::texts
