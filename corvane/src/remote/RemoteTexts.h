/*
 * Holds the message texts as inline constants, so that all source files including them share one
 * definition. A text that ends in a space is a prefix to which the caller appends a value. One
 * side of that + has to be a juce::String, since two plain char pointers cannot be added.
 */
#pragma once
// Every text the remote plug-in client writes of its own, in one place.

namespace corvane::remote::texts {

inline constexpr const char* connectingTo = "Connecting to ";
// Logged before the handshake runs, so "Connection succeeded" can still be followed by a refused
// host.
inline constexpr const char* connectionPrefix = "Connection ";
inline constexpr const char* succeeded = "succeeded";
inline constexpr const char* failed = "failed";
// Logged once both proofs are exchanged, not when init goes out.
inline constexpr const char* initSent = "Init message sent";
inline constexpr const char* sendWhileDisconnected = "Attempt to send message while disconnected.";
inline constexpr const char* previousBlockingMessage = "Failed to handle previous blocking message";
inline constexpr const char* failedToSend = "Failed to send message: ";
// Also written for a request that waited out a stall and was never sent.
inline constexpr const char* timeoutReached = "Message timeout reached: ";
inline constexpr const char* invalidMessage = "Invalid message received; ";
inline constexpr const char* connectionLost = "Connection to out of process plugin host lost";
inline constexpr const char* hostStalled =
    "Out of process plugin host does not answer; audio passes unprocessed until it does";
// Not every stall ends with this line: a lost connection clears the stall without it.
inline constexpr const char* hostAnswersAgain = "Out of process plugin host answers again";
inline constexpr const char* refusedWhileStalled = "Not sent while the out of process plugin host does not answer: ";

inline constexpr const char* hostNotProven = "The listener on port ";
inline constexpr const char* hostNotProvenEnd =
    " did not prove that it is this user's out of process plugin host; nothing of it is used";

inline constexpr const char* couldNotReach = "Could not reach out of process plugin host";
inline constexpr const char* unknownAsyncMessage = "Unknown async message received: ";
inline constexpr const char* failedToHandle = "Failed to handle message ";
inline constexpr const char* unexpectedMessage = "Unexpected message received: ";
inline constexpr const char* unusableProcessReply = "Process reply without a usable block; block left unprocessed: ";
inline constexpr const char* asyncLoadExpired = "Asynchronous plugin load got no reply in time: ";
inline constexpr const char* changesDropped =
    "Parameter changes of more parameters than any plugins have, dropped: ";
inline constexpr const char* theHost = "the out of process plugin host";
inline constexpr const char* lateLoadRemoved = "Removing plugin whose load was answered after its deadline: ";

// The ten columns follow the order in which formatTable writes a row, so a column added or moved
// here has to change there too.
inline constexpr const char* metricsHeader =
    "\nID, Calls, Total Time Window (s), Calls/sec, RTT Mean (ms), Processing Time Mean (ms), Messaging Time Mean "
    "(ms), RTT Max (ms), Processing Time Max (ms), Messaging Time Max (ms),";

}  // namespace corvane::remote::texts
