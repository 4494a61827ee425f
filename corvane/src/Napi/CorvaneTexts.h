#pragma once
// Every text the addon's module layer writes or throws, in one place.

namespace corvane::texts {

inline constexpr const char* initializing = "Initializing corvane";
inline constexpr const char* threadingConfigured = "Threading configured";
inline constexpr const char* exportsBuilt = "Exports build";
inline constexpr const char* cleanupHookCalled = "Cleanup hook called - shutting down";

inline constexpr const char* initializeLogArguments = "String, number, number, boolean, boolean arguments expected";
inline constexpr const char* initializeLogLinesRange = "Number of log lines kept must be between 0 and 2147483647";
inline constexpr const char* initializeLogName = "InitializeLog";

inline constexpr const char* postedMessageFailed = "Exception in a posted message: ";

inline constexpr const char* napiErrorOccured = "Napi error occured: ";
inline constexpr const char* cppExceptionOccured = "C++ exception occured: ";
inline constexpr const char* unknownExceptionOccured = "Unknown exception occured";
inline constexpr const char* notInitialised = "Corvane is not initialised in this JavaScript environment";

inline constexpr const char* notAString = "value is not a string: ";
inline constexpr const char* notANumber = "value is not a number: ";
inline constexpr const char* notABool = "value is not a bool: ";
inline constexpr const char* notAStringArray = "Argument should be a string array: ";

// Argument texts of values that cannot be written out whole.
inline constexpr const char* circularValue = "[Circular]";
inline constexpr const char* tooDeepValue = "[Too Deep]";

// Audio file information and decoding.
inline constexpr const char* getAudioFileInfoName = "getAudioFileInfo";
inline constexpr const char* decodeAudioName = "decodeAudio";
inline constexpr const char* decodeFullAudioName = "decodeFullAudio";
inline constexpr const char* decodeFullAudioBufferName = "decodeFullAudioBuffer";
inline constexpr const char* wrongNumberOfArguments = "Wrong number of arguments, expected ";
inline constexpr const char* wrongArgumentType = "Wrong argument type received for argument index ";
inline constexpr const char* expectedType = ", expected type ";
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
inline constexpr const char* catalogueArrayType = "Array";
inline constexpr const char* scanProgress = "Scan: ";
inline constexpr const char* scanDone = "Scan: done";
inline constexpr const char* requestedPluginScan = "Requested plugin scan: ";
inline constexpr const char* listerFirstArgument = "AsyncPluginListScanner first argument should be a boolean";
inline constexpr const char* listerSecondArgument = "AsyncPluginListScanner second argument should be a string array ";
inline constexpr const char* executeOnMainThread = "Execute called from main thread";
inline constexpr const char* pluginListSucceeded = "Plugin list scan succeeded";
inline constexpr const char* pluginListFailed = "Plugin list scan failed with error; ";

}  // namespace corvane::texts
