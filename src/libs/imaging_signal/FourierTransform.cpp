#include "FourierTransform.h"

namespace Qel::SignalProcess {

std::uint32_t FourierTransform::RoundUpToNearest2Pow(int n)
{
    std::uint32_t p = 1;
    while ((int64_t)p < (int64_t)n && p < 0x80000000u)
        p <<= 1;
    return p;
}

} // namespace Qel::SignalProcess
