#pragma once
// JavaScript initializeLog(path, level, linesKept, console, file): configures
// mixloom::Logger and returns true. Wrong arguments throw a TypeError, a line
// count below 0 or above the 32-bit range a RangeError, and a standard
// exception of the logger an Error with its text.
//
// Threads: the JavaScript thread.
#include <napi.h>

Napi::Value InitializeLog(const Napi::CallbackInfo& info);
