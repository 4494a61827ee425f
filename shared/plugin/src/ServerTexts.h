/*
 * Holds the log and error strings that Server.cpp and ServerConnection.cpp share; those ending in
 * a space are prefixes, to which the caller appends the detail.
 */
#pragma once
// Every text the plug-in host server writes of its own, in one place.

namespace mixloom::server::texts {

inline constexpr const char* invalidMessage = "Invalid message received; ";
inline constexpr const char* groupMissing = "pluginGroup is not yet initialized";
inline constexpr const char* unknownMessage = "Unkown message: ";
inline constexpr const char* unknownMessageCaller = "handleMainThreadMessage";
// Reaches the client too, inside the load result.
inline constexpr const char* missingDescription = "Missing plugin description argument";
inline constexpr const char* removingConnection = "Removing server connection for lane ";
inline constexpr const char* refusedPeer = "Refusing a connection that did not open with init and the host key";
inline constexpr const char* refusedStranger = "Refusing connections of another user; the last one of user ";
inline constexpr const char* removingConnectionCaller = "Server::createConnectionObject";
// Used both in the log and as the errorMessage sent to the client, followed by the reason.
inline constexpr const char* blockRefused = "Process block refused: ";

}  // namespace mixloom::server::texts
