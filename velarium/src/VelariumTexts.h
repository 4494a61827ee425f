/*
 * Holds the program's name, version and messages as constants; several are fragments that the
 * start-up code joins around a value, so their leading and trailing spaces and quotes belong to
 * the finished sentence.
 */
#pragma once
// Every text the plug-in host program writes of its own, in one place.

namespace velarium::texts {

inline constexpr const char* applicationName = "Velarium";
inline constexpr const char* applicationVersion = "1.0.0";
inline constexpr const char* portMandatory = "--port option is mandatory";
inline constexpr const char* portPrefix = "port ";
inline constexpr const char* portInvalidSuffix = " is invalid or in use";
// With --port=abc this pair gives: port "abc" is invalid: give a number from 1 to 65535.
inline constexpr const char* portNotNumberPrefix = "port \"";
inline constexpr const char* portNotNumberSuffix = "\" is invalid: give a number from 1 to 65535";
inline constexpr const char* unknownOption = "unknown option: ";
inline constexpr const char* knownOptions = " (the options are --port=<port> and --logFile=<path>)";
inline constexpr const char* valueNotAttached = " takes its value after \"=\" in the same argument, as in ";
inline constexpr const char* givenTwice = " is given more than once";
inline constexpr const char* startingServer = "Starting Server";
inline constexpr const char* serverRunning = "Server is running on port ";

}  // namespace velarium::texts
