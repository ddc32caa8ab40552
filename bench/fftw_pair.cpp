// Times one forward + inverse pair of FFTW's whole 2-D real-input transforms
// (r2c, c2r), planned with FFTW_MEASURE on T threads: the floor against which
// the transforms of spectrel-band are compared.
//
// usage: fftw_pair WIDTH HEIGHT THREADS [in|out [WISDOM]]
//   in   in place, rows padded to 2 (WIDTH/2 + 1) doubles (default)
//   out  out of place, separate real and half-spectrum buffers
//   WISDOM  file of FFTW wisdom, read before planning when it exists and
//           written after: a later run of the same size and threads plans
//           in moments, so that pairs can be timed between other programs
// Prints "planning: X s" (both plans) and "pair: Y s" (median of 3 pairs,
// execution only).

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double Now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct FftwBuffer {
    explicit FftwBuffer(std::size_t bytes) : p(fftw_malloc(bytes))
    {
        if (!p) {
            std::fprintf(stderr, "fftw_pair: out of memory (%zu bytes)\n", bytes);
            std::exit(1);
        }
    }
    ~FftwBuffer() { fftw_free(p); }
    FftwBuffer(const FftwBuffer&) = delete;
    FftwBuffer& operator=(const FftwBuffer&) = delete;
    void* p;
};

struct Plan {
    explicit Plan(fftw_plan plan) : p(plan)
    {
        if (!p) {
            std::fprintf(stderr, "fftw_pair: FFTW made no plan\n");
            std::exit(1);
        }
    }
    ~Plan() { fftw_destroy_plan(p); }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    fftw_plan p;
};

// Pixel-like values 0..255, refilled before every pair: planning with
// FFTW_MEASURE and the unnormalised pair both overwrite the input.
void Fill(double* real, int width, int height, std::size_t rowPitch)
{
    std::uint32_t s = 12345u;
    for (int y = 0; y < height; ++y) {
        double* row = real + rowPitch * (std::size_t)y;
        for (int x = 0; x < width; ++x) {
            s = s * 1664525u + 1013904223u;
            row[x] = (double)(s >> 24);
        }
    }
}

int ParsePositive(const char* s, const char* what)
{
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (!end || *end || v < 1 || v > (1L << 20)) {
        std::fprintf(stderr, "fftw_pair: %s must be a positive integer, got '%s'\n", what, s);
        std::exit(2);
    }
    return (int)v;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr, "usage: fftw_pair WIDTH HEIGHT THREADS [in|out [WISDOM]]\n");
        return 2;
    }
    const int width = ParsePositive(argv[1], "WIDTH");
    const int height = ParsePositive(argv[2], "HEIGHT");
    const int threads = ParsePositive(argv[3], "THREADS");
    const std::string mode = argc >= 5 ? argv[4] : "in";
    if (mode != "in" && mode != "out") {
        std::fprintf(stderr, "fftw_pair: mode must be 'in' or 'out'\n");
        return 2;
    }
    const bool inPlace = mode == "in";
    const char* wisdom = argc == 6 ? argv[5] : nullptr;

    if (!fftw_init_threads()) {
        std::fprintf(stderr, "fftw_pair: fftw_init_threads failed\n");
        return 1;
    }
    fftw_plan_with_nthreads(threads);

    const std::size_t halfWidth = (std::size_t)width / 2 + 1;
    const std::size_t complexCount = halfWidth * (std::size_t)height;
    const std::size_t realPitch = inPlace ? 2 * halfWidth : (std::size_t)width;
    FftwBuffer spectrumBuf(complexCount * sizeof(fftw_complex));
    FftwBuffer realBuf(inPlace ? 1 : (std::size_t)width * height * sizeof(double));
    auto* spectrum = static_cast<fftw_complex*>(spectrumBuf.p);
    double* real = inPlace ? reinterpret_cast<double*>(spectrum) : static_cast<double*>(realBuf.p);

    const double t0 = Now();
    if (wisdom)
        fftw_import_wisdom_from_filename(wisdom); // absent the first time
    Plan forward(fftw_plan_dft_r2c_2d(height, width, real, spectrum, FFTW_MEASURE));
    Plan inverse(fftw_plan_dft_c2r_2d(height, width, spectrum, real, FFTW_MEASURE));
    const double planning = Now() - t0;
    if (wisdom && !fftw_export_wisdom_to_filename(wisdom))
        std::fprintf(stderr, "fftw_pair: could not write %s\n", wisdom);

    std::vector<double> pairs;
    for (int rep = 0; rep < 3; ++rep) {
        Fill(real, width, height, realPitch);
        const double s = Now();
        fftw_execute(forward.p);
        fftw_execute(inverse.p);
        pairs.push_back(Now() - s);
    }
    std::sort(pairs.begin(), pairs.end());

    std::printf("size: %d x %d, threads: %d, %s place\n", width, height, threads, inPlace ? "in" : "out of");
    std::printf("planning: %.1f s\n", planning);
    std::printf("pair: %.4f s\n", pairs[1]);
    return 0;
}
