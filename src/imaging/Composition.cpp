/*
 * Brings processed channel images from their grid size back to the size of the picture by looking
 * up one grid sample per pixel and channel, without blending neighbours. The 8-bit path has two
 * steps: ComposeProcessedImage builds a ComposedImage in memory of its own, and
 * ApplyProcessedImage later consumes it and writes its bytes into a QImage. The deep path starts a
 * result with BeginDeepResult or BeginDeepResultTaking and then fills it one colour plane per call
 * of ComposeDeepChannel. Pixel rows are shared out through ParallelRows, and each task writes its
 * own row alone.
 */
#include "Composition.h"

#include "IntensityImages.h"
#include "imaging_signal/Variety.h"

#include "common/IntToIntMap.h"
#include "common/Parallel.h"
#include "common/QelException.h"
#include "common/Range.h"
#include "common/Cells.h"

#include <QColorSpace>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace Qel::Application {

using Qel::Common::IntToIntMap;
using Qel::Common::QelException;
using Qel::Common::Range;

namespace {

// The composing loops index raw data without bounds checks, so an image passes only when its data
// holds exactly width * height bytes. The sides are tested first, before Cells multiplies them.
bool HoldsItsData(const SimpleImage8& image)
{
    const auto size = image.PixelSize();
    return size.Width > 0 && size.Height > 0 && image.Data().size() == Cells(size.Width, size.Height);
}

constexpr char kNoMemory[] = "Not enough memory for the processed image.";

// An image of the size, format and metadata of `image` (what copy() keeps)
// whose pixel bytes are left to the caller; null when memory runs out.
QImage UnfilledCopy(const QImage& image)
{
    // QImage shows a failed allocation by being null instead of throwing, hence the test before
    // anything is set on it.
    QImage out(image.size(), image.format());
    if (out.isNull())
        return out;
    out.setColorTable(image.colorTable());
    out.setDevicePixelRatio(image.devicePixelRatio());
    Qel::Image::Variety::CopyMetadata(image, out);
    return out;
}

} // namespace

