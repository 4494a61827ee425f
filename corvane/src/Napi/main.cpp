// The registration entry of corvane.node.
#include <napi.h>

#include "Module.h"
#include "NapiExports.h"

MIXLOOM_REGISTER_ADDON(Init)
