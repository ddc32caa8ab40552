#include "BandFactor.h"

namespace Qel::Application {

BandFactor::BandFactor(Qel::Image::Size spectrumSize, Qel::Common::Range xRange, Qel::Common::Range yRange,
                       const BandSettings& settings)
    : runs_(SelectRuns(spectrumSize, xRange, yRange, settings)), gain_(settings.gainPercent / 100.0)
{
}

double BandFactor::Share(int x, int y) const
{
    const auto& [first, last] = runs_.runs[static_cast<std::size_t>(y)];
    return x >= first && x < last ? 1.0 : 0.0;
}

} // namespace Qel::Application
