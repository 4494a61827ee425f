#pragma once
// Sleep, the wall clock, and how every SDK thread introduces itself.

#include <cstdint>
#include <string>

namespace dudovozi {
namespace os {

// Sleeps the calling thread for the given milliseconds.
void sleep(uint32_t milliseconds);
// Whole seconds since 1970-01-01 00:00:00 UTC.
int64_t time_since_epoch();

// Names the calling thread. Linux keeps 15 bytes of a thread name, so the
// kernel gets the name shortened (never inside a UTF-8 sequence) while
// current_thread_name() keeps it whole for log lines.
void name_current_thread(const std::string& name);
// The whole name given to name_current_thread, or "" when there was none.
const std::string& current_thread_name();
// SCHED_OTHER at the lowest priority that policy allows, for the calling thread.
void lower_current_thread_priority();

}  // namespace os
}  // namespace dudovozi
