#pragma once
// Plug-ins of other makers write to standard output and standard error as
// they please, from whatever thread calls them, the message thread included.
// When the host gave the program a pipe for them that nobody reads, a full
// pipe would block such a write, and with it the thread, for good. So each
// of the two that is a pipe or a socket is given a pipe of this program's
// own, which a thread of its own drains at once and passes on to the
// original only as far as that takes it without waiting; what does not fit
// is dropped.
//
// Threads: start and finish on the message thread, before and after
// everything else; the relay's own thread in between.
namespace velarium {

void startOutputRelay();
// Gives the originals back and passes on what is still in the relay's pipe
// (as far as it goes without waiting).
void finishOutputRelay();

}  // namespace velarium
