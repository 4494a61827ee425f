/*
 * Gives the calling thread sleep, wall-clock seconds, a name and a low priority; the full name is
 * kept per thread, since the kernel's copy is cut.
 */
#include "dudovozi/os_thread.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace dudovozi {
namespace os {
namespace {

constexpr size_t kKernelNameBytes = 15;

thread_local std::string wholeName;

}  // namespace

void sleep(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

int64_t time_since_epoch() { return static_cast<int64_t>(time(nullptr)); }

void name_current_thread(const std::string& name) {
    wholeName = name;
    // Linux refuses names over 15 bytes. The cut backs up to the start of a UTF-8 character: if
    // bytes 14 and 15 form one, it goes from 15 to 14.
    size_t cut = name.size() < kKernelNameBytes ? name.size() : kKernelNameBytes;
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    pthread_setname_np(pthread_self(), name.substr(0, cut).c_str());
}

const std::string& current_thread_name() { return wholeName; }

void lower_current_thread_priority() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_OTHER);
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

}  // namespace os
}  // namespace dudovozi
