// Writing a result at 16 bits against writing it at 8: the same picture (a
// smooth photograph-like RGB image with grain) encoded as 16-bit TIFF and
// PNG by EncodeDeepImageFile and, as its 8-bit picture, by EncodeImageFile,
// each then written to a file. Prints the best of the runs and the ratios.
//
// usage: write_bench [--size WxH] [--reps N] [--dir FOLDER]

#include "imaging_signal/DeepWrite.h"
#include "imaging_signal/Variety.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>

using namespace Qel::Image;

namespace {

DeepImage Photo(int width, int height)
{
    DeepImage image;
    image.depth = SampleDepth::sixteen;
    image.size = {width, height};
    std::mt19937 random(7);
    std::normal_distribution<float> grain(0.0f, 180.0f);
    for (int c = 0; c < 3; ++c) {
        SimpleImage<float> plane(image.size);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const double u = (double)x / width, v = (double)y / height;
                const double smooth = 0.5 + 0.3 * std::sin(6.0 * u + c) * std::cos(4.0 * v - c) + 0.15 * (u - v);
                const bool shape = std::hypot(u - 0.3 - 0.1 * c, v - 0.6) < 0.15;
                plane.At(x, y) = std::clamp((float)((shape ? 0.85 : smooth) * 65535.0) + grain(random), 0.0f, 65535.0f);
            }
        image.planes.push_back(std::move(plane));
    }
    SetDisplayRange(image);
    return image;
}

// The best of `reps` timings of `work`, in seconds.
double Best(int reps, const std::function<void()>& work)
{
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    int width = 4000, height = 3000, reps = 3;
    QString dir = QDir::tempPath();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size") == 0)
            std::sscanf(argv[i + 1], "%dx%d", &width, &height);
        else if (std::strcmp(argv[i], "--reps") == 0)
            reps = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--dir") == 0)
            dir = QString::fromLocal8Bit(argv[i + 1]);
    }
    const DeepImage image = Photo(width, height);
    const QImage picture = EightBitPicture(image);
    std::printf("write_bench: %d x %d RGB, best of %d\n", width, height, reps);
    for (const char* suffix : {"tif", "png"}) {
        const QString deepPath = QDir(dir).filePath(QStringLiteral("write_bench_16.") + suffix);
        const QString eightPath = QDir(dir).filePath(QStringLiteral("write_bench_8.") + suffix);
        qsizetype deepBytes = 0, eightBytes = 0;
        const double deep = Best(reps, [&] {
            const QByteArray bytes = Variety::EncodeDeepImageFile(image, deepPath, {}, OutputDepth::same);
            deepBytes = bytes.size();
            Variety::WriteImageFile(bytes, deepPath);
        });
        const double eight = Best(reps, [&] {
            const QByteArray bytes = Variety::EncodeImageFile(picture, eightPath);
            eightBytes = bytes.size();
            Variety::WriteImageFile(bytes, eightPath);
        });
        std::printf("%s  16-bit %.3f s (%.1f MB)  8-bit %.3f s (%.1f MB)  ratio %.2f\n", suffix, deep,
                    (double)deepBytes / 1e6, eight, (double)eightBytes / 1e6, deep / eight);
        QFile::remove(deepPath);
        QFile::remove(eightPath);
    }
    return 0;
}
