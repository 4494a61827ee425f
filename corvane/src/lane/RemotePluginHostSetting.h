#pragma once
// The addon's module setting naming the port of the plug-in host program:
// written by setRemotePluginHostPort, read when a lane is created, so a new
// value reaches only lanes made afterwards. Empty at load; not saved.
//
// Threads: the JavaScript thread only.
#include <optional>

extern std::optional<int> remotePluginHostPort;
