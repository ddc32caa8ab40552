#pragma once

#include "Notch.h"

#include "imaging_signal/SimpleImage.h"

#include <vector>

namespace Qel::SignalProcess {
class HalfSpectrum;
}

namespace Qel::Application {

// The log magnitude of an M x N transform, 20 log10 |F| in dB, in the FFT's
// own layout: values[y * M + x] is FFT column x, row y (order 0 at index 0,
// order k at k mod M). All M x N cells are held: 4 bytes each.
struct LogSpectrum {
    Qel::Image::Size transform;
    std::vector<float> values;
};

// The log of the mean magnitude of one or more forward-transformed real
// images of one size (the channels of a picture), the half spectra that
// FourierTransform::Fft2D leaves, completed by their conjugate symmetry.
LogSpectrum MakeLogSpectrum(const std::vector<const Qel::SignalProcess::HalfSpectrum*>& channels);

// The same for an intensity image: its transform, or with reduceArtifact its
// mirror extension's, through the project's FFT.
LogSpectrum LogSpectrumOf(const Qel::Image::SimpleImage8& image, bool reduceArtifact);
// The same for floating-point samples (of a deeper image), without the extension.
LogSpectrum LogSpectrumOf(const Qel::Image::SimpleImage<float>& image);

struct DetectSettings {
    // How far a spike's peak stands above the median of its surroundings.
    // 18 dB (8 times the amplitude) lies above the strongest speckle of a
    // natural image's spectrum on the largest grids (about 15 dB).
    double thresholdDb = 18.0;
    // Orders with a radius up to this never hold a spike: an image's own
    // content is strongest there.
    double protectedRadius = 16.0;
    // The axes hold the leakage of the image's borders and long straight
    // edges, which also spreads a few orders across them: a cell within 8
    // orders of an axis is compared with its neighbours along the axis too,
    // and the higher of the two medians counts. Off, the orders within
    // axisHalfWidth of either axis are left out altogether.
    bool axes = false;
    int axisHalfWidth = 2;
    // Spikes lie at least this far apart (the weaker of two nearer ones goes).
    double minDistance = 4.0;
    // A spike must also be a wave of at least this amplitude, in the image's
    // grey levels (of the transformed grid): below it a wave changes no
    // 8-bit pixel by more than a fraction of a level, however far it stands
    // above a smooth image's faint spectrum.
    double minAmplitude = 0.25;
    int maxNotches = 100;
};

// Finds the spikes of a log spectrum: local maxima that stand above the
// median of their neighbourhood by settings.thresholdDb, outside the
// protected disc and, unless settings.axes, off the axes. Each pair of twins
// gives one Notch (Gaussian, gain 0 %, enabled), centred on the spike's
// estimated true order (between cells, from its neighbours' magnitudes),
// with x > 0, or x == 0 and y > 0; its radius grows with the spike's width.
// Strongest first, at most settings.maxNotches. Meant for the transform of
// the image itself: the mirror extension's spectrum holds the mirror images
// of every spike and, for a symmetric scene, lattices of its own.
std::vector<Notch> DetectNotches(const LogSpectrum& spectrum, const DetectSettings& settings = {});

// The notches of the image's own grid for its mirror extension (Reduce
// Artifact), whose transform holds a wave at (x, y) also mirrored, at
// (2x, 2y) and (2x, -2y), each spread over a few orders by the seams: each
// notch gives those two, radius doubled (one when x or y is 0).
std::vector<Notch> ForMirrorExtension(const std::vector<Notch>& notches);

} // namespace Qel::Application
