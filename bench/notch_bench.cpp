// Detect on photographs with periodic patterns added: how long it takes, and
// how far the notches it proposes (the band at gain 100 %, so only the
// notches act) lower each wave of the pattern and bring the picture back to
// the clean one. Built with the project; run by notch_bench.sh.
//
// usage: notch_bench [--size WxH] [--axes] PHOTO...
//   --size   scales every photo to W x H first (smooth interpolation)
//   --axes   lets Detect find spikes on the axes too

#include "band/DetectNotches.h"
#include "band/Notch.h"
#include "common/Cells.h"
#include "common/Parallel.h"
#include "imaging_signal/FourierTransform.h"

#include <QImage>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace Qel::Application;
using Qel::Cells;
using Qel::Image::SimpleImage8;
using Qel::Image::Size;
using Qel::SignalProcess::FilterSteps;
using Qel::SignalProcess::FourierTransform;
using Qel::SignalProcess::HalfSpectrum;

namespace {

// The sign of fy gives the slant. A real cosine at (fx, fy) is the same as one at (-fx, -fy) with
// its phase negated, so one entry stands for both of the mirrored points in the spectrum.
struct Wave {
    double fx, fy; // cycles per pixel
    double amplitude; // grey levels
    double phase;
};

// The waves are summed onto the photo. An empty list is the control case, which main judges by
// another rule: no notch may be found.
struct Pattern {
    const char* name;
    std::vector<Wave> waves;
};

// The patterns, in cycles per pixel so that they keep their period on every
// size; none lies on a cell of the grid.
std::vector<Pattern> Patterns()
{
    std::vector<Pattern> patterns;
    patterns.push_back({"one sinusoid", {{0.0913, -0.0471, 12.0, 0.3}}});
    patterns.push_back(
        {"three sinusoids", {{0.1531, 0.0297, 8.0, 1.1}, {-0.0627, 0.1013, 10.0, 2.0}, {0.3027, -0.2134, 6.0, 0.7}}});
    {
        // A dot screen: cos(u) cos(v) along axes turned by 15 degrees, 6 px
        // a period, with the second harmonics of a dot's rounded shape.
        const double p = 6.0, t = 15.0 * M_PI / 180.0;
        // a and b are perpendicular vectors of length 1/p. Since cos(u) cos(v) = (cos(u + v) +
        // cos(u - v)) / 2, the product becomes the two plain waves a + b and a - b below, each at
        // sqrt(2)/6 = 0.236 cycles per pixel. Their amplitudes of 7 make a product of height 14.
        const double ax = std::cos(t) / p, ay = std::sin(t) / p, bx = -std::sin(t) / p, by = std::cos(t) / p;
        patterns.push_back({"dot screen",
                            {{ax + bx, ay + by, 7.0, 0.0},
                             {ax - bx, ay - by, 7.0, 0.0},
                             {2 * ax, 2 * ay, 2.5, 0.5},
                             {2 * bx, 2 * by, 2.5, 0.5}}});
    }
    // Scan lines every 5.3 rows, with their second harmonic.
    patterns.push_back({"scan lines", {{0.0, 1.0 / 5.3, 10.0, 0.0}, {0.0, 2.0 / 5.3, 3.0, 0.9}}});
    return patterns;
}

double WaveAt(const Wave& w, int x, int y)
{
    return w.amplitude * std::cos(2 * M_PI * (w.fx * x + w.fy * y) + w.phase);
}

// The amplitude of a wave's frequency in `diff`, by projection on its cosine and sine.
double AmplitudeOf(const std::vector<double>& diff, Size size, const Wave& w)
{
    // For a wave A cos(a + phase), the sums come to about n A/2 cos(phase) and -n A/2 sin(phase).
    // hypot drops the phase and 2/n restores A: amplitude 12 gives a length near 6n, hence 12. It
    // is approximate, as the frequencies do not fit a whole number of periods into the picture.
    double c = 0.0, s = 0.0;
    for (int y = 0; y < size.Height; ++y)
        for (int x = 0; x < size.Width; ++x) {
            // Must be the angle WaveAt uses, without the phase, or the projection would look at
            // another frequency.
            const double a = 2 * M_PI * (w.fx * x + w.fy * y);
            const double d = diff[Cells(y, size.Width) + x];
            c += d * std::cos(a);
            s += d * std::sin(a);
        }
    const double n = (double)size.Width * size.Height;
    return 2.0 * std::hypot(c, s) / n;
}

// The image through the notches alone (band factor 1), through the project's FFT.
SimpleImage8 ApplyNotches(const SimpleImage8& image, const std::vector<Notch>& notches)
{
    const Size size = image.PixelSize();
    const NotchTable table = MakeNotchTable(size, notches, {}, true);
    HalfSpectrum data(size);
    SimpleImage8 out(size);
    // The forward and inverse transforms together multiply every value by the pixel count; this
    // factor undoes it as the rows are turned back to bytes.
    const double norm = 1.0 / ((double)size.Width * size.Height);
    FilterSteps steps;
    // The three steps capture by reference, so the image, table and output must outlive the
    // Filter2D call that runs them.
    steps.fill = [&](int y, double* row) { FourierTransform::BytesToReals(&image.At(0, y), row, size.Width); };
    // With no notches the scale step is left unset, and the picture only goes through the
    // transforms and the rounding.
    if (!table.Empty())
        steps.scale = [&](int x0, int count, std::complex<double>* block) {
            // A block holds `count` neighbouring columns of the half spectrum over the full
            // height, stored in rows of `count`. So j indexes within the block, while the table
            // needs the column x0 + j.
            for (int ky = 0; ky < size.Height; ++ky)
                for (int j = 0; j < count; ++j)
                    block[Cells(ky, count) + j] *= table.At(x0 + j, ky);
        };
    steps.take = [&](int y, const double* row) {
        FourierTransform::ScaledToBytes(row, norm, &out.At(0, y), size.Width);
    };
    FourierTransform transform(nullptr);
    if (!transform.Filter2D(data, false, steps))
        std::abort();
    return out;
}

// In grey levels. Both images must have the same size and not be empty: the loop runs over a's
// pixels and reads b at the same index.
double Rmse(const SimpleImage8& a, const SimpleImage8& b)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < a.Data().size(); ++i) {
        const double d = (double)a.Data()[i] - (double)b.Data()[i];
        sum += d * d;
    }
    return std::sqrt(sum / (double)a.Data().size());
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

