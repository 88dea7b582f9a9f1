#pragma once
// The frame rules every Modbus function of the engine follows: the pause
// before each attempt, the largest frame of each function, and how a run is
// split over several frames.

#include <algorithm>

namespace framing {

// Milliseconds every attempt waits before it talks to the device.
constexpr int pauseMs = 50;

// Largest counts one request frame may carry.
constexpr int maxRead16 = 125;
constexpr int maxWrite16 = 123;
constexpr int maxRead32 = 62;
constexpr int maxWrite32 = 61;
constexpr int maxReadBits = 2000;
constexpr int maxWriteBits = 1968;

// The largest frame that does not cut a value in two.
constexpr int frameLimit(int protocolLimit, int perValue)
{
    return protocolLimit / perValue * perValue;
}

// True when `count` items from `address` stay inside addresses 0..65535.
constexpr bool fitsAddressSpace(int address, int count)
{
    return address >= 0 && count >= 0 && static_cast<long long>(address) + count <= 65536;
}

// A run split into several frames must stay inside the address space: a
// later frame's address would otherwise wrap round to register 0 and read or
// overwrite registers the user never named. A single frame goes out as asked.
constexpr bool splitRunFits(int address, int count, int frameMax)
{
    return count <= frameMax || fitsAddressSpace(address, count);
}

// Runs `transfer(offset, count)` over consecutive frames covering `total`
// items. Returns the total on success, the failing frame's negative result,
// or for a frame of the wrong size a count that differs from the total.
template <typename Transfer> int inFrames(int total, int frameMax, Transfer transfer)
{
    for (int offset = 0; offset < total;) {
        const int n = std::min(frameMax, total - offset);
        const int rc = transfer(offset, n);
        if (rc < 0)
            return rc;
        if (rc != n)
            return rc < n ? offset + rc : total + 1;
        offset += n;
    }
    return total;
}

} // namespace framing