Failure ComposeProcessedImage(int width, int height, const SimpleImage8* mono, const SimpleImage8* r,
                              const SimpleImage8* g, const SimpleImage8* b, std::optional<ComposedImage>& out)
{
    // Argument failures: nothing stored, nothing reported.
    if (width <= 0 || height <= 0)
        return std::nullopt;
    // A mono image takes precedence: r, g and b are then not looked at, even when they are given.
    const bool isMono = mono != nullptr;
    if (isMono) {
        if (!HoldsItsData(*mono))
            return std::nullopt;
    } else {
        if (r == nullptr || g == nullptr || b == nullptr)
            return std::nullopt;
        // The size of r is the reference. Equal sizes are what lets a single offset index all
        // three channels in the loop below.
        if (!HoldsItsData(*r) || !(g->PixelSize() == r->PixelSize()) || !(b->PixelSize() == r->PixelSize())
            || !HoldsItsData(*g) || !HoldsItsData(*b))
            return std::nullopt;
    }

    try {
        const auto processedSize = isMono ? mono->PixelSize() : r->PixelSize();
        const int wp = processedSize.Width;
        const int hp = processedSize.Height;
        const int channelCount = isMono ? 1 : 3;

        // Built in a local and moved into `out` as the last step, so a failure part way leaves
        // `out` as it was.
        ComposedImage result;
        result.width = width;
        result.height = height;
        result.channelCount = channelCount;
        result.pixels.resize(Cells(width, height, channelCount)); // written below

        // Pairs the grid columns (first range) with the output columns (second range). ThickFToX
        // takes an output column and gives the grid column to read: for a grid 512 wide and a
        // picture 500 wide, 0 to 499 go in and indexes within 0 to 511 are wanted.
        const IntToIntMap columnMap(Range(0, wp - 1), Range(0, width - 1));
        const IntToIntMap rowMap(Range(0, hp - 1), Range(0, height - 1));
        // The column lookups, once for all rows.
        std::vector<std::size_t> column(static_cast<std::size_t>(width));
        for (int x = 0; x < width; ++x)
            column[static_cast<std::size_t>(x)] = static_cast<std::size_t>(columnMap.ThickFToX(x));

        std::uint8_t* const pixels = result.pixels.data();
        // Rows are packed without padding, unlike those of a QImage: 5 colour pixels take 15 bytes
        // here.
        const std::size_t rowBytes = Cells(width, channelCount);
        if (isMono) {
            const std::uint8_t* m = mono->Data().data();
            Qel::Common::ParallelRows(height, [&](int y) {
                // Several output rows may read the same grid row when the picture is taller than
                // the grid; the grid is only read, so the tasks do not disturb each other.
                const std::uint8_t* row = m + Cells(rowMap.ThickFToX(y), wp);
                std::uint8_t* o = pixels + Cells(y, rowBytes);
                for (int x = 0; x < width; ++x)
                    o[x] = row[column[static_cast<std::size_t>(x)]];
            });
        } else {
            const std::uint8_t* bd = b->Data().data();
            const std::uint8_t* gd = g->Data().data();
            const std::uint8_t* rd = r->Data().data();
            Qel::Common::ParallelRows(height, [&](int y) {
                // Start of the grid row in each of the three channels. With wp = 8 and mapped row
                // 2 it is 16, and a column entry of 3 then gives j = 19.
                const std::size_t g0 = Cells(rowMap.ThickFToX(y), wp);
                std::uint8_t* o = pixels + Cells(y, rowBytes);
                for (int x = 0; x < width; ++x) {
                    const std::size_t j = g0 + column[static_cast<std::size_t>(x)];
                    // This byte order is the one ApplyProcessedImage copies unchanged into the
                    // pixels, so the two must stay in step.
                    o[0] = bd[j];
                    o[1] = gd[j];
                    o[2] = rd[j];
                    o += 3;
                }
            });
        }
        out = std::move(result);
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (const std::length_error&) {
        return kNoMemory; // more bytes than a vector can hold
    } catch (const QelException& e) {
        return e.Message(); // IntToIntMap's refusal
    }
}

Failure ApplyProcessedImage(std::optional<ComposedImage>& pending, QImage& processed)
{
    if (!pending)
        return std::nullopt;
    // Taken out before any check, so that every return below leaves `pending` empty and a result
    // cannot be applied twice.
    const ComposedImage result = std::move(*pending);
    pending.reset();

    try {
        // Composing and applying are separate calls, so the result is matched against `processed`
        // as it is now. With other sides the row writes below could run past its lines.
        if (processed.isNull() || processed.width() != result.width || processed.height() != result.height)
            return std::nullopt;
        const int step = PixelStep(processed.format());
        if (step == 0)
            return std::nullopt;
        // The 3-byte and the 4-byte formats both take three colour bytes; only the distance
        // between pixels differs.
        const int channelCount = step == 1 ? 1 : 3;
        if (result.channelCount != channelCount
            || result.pixels.size() != Cells(result.width, result.height, channelCount))
            return std::nullopt;

        // bits() would copy an image that shares its data (with the shown
        // picture) on this thread: the rows are copied below, on the pool's.
        QImage shared;
        // While the data is shared, `shared` keeps the old pixels readable and `processed` gets a
        // new buffer. A sole owner is written in place and `shared` stays null, which later means
        // there is nothing to copy.
        if (!processed.isDetached()) {
            shared = processed;
            processed = UnfilledCopy(shared);
        }
        // Fetched once, before the rows are shared out, because bits() may detach; the tasks use
        // the plain pointer. It is null when UnfilledCopy could not get its memory.
        uchar* const scan0 = processed.bits();
        if (scan0 == nullptr)
            return "Not enough memory to show the processed image.";
        // QImage pads its lines to 4 bytes: 5 pixels of BGR888 take 16 bytes here but 15 in
        // `pixels`, so the two sides need separate row offsets.
        const std::size_t stride = static_cast<std::size_t>(processed.bytesPerLine());
        const uchar* const from = shared.isNull() ? nullptr : shared.constBits();
        const std::uint8_t* const pixels = result.pixels.data();
        const int w = result.width;
        Qel::Common::ParallelRows(result.height, [&](int y) {
            uchar* row = scan0 + Cells(y, stride);
            // The whole old line comes first, since the colour loop then overwrites three bytes
            // per pixel and leaves the fourth byte of a 32-bit pixel as copied.
            if (from)
                std::memcpy(row, from + Cells(y, stride), stride);
            const std::uint8_t* in = pixels + Cells(y, w, channelCount);
            if (channelCount == 1) {
                std::copy_n(in, w, row);
            } else {
                for (int x = 0; x < w; ++x) {
                    // The target advances by `step` and the source by 3: pixel 2 of a 32-bit line
                    // goes from packed byte 6 to line byte 8.
                    uchar* p = row + Cells(x, step);
                    p[0] = in[0];
                    p[1] = in[1];
                    p[2] = in[2];
                    in += 3;
                }
            }
        });
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return kNoMemory; // the pool's task queue
    }
}

namespace {

// Shared by the two public starters. `taken` is either null, and the alpha plane is copied, or the
// same object as `source`, and it is moved out.
Failure BeginDeep(const Qel::Image::DeepImage& source, Qel::Image::DeepImage* taken,
                  std::optional<Qel::Image::DeepImage>& out)
{
    try {
        Qel::Image::DeepImage result;
        result.depth = source.depth;
        result.size = source.size;
        result.hasAlpha = source.hasAlpha;
        result.displayLow = source.displayLow;
        result.displayHigh = source.displayHigh;
        result.fits = source.fits;
        result.iccProfile = source.iccProfile;
        result.dotsPerMeterX = source.dotsPerMeterX;
        result.dotsPerMeterY = source.dotsPerMeterY;
        // One slot per source plane, so the indexes agree and the plane count passes the check in
        // ComposeDeepChannel; the colour slots hold no samples yet.
        result.planes.resize(source.planes.size());
        // Alpha is the last plane. It is moved after the metadata copies and the resize, so
        // running out of memory in those leaves the source's alpha in place.
        if (source.hasAlpha && !source.planes.empty()) {
            if (taken)
                result.planes.back() = std::move(taken->planes.back());
            else
                result.planes.back() = source.planes.back();
        }
        out = std::move(result);
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (const std::length_error&) {
        return kNoMemory;
    }
}

} // namespace

Failure BeginDeepResult(const Qel::Image::DeepImage& source, std::optional<Qel::Image::DeepImage>& out)
{
    return BeginDeep(source, nullptr, out);
}

Failure BeginDeepResultTaking(Qel::Image::DeepImage& source, std::optional<Qel::Image::DeepImage>& out)
{
    // The same object goes in twice: read through the const reference, emptied of its alpha
    // through the pointer.
    return BeginDeep(source, &source, out);
}

Failure ComposeDeepChannel(const Qel::Image::SimpleImage<float>& processed, int channel,
                           const Qel::Image::DeepImage& source, Qel::Image::DeepImage& result,
                           Qel::Image::DeepImage* taken)
{
    const Qel::Image::Size size = source.size;
    const Qel::Image::Size grid = processed.PixelSize();
    // Everything the unchecked row pointers below rely on is tested here, and a mismatch gives a
    // message, not the silent nullopt of ComposeProcessedImage. `taken` must be the source itself,
    // because the moved plane also supplies the original samples.
    if (channel < 0 || channel >= source.ColourPlanes() || size.Width <= 0 || size.Height <= 0 || grid.Width <= 0
        || grid.Height <= 0 || processed.Data().size() != Cells(grid.Width, grid.Height) || result.size != size
        || result.planes.size() != source.planes.size()
        || source.planes[static_cast<std::size_t>(channel)].Data().size() != Cells(size.Width, size.Height)
        || (taken && taken != &source))
        return "The processed image does not match its source.";
    try {
        const IntToIntMap columnMap(Range(0, grid.Width - 1), Range(0, size.Width - 1));
        const IntToIntMap rowMap(Range(0, grid.Height - 1), Range(0, size.Height - 1));
        std::vector<int> column(static_cast<std::size_t>(size.Width));
        for (int x = 0; x < size.Width; ++x)
            column[static_cast<std::size_t>(x)] = columnMap.ThickFToX(x);

        const Qel::Image::SimpleImage<float>& original = source.planes[static_cast<std::size_t>(channel)];
        // A taken plane is written in its place: each sample is read just
        // before it is written.
        Qel::Image::SimpleImage<float> plane = taken ? std::move(taken->planes[static_cast<std::size_t>(channel)])
                                                     : Qel::Image::SimpleImage<float>(size, Qel::Image::uninitialised);
        // Once the plane has been moved, `original` no longer stands for its samples, so they are
        // read through `own`, which is then the very plane being written.
        const Qel::Image::SimpleImage<float>& own = taken ? plane : original;
        Qel::Common::ParallelRows(size.Height, [&](int y) {
            const float* from = &processed.At(0, rowMap.ThickFToX(y));
            const float* in = &own.At(0, y);
            float* o = &plane.At(0, y);
            // Original samples {5, NaN, 7} with looked-up values {1, 2, 3} give {1, NaN, 3}.
            // Infinities are kept in the same way.
            for (int x = 0; x < size.Width; ++x)
                o[x] = std::isfinite(in[x]) ? from[column[static_cast<std::size_t>(x)]] : in[x];
        });
        result.planes[static_cast<std::size_t>(channel)] = std::move(plane);
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (const std::length_error&) {
        return kNoMemory;
    } catch (const QelException& e) {
        return e.Message();
    }
}

} // namespace Qel::Application
