#pragma once
// One turn of the framework's message loop on the calling thread, which the
// host drives by calling handleEvents regularly: posted messages (deferred
// calls, timer callbacks), window-system events and every other source that
// the framework's Linux loop watches.
//
// Threads: the message thread only (the JavaScript thread that initialised
// the addon last); on any other thread, and while a turn is already running
// (on another thread, or further up this thread's stack), it returns at once
// without dispatching.
//
// Waits at most about 1 ms for a source to become ready and never spins; each
// source that is ready is dispatched once, so the host calls it often rather
// than expecting one call to drain everything.
void handleEvents();
