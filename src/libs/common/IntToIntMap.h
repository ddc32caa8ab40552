#pragma once

#include "Range.h"

namespace Qel::Common {

// Index map between two ranges by centre sampling: index f of the F range
// takes the X index whose cell holds the centre of f's cell, so that the
// result always lies inside X and a map there and back gives every index of
// the smaller range back.
class IntToIntMap {
public:
    // Both ranges must be non-empty; throws QelException otherwise.
    IntToIntMap(Range x, Range f);

    // f must lie in the F range; the result lies in the X range.
    int ThickFToX(int f) const
    {
        // 128 bits: (2k + 1) * nX reaches 2^65 for ranges spanning all ints.
        const __int128 k = (__int128)f - f_.Lower();
        return (int)(x_.Lower() + ((2 * k + 1) * nX_) / (2 * (__int128)nF_));
    }

private:
    Range x_;
    Range f_;
    long long nX_;
    long long nF_;
};

} // namespace Qel::Common
