#pragma once
// The free functions through which the host manages the plug-in catalogue
// and points new lanes at the plug-in host program.
//
// Every function that touches the catalogue builds its own PluginList on
// getPluginScanDir() when it runs, so a directory set with
// setPluginScannerDirectory is used from the next call on. All but
// getPluginList work on the JavaScript thread (the framework's message
// thread) and block it until they return; startPluginScan loads every
// plug-in of both formats and calls its progress function from inside.
// getPluginList lists on the host's worker pool, one listing at a time.
//
// Wrong arguments throw a TypeError ("Wrong number of arguments, expected "
// + count, or "Wrong argument type received for argument index " + index +
// ", expected type " + name) after logging the call's arguments at INFO and
// the message at ERROR.
#include <napi.h>

#include <mutex>

// port: number, stored as a 32-bit integer (fraction dropped) for the lanes
// created afterwards. Returns null.
Napi::Value setRemotePluginHostPort(const Napi::CallbackInfo& info);
// path: string; "~" is the home folder, a relative path counts from the
// working directory, the empty text returns to the default. Returns null.
Napi::Value setPluginScannerDirectory(const Napi::CallbackInfo& info);
// clear: boolean, progress: function, directories: array of strings
// (optional). Scans every plug-in of both formats; each report reaches the
// progress function as { pluginFormat, plugin, progress, pluginIndex,
// numPlugins, typeName (only when not empty) }. Returns null once the scan
// has ended; an exception of the progress function ends it and passes out.
Napi::Value startPluginScan(const Napi::CallbackInfo& info);
// Deletes ".dead_mans_pedal.txt" of the plug-in data directory; true when it
// is gone afterwards.
Napi::Value removeDeadMansPedalFile(const Napi::CallbackInfo& info);
// Empties the blacklist and saves. Returns null.
Napi::Value clearBlackListedPlugins(const Napi::CallbackInfo& info);
// clear: boolean, directories: array of strings (read only when exactly two
// arguments are given). A promise of the bundles listed by file name, the
// Loopcloud plug-in left out; wrong arguments are logged, never thrown.
Napi::Value getPluginList(const Napi::CallbackInfo& info);
// The stored entries, Loopcloud included, then the VST3 files that yielded
// no type; nothing is scanned or saved.
Napi::Value getPluginListWithoutScanning(const Napi::CallbackInfo& info);
// The blacklist, in its order.
Napi::Value getBlackListedPlugins(const Napi::CallbackInfo& info);

// Serialises the listing and saving of every getPluginList worker of the
// process; created on first use.
std::mutex& pluginListScanMutex();

// Fills defaultPluginScanDir the first time any environment initialises the
// module; later calls leave it as it is.
void fixDefaultPluginScanDir();
