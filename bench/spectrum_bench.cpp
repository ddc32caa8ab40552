// The spectrum View > Spectrum shows, timed outside the window: the
// photograph's intensity images on the power-of-two grid, then MakeSpectrum
// at the window's 1024 cells a side, the first call of the process (with
// FFTW's planning, as the first spectrum after a start) and the calls after
// it. Built with the project; run by spectrum_bench.sh.
//
// usage: spectrum_bench [--reps N] [--reduce-artifact] [--sixteen] [--save PREFIX] PHOTO
//   --reps   calls of MakeSpectrum (default 3): the first and the median of the others are printed,
//            in wall time and in the process's CPU time
//   --sixteen the photograph as a 16-bit image (each level times 257, plus a fraction of a
//            level of noise), whose spectrum is of its own values
//   --save   writes PREFIX.png (the magnitude picture) and PREFIX.amp (its amplitudes, float32, row by row)

#include "imaging/IntensityImages.h"
#include "imaging_signal/DeepImage.h"
#include "view/Spectrum.h"

#include <QImage>
#include <QImageReader>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using Qel::Application::IntensityImages;
using Qel::Application::MakeIntensityImages;
using Qel::View::MakeSpectrum;
using Qel::View::SpectrumView;

int main(int argc, char** argv)
{
    int reps = 3;
    bool reduceArtifact = false, sixteen = false;
    std::string save, photo;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--reduce-artifact"))
            reduceArtifact = true;
        else if (!std::strcmp(argv[i], "--sixteen"))
            sixteen = true;
        else if (!std::strcmp(argv[i], "--save") && i + 1 < argc)
            save = argv[++i];
        else
            photo = argv[i];
    }
    if (photo.empty()) {
        std::fprintf(stderr, "usage: spectrum_bench [--reps N] [--reduce-artifact] [--save PREFIX] PHOTO\n");
        return 2;
    }
    QImageReader::setAllocationLimit(0); // 12000 x 9000 is beyond its default
    QImage source(QString::fromStdString(photo));
    if (source.isNull()) {
        std::fprintf(stderr, "spectrum_bench: cannot read %s\n", photo.c_str());
        return 1;
    }
    if (source.format() != QImage::Format_Indexed8 && source.format() != QImage::Format_RGB32)
        source = source.convertToFormat(source.isGrayscale() ? QImage::Format_Indexed8 : QImage::Format_RGB32);
    const std::optional<IntensityImages> images = MakeIntensityImages(source);
    if (!images)
        return 1;
    Qel::Image::DeepImage deep;
    if (sixteen) {
        const bool grey = source.format() == QImage::Format_Indexed8;
        deep.size = {source.width(), source.height()};
        std::mt19937 rng(1);
        for (int c = 0; c < (grey ? 1 : 3); ++c) {
            Qel::Image::SimpleImage<float>& plane = deep.planes.emplace_back(deep.size);
            for (int y = 0; y < source.height(); ++y) {
                const uchar* line = source.constScanLine(y);
                for (int x = 0; x < source.width(); ++x)
                    plane.At(x, y) = (float)(257 * (grey ? line[x] : line[4 * x + 2 - c]) + rng() % 257);
            }
        }
        Qel::Image::SetDisplayRange(deep);
    }

    std::vector<double> seconds, cpu;
    std::optional<SpectrumView> view;
    for (int r = 0; r < reps; ++r) {
        view.reset(); // the last one's memory goes first, as in the window
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpuStart = std::clock();
        view = sixteen ? MakeSpectrum(deep, reduceArtifact, 1024, nullptr)
                       : MakeSpectrum(*images, reduceArtifact, 1024, nullptr);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        cpu.push_back((double)(std::clock() - cpuStart) / CLOCKS_PER_SEC);
        if (!view)
            return 1;
    }
    std::vector<double> again(seconds.begin() + 1, seconds.end()), againCpu(cpu.begin() + 1, cpu.end());
    std::sort(again.begin(), again.end());
    std::sort(againCpu.begin(), againCpu.end());
    std::printf("grid: %dx%d, transform %dx%d, cells %dx%d\n",
                (images->mono ? images->mono : images->r)->PixelSize().Width,
                (images->mono ? images->mono : images->r)->PixelSize().Height, view->transform.Width,
                view->transform.Height, view->magnitude.width(), view->magnitude.height());
    std::printf("first: %.3f s\n", seconds[0]);
    if (!again.empty())
        std::printf("again: %.3f s\n", again[again.size() / 2]);
    std::printf("cpu: %.3f s first, %.3f s again\n", cpu[0], againCpu.empty() ? cpu[0] : againCpu[againCpu.size() / 2]);

    if (!save.empty()) {
        if (!view->magnitude.save(QString::fromStdString(save + ".png")))
            return 1;
        std::FILE* f = std::fopen((save + ".amp").c_str(), "wb");
        if (!f
            || std::fwrite(view->amplitude.data(), sizeof(float), view->amplitude.size(), f) != view->amplitude.size())
            return 1;
        std::fclose(f);
    }
    return 0;
}
