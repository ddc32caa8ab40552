#pragma once

#include "LimitBand.h"

namespace Qel::Application {

// What the band multiplies each mirror group of an M x N spectrum by: the one
// place that says how much of the band a group is in. A run makes one and
// its channels share it; the preview and the spectrum view ask the same one.
class BandFactor {
public:
    BandFactor(Qel::Image::Size spectrumSize, Qel::Common::Range xRange, Qel::Common::Range yRange,
               const BandSettings& settings);

    Qel::Image::Size SpectrumSize() const { return runs_.spectrumSize; }
    double Gain() const { return gain_; }

    // How far group (x, y), 0 <= x < M/2, 0 <= y < N/2, is in the band: 1 in
    // it, 0 outside.
    double Share(int x, int y) const;

    // gain * share + (1 - share): exactly the gain for share 1 and 1 for share 0.
    double FactorOf(double share) const { return gain_ * share + (1.0 - share); }
    double Factor(int x, int y) const { return FactorOf(Share(x, y)); }

    // The groups of share 1, row by row; every other group's share is 0.
    const SelectedRuns& Runs() const { return runs_; }

private:
    SelectedRuns runs_;
    double gain_;
};

} // namespace Qel::Application
