// Draws the manual's picture of the Spectrum view: the spectrum of a picture
// with a Circle band tinted on it, exactly as the window shows it.
//
// usage: make_spectrum INPUT OUTPUT LOWER UPPER

#include "band/HarmonicLimits.h"
#include "imaging/IntensityImages.h"
#include "view/Spectrum.h"

#include <QImage>
#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_spectrum INPUT OUTPUT LOWER UPPER\n");
        return 2;
    }
    const QImage source = QImage(QString::fromLocal8Bit(argv[1])).convertToFormat(QImage::Format_RGB32);
    const double lower = std::atof(argv[3]), upper = std::atof(argv[4]);
    const auto images = Qel::Application::MakeIntensityImages(source);
    if (!images) {
        std::fprintf(stderr, "make_spectrum: cannot read %s\n", argv[1]);
        return 1;
    }
    const auto view = Qel::View::MakeSpectrum(*images, false, 1024, nullptr);
    if (!view)
        return 1;
    const Qel::Application::BandSettings band{0.0, false, true, source.width(), source.height()};
    Qel::Common::Range x, y;
    Qel::Application::GetLimits(source.width(), source.height(), lower, upper, x, y);
    const QImage picture =
        Qel::View::SpectrumPicture(*view, Qel::View::BandCoverage(view->transform, view->bin, x, y, band));
    if (!picture.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "make_spectrum: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
