/*
 * Keeps both ranges with their counts and refuses empty ones, since ThickFToX divides by nF_.
 */
#include "IntToIntMap.h"

#include "QelException.h"

namespace Qel::Common {

IntToIntMap::IntToIntMap(Range x, Range f) : x_(x), f_(f), nX_(x.Count()), nF_(f.Count())
{
    if (nX_ <= 0 || nF_ <= 0)
        throw QelException("IntToIntMap: both ranges must hold at least one index");
}

} // namespace Qel::Common
