#pragma once

// Checks the loader makes before and around Qt's image readers, each for a
// fault of those readers with hostile or damaged files.

#include "common/Failure.h"

#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct tiff; // libtiff's TIFF

namespace Qel::Image::Variety::Guards {

// "jpeg", "png", "gif", "tiff", "bmp" or "fits" by the first bytes of a file
// (at least 9 of them for FITS); empty for any other content.
QByteArray RecognisedFormat(const QByteArray& head);

// More scans than this make a progressive JPEG hostile: each scan passes over
// the whole image again (libjpeg-turbo's own tools stop at the same number).
inline constexpr int kMaxJpegScans = 500;

struct Refusal {
    enum class Kind { damaged, unsupported };
    Kind kind;
    QString reason; // one sentence without the final full stop
};

// What a walk over the file's structure learnt: a refusal, and the memory
// the reader needs beyond the decoded image (libjpeg's coefficient buffers
// of a progressive JPEG).
struct Structure {
    std::optional<Refusal> refusal;
    // A refusal to tell only once the declared size passed its check.
    std::optional<Refusal> lateRefusal;
    std::uint64_t decoderBytes = 0;
    // A PNG's bits a sample, whether it is grey, and the resolution its pHYs
    // chunk states in dots per metre (0: none, or none that an int holds).
    int sampleBits = 0;
    bool grey = false;
    int dotsPerMeterX = 0, dotsPerMeterY = 0;
};

// Walks the structure of a file of the recognised `format` without decoding
// it: PNG chunks, JPEG markers and scans, GIF blocks, the strips or tiles of
// a TIFF's first image. Reads `device` from its start and seeks back there.
// Cheap: one pass over the file at most (for TIFF, over its strip tables).
Structure WalkStructure(const QByteArray& format, QIODevice& device);

struct TiffCloser {
    void operator()(tiff* file) const;
};
using TiffFile = std::unique_ptr<tiff, TiffCloser>;

// libtiff reading `device`, which must outlive the result, with its first
// directory read; null when libtiff refuses the file. No single allocation
// of libtiff's exceeds what the file's size can justify. Its diagnostics go
// where RouteTiffMessages sends them: open it within a ReaderMessages.
TiffFile OpenTiff(QIODevice& device);

// Qt's BMP reader leaves the rows that a short file lacks, and the pixels
// that an RLE image skips, as they were in memory (pinned by the BadFiles
// cases BmpDeclaring20000x20000, BmpRleEndingEarly and BmpRleCut). What it
// will decode a BMP into, its header read as the reader reads it, so that
// the loader can hand it a cleared image; with a refusal when the pixel rows
// end before the header says.
struct BmpTarget {
    qint64 width = 0;
    qint64 rows = 0;
    QImage::Format format = QImage::Format_Invalid;
    std::optional<Refusal> refusal;
};

// The target of the BMP in `device` (peeked, not read); empty for anything
// else, also for headers the reader refuses itself.
std::optional<BmpTarget> BmpDecodeTarget(QIODevice& device);

// Why Qt cannot read a TIFF whose first directory it refused, when its tags
// tell (floating-point or signed samples, sample sizes other than 1, 2, 4, 8
// and 16 bits, as valid files have them); empty when they do not.
Qel::Common::BasicFailure<QString> UnsupportedTiffReason(QIODevice& device);

// libtiff prints its diagnostics itself, where Qt's TIFF reader leaves them
// (Qt 6.4): from the first call on, they reach ReaderMessages like the other
// readers' messages, or libtiff's earlier handlers outside a capture.
void RouteTiffMessages();

// While alive, the messages Qt's image readers log on this thread (libpng,
// libjpeg and libtiff diagnostics arrive that way) are kept here and not
// printed; messages of other threads, and those of this thread outside a
// capture, go to the handler that was installed before.
class ReaderMessages {
public:
    ReaderMessages();
    ~ReaderMessages();
    ReaderMessages(const ReaderMessages&) = delete;
    ReaderMessages& operator=(const ReaderMessages&) = delete;

    struct Message {
        QtMsgType type;
        QByteArray category;
        QString text;
    };
    void Add(Message message) { messages_.push_back(std::move(message)); }

    // Nothing was said.
    bool Quiet() const { return messages_.empty(); }
    // A reader ran out of memory (or its allocation limit refused it).
    bool MemoryShort() const;
    // A reader met data that ends early or is corrupt, whatever it returned;
    // the first such message.
    Qel::Common::BasicFailure<QString> Damage() const;

private:
    std::vector<Message> messages_;
    ReaderMessages* outer_;
};

} // namespace Qel::Image::Variety::Guards
