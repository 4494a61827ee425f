/*
 * Provides the one definition behind the header's extern declaration.
 */
#include "RemotePluginHostSetting.h"

std::optional<int> remotePluginHostPort;