int main(int argc, char** argv)
{
    // A width of 0 means that each photo keeps its own size.
    Size scaleTo{};
    DetectSettings settings;
    std::vector<std::string> photos;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
            // Both numbers are needed: "1920x1080" converts two, while "1920" converts one and
            // ends the run.
            if (std::sscanf(argv[++i], "%dx%d", &scaleTo.Width, &scaleTo.Height) != 2)
                return 2;
        } else if (!std::strcmp(argv[i], "--axes")) {
            settings.axes = true;
        } else {
            photos.push_back(argv[i]);
        }
    }
    if (photos.empty()) {
        std::fprintf(stderr, "usage: notch_bench [--size WxH] [--axes] PHOTO...\n");
        return 2;
    }
    std::printf("%d threads, threshold %.1f dB, axes %s\n", Qel::Common::ParallelThreads(), settings.thresholdDb,
                settings.axes ? "searched" : "left out");
    std::printf("| photo | size | pattern | spectrum s | detect s | notches | lowering per wave dB | worst dB | RMSE "
                "noisy | RMSE result | ratio |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    bool allMet = true;
    for (const std::string& path : photos) {
        QImage picture(QString::fromStdString(path));
        if (picture.isNull()) {
            std::fprintf(stderr, "notch_bench: cannot read %s\n", path.c_str());
            return 1;
        }
        if (scaleTo.Width > 0)
            picture = picture.scaled(scaleTo.Width, scaleTo.Height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // One byte per pixel, so that a scan line can be indexed by x below. Rows are fetched one
        // at a time because QImage pads them to whole 32-bit words.
        picture = picture.convertToFormat(QImage::Format_Grayscale8);
        const Size size{picture.width(), picture.height()};
        // The photo's levels are brought into 20..235 so that no pattern clips.
        SimpleImage8 clean(size);
        for (int y = 0; y < size.Height; ++y)
            for (int x = 0; x < size.Width; ++x)
                clean.At(x, y) = (std::uint8_t)std::lround(20.0 + picture.constScanLine(y)[x] * (215.0 / 255.0));
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
        // kept.
        const std::string name = path.substr(path.find_last_of('/') + 1);

        std::vector<Pattern> cases = Patterns();
        // The clean photo goes through the same steps, to show whether Detect takes the picture's
        // own content for a pattern.
        cases.insert(cases.begin(), Pattern{"none (clean)", {}});
        for (const Pattern& pattern : cases) {
            SimpleImage8 noisy(size);
            for (int y = 0; y < size.Height; ++y)
                for (int x = 0; x < size.Width; ++x) {
                    double v = clean.At(x, y);
                    for (const Wave& w : pattern.waves)
                        v += WaveAt(w, x, y);
                    // The waves are summed in double and rounded once, so Detect sees 8-bit
                    // values.
                    noisy.At(x, y) = FourierTransform::ToByte(v);
                }
            auto start = std::chrono::steady_clock::now();
            const LogSpectrum spectrum = LogSpectrumOf(noisy, false);
            const double spectrumSeconds = Seconds(start);
            // The clock restarts so that the spectrum and the search are timed apart; applying the
            // notches is in neither figure.
            start = std::chrono::steady_clock::now();
            const std::vector<Notch> notches = DetectNotches(spectrum, settings);
            const double detectSeconds = Seconds(start);
            const SimpleImage8 result = ApplyNotches(noisy, notches);

            std::string lowering;
            // Any wave's figure replaces this start value.
            double worst = INFINITY;
            if (!pattern.waves.empty()) {
                // Subtracting the clean photo leaves the pattern alone in `before`. In `after` it
                // leaves what remains of the pattern plus whatever the notches took from the photo
                // itself.
                std::vector<double> before(Cells(size.Width, size.Height)), after(before.size());
                for (std::size_t i = 0; i < before.size(); ++i) {
                    before[i] = (double)noisy.Data()[i] - clean.Data()[i];
                    after[i] = (double)result.Data()[i] - clean.Data()[i];
                }
                for (const Wave& w : pattern.waves) {
                    // A wave lowered from amplitude 12 to 1.2 gives 20 dB; the goal of 15 dB is a
                    // factor of about 5.6. A negative figure means the wave grew.
                    const double db = 20.0 * std::log10(AmplitudeOf(before, size, w) / AmplitudeOf(after, size, w));
                    worst = std::min(worst, db);
                    char text[32];
                    std::snprintf(text, sizeof text, "%s%.1f", lowering.empty() ? "" : " / ", db);
                    lowering += text;
                }
            }
            const double rmseNoisy = Rmse(noisy, clean), rmseResult = Rmse(result, clean);
            // The weakest lowering decides, so one wave left standing fails the pattern even when
            // the RMSE is halved.
            const bool met = pattern.waves.empty() ? notches.empty() : worst >= 15.0 && rmseResult <= 0.5 * rmseNoisy;
            allMet = allMet && met;
            char worstText[16] = "-", ratioText[16] = "-";
            if (!pattern.waves.empty()) {
                std::snprintf(worstText, sizeof worstText, "%.1f", worst);
                std::snprintf(ratioText, sizeof ratioText, "%.2f", rmseResult / rmseNoisy);
            }
            std::printf("| %s | %dx%d | %s | %.3f | %.3f | %zu | %s | %s | %.2f | %.2f | %s |\n", name.c_str(),
                        size.Width, size.Height, pattern.name, spectrumSeconds, detectSeconds, notches.size(),
                        lowering.empty() ? "-" : lowering.c_str(), worstText, rmseNoisy, rmseResult, ratioText);
            // Each row appears as soon as its case ends, ahead of the notches listed on stderr for
            // a missed goal.
            std::fflush(stdout);
            if (!met)
                for (const Notch& n : notches)
                    std::fprintf(stderr, "  %s / %s: notch (%.2f, %.2f) R %.2f\n", name.c_str(), pattern.name, n.x, n.y,
                                 n.radius);
        }
    }
    std::printf("goals (each wave >= 15 dB lower, RMSE <= half the noisy one's, no notch on a clean photo): %s\n",
                allMet ? "met" : "missed");
    // Missed goals also end with 0; only the printed line tells them apart.
    return 0;
}
