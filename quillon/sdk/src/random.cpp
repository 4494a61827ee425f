#include "dudovozi/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace dudovozi {
namespace {

// getrandom, or /dev/urandom where the call is missing. A machine that has
// neither cannot make identifiers that are safe to use, so that throws.
void fillRandom(void* out, size_t length) {
    unsigned char* p = static_cast<unsigned char*>(out);
    while (length > 0) {
        ssize_t n = getrandom(p, length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        p += n;
        length -= static_cast<size_t>(n);
    }
    if (length == 0) return;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && length > 0) {
        ssize_t n = ::read(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        length -= static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
    if (length > 0) throw std::system_error(errno, std::generic_category(), "no random source");
}

}  // namespace

namespace os {
namespace random {

int32_t gen_int(int32_t low, int32_t high) {
    if (high <= low) return low;
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(high) - low) + 1;
    // Rejection keeps every value of the range equally likely.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % span;
    uint64_t draw;
    do {
        fillRandom(&draw, sizeof draw);
    } while (draw >= limit);
    return static_cast<int32_t>(low + static_cast<int64_t>(draw % span));
}

}  // namespace random
}  // namespace os

std::string create_uuid() {
    unsigned char bytes[16];
    fillRandom(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 15];
    }
    return text;
}

}  // namespace dudovozi
