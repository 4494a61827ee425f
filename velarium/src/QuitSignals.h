#pragma once
// The system's quit requests (SIGINT, SIGTERM, SIGHUP) end the program through
// the application's normal quit, so the server, its connections and their
// plug-ins are torn down on the message thread as for any other quit. A peer
// that hangs up never ends the program: SIGPIPE is ignored.
//
// Threads: install on the message thread before the message loop runs.
namespace velarium {

void installQuitSignals();

}  // namespace velarium
