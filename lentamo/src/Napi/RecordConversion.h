#pragma once
// Requests read out of JavaScript and replies turned into JavaScript objects.
//
// Threads: the JavaScript thread.
#include <napi.h>

#include "StretchRecords.h"

// The record of initializeMessage: type, sampleRate, workSequence, the
// stretch map when it is an array, elastiqueMode when it is a string.
// A field of the wrong kind throws its TypeError.
EventDataIn readInitializeMessage(Napi::Env env, const Napi::Value& instanceId, const Napi::Value& message);
// The record of processRequest, with copies of its channels and pre-roll.
EventDataIn readStretchRequest(Napi::Env env, const Napi::Value& instanceId, const Napi::Value& request);

// The queued call of a reply function: builds the reply object (its
// channels handed over without a copy), calls the host's callback with it
// and frees the reply in every case. A failure is reported on standard
// error and the reply dropped.
void deliverReply(Napi::Env env, Napi::Function callback, EventDataOut* reply);
