// Renders one manual source (Markdown) into an A4 PDF with a running header,
// page numbers and the pictures it names, looked up in an image folder.
//
// usage: make_manual [--font-file FILE] [--font FAMILY [--require-font]] [--code-font FAMILY]
//                    [--header TEXT] INPUT.md IMAGE_DIR OUTPUT.pdf
// Run it under QT_QPA_PLATFORM=offscreen; it needs no display.

#include <QAbstractTextDocumentLayout>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextTable>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace {

// The document is laid out in units of 1/96 inch and scaled onto the PDF, so
// that a picture's pixels and the fonts' points keep their usual proportions.
constexpr double kLayoutDpi = 96.0;

constexpr double Mm(double mm) { return mm * kLayoutDpi / 25.4; }

constexpr double kPageWidth = Mm(210), kPageHeight = Mm(297);
constexpr double kMarginSide = Mm(22), kMarginTop = Mm(24), kMarginBottom = Mm(22);
constexpr double kBodyWidth = kPageWidth - 2 * kMarginSide;
constexpr double kBodyHeight = kPageHeight - kMarginTop - kMarginBottom;
constexpr double kCellPadding = 4;

const QColor kHeadingColour(26, 58, 110);
const QColor kRuleColour(160, 170, 185);
const QColor kTableHeaderColour(228, 235, 245);
const QColor kCodeColour(240, 242, 245);
const QColor kCaptionColour(60, 66, 76);

double PointsToLayout(double points) { return points * kLayoutDpi / 72.0; }

class ManualDocument : public QTextDocument {
public:
    explicit ManualDocument(const QDir& images) : images_(images) { }

    QStringList missing;

protected:
    QVariant loadResource(int type, const QUrl& name) override
    {
        if (type != QTextDocument::ImageResource)
            return QTextDocument::loadResource(type, name);
        // Each layout asks again; reading the file every time would take minutes.
        const QString path = images_.filePath(name.path());
        if (const auto cached = cache_.constFind(path); cached != cache_.cend())
            return *cached;
        QImage image(path);
        if (image.isNull()) {
            if (!missing.contains(path))
                missing << path;
            return {};
        }
        cache_.insert(path, image);
        return image;
    }

private:
    QDir images_;
    QHash<QString, QImage> cache_;
};

bool IsCodeBlock(const QTextBlockFormat& format)
{
    return format.nonBreakableLines() || format.hasProperty(QTextFormat::BlockCodeFence)
           || format.hasProperty(QTextFormat::BlockCodeLanguage);
}

bool HasImage(const QTextBlock& block)
{
    for (auto it = block.begin(); !it.atEnd(); ++it)
        if (it.fragment().charFormat().isImageFormat())
            return true;
    return false;
}

bool HasImage(QTextTable* table)
{
    for (int r = 0; r < table->rows(); ++r)
        for (int c = 0; c < table->columns(); ++c) {
            const QTextTableCell cell = table->cellAt(r, c);
            for (QTextBlock b = cell.firstCursorPosition().block();
                 b.isValid() && b.position() <= cell.lastCursorPosition().position(); b = b.next())
                if (HasImage(b))
                    return true;
        }
    return false;
}

void MergeCharFormatOfBlock(const QTextBlock& block, const QTextCharFormat& format)
{
    QTextCursor cursor(block);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.mergeCharFormat(format);
    cursor.mergeBlockCharFormat(format);
}

// Gives each fragment of the block the format that `change` returns for it,
// if any. The edits are collected first, since applying one splits fragments.
template <typename Change> void RewriteFragments(const QTextBlock& block, Change change)
{
    struct Edit {
        int position, length;
        QTextCharFormat format;
    };
    QList<Edit> edits;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (const std::optional<QTextCharFormat> format = change(fragment))
            edits.push_back({fragment.position(), fragment.length(), *format});
    }
    QTextCursor cursor(block);
    for (const Edit& edit : edits) {
        cursor.setPosition(edit.position);
        cursor.setPosition(edit.position + edit.length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(edit.format);
    }
}

void StyleHeading(const QTextBlock& block, int level)
{
    static constexpr double kSize[] = {0, 20, 15, 12, 11, 10, 10};
    static constexpr double kTopMargin[] = {0, 0, 22, 14, 10, 8, 8};
    level = std::clamp(level, 1, 6);

    QTextBlockFormat blockFormat = block.blockFormat();
    blockFormat.setTopMargin(kTopMargin[level]);
    blockFormat.setBottomMargin(level == 1 ? 14 : 6);
    QTextCursor(block).setBlockFormat(blockFormat);

    // The importer marks heading sizes as relative adjustments; fixed sizes
    // replace them so that every heading level looks the same in both languages.
    RewriteFragments(block, [&](const QTextFragment& fragment) -> std::optional<QTextCharFormat> {
        QTextCharFormat format = fragment.charFormat();
        if (format.isImageFormat()) {
            format.setVerticalAlignment(QTextCharFormat::AlignMiddle);
        } else {
            format.clearProperty(QTextFormat::FontSizeAdjustment);
            format.setFontPointSize(kSize[level]);
            format.setFontWeight(QFont::Bold);
            format.setForeground(kHeadingColour);
        }
        return format;
    });
}

// After a code block the importer opens a table's first cell with an empty
// paragraph, which would push that cell's text down.
void DropEmptyLeadingBlocks(QTextTable* table)
{
    for (int r = 0; r < table->rows(); ++r)
        for (int c = 0; c < table->columns(); ++c) {
            const QTextTableCell cell = table->cellAt(r, c);
            QTextCursor cursor = cell.firstCursorPosition();
            if (cursor.block().length() == 1
                && cursor.block().next().position() <= cell.lastCursorPosition().position())
                cursor.deleteChar();
        }
}

void StyleTable(QTextTable* table)
{
    DropEmptyLeadingBlocks(table);
    QTextTableFormat format = table->format();
    format.setCellPadding(kCellPadding);
    format.setCellSpacing(0);
    format.setWidth(QTextLength(QTextLength::PercentageLength, 100));
    format.setTopMargin(6);
    format.setBottomMargin(10);
    const bool pictures = HasImage(table);
    if (pictures) {
        // A row of pictures over a row of captions, in equal columns.
        format.setBorder(0);
        format.setBorderStyle(QTextFrameFormat::BorderStyle_None);
        QList<QTextLength> widths;
        for (int c = 0; c < table->columns(); ++c)
            widths << QTextLength(QTextLength::PercentageLength, 100.0 / table->columns());
        format.setColumnWidthConstraints(widths);
        format.setHeaderRowCount(0);
    } else {
        // Rules between the rows only; the cells draw them. The header row is
        // not repeated on a following page: Qt draws a repeated header over
        // the text after a table that ends right at a page end.
        format.setBorder(0);
        format.setBorderCollapse(true);
        format.setHeaderRowCount(0);
    }
    table->setFormat(format);

    for (int r = 0; r < table->rows(); ++r)
        for (int c = 0; c < table->columns(); ++c) {
            const QTextTableCell cell = table->cellAt(r, c);
            QTextTableCellFormat cellFormat = cell.format().toTableCellFormat();
            QTextCharFormat text;
            if (pictures) {
                if (r > 0) {
                    text.setFontPointSize(9);
                    text.setForeground(kCaptionColour);
                }
            } else {
                cellFormat.setTopBorder(0);
                cellFormat.setLeftBorder(0);
                cellFormat.setRightBorder(0);
                cellFormat.setBottomBorder(r == 0 ? 1.2 : 0.75);
                cellFormat.setBottomBorderStyle(QTextFrameFormat::BorderStyle_Solid);
                cellFormat.setBottomBorderBrush(r == 0 ? kHeadingColour : kRuleColour);
                if (r == 0) {
                    cellFormat.setBackground(kTableHeaderColour);
                    text.setFontWeight(QFont::Bold);
                }
            }
            table->cellAt(r, c).setFormat(cellFormat);
            for (QTextBlock b = cell.firstCursorPosition().block();
                 b.isValid() && b.position() <= cell.lastCursorPosition().position(); b = b.next()) {
                if (pictures) {
                    QTextBlockFormat centred = b.blockFormat();
                    centred.setAlignment(Qt::AlignHCenter);
                    QTextCursor(b).setBlockFormat(centred);
                }
                if (text.propertyCount() > 0)
                    MergeCharFormatOfBlock(b, text);
            }
        }
}

void StyleTables(QTextFrame* frame)
{
    for (QTextFrame* child : frame->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(child))
            StyleTable(table);
        StyleTables(child);
    }
}

// Pictures are shown at the size that their resolution gives (a picture
// marked 96 dpi at one pixel per layout unit), reduced to the width of their
// column where that is narrower.
void FitImages(ManualDocument& doc)
{
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        const QTextTable* table = QTextCursor(block).currentTable();
        const double room = table ? kBodyWidth / table->columns() - 2 * kCellPadding - 2 : kBodyWidth;
        bool onlyImages = true;
        RewriteFragments(block, [&](const QTextFragment& fragment) -> std::optional<QTextCharFormat> {
            if (!fragment.charFormat().isImageFormat()) {
                if (!fragment.text().trimmed().isEmpty())
                    onlyImages = false;
                return std::nullopt;
            }
            QTextImageFormat format = fragment.charFormat().toImageFormat();
            const QImage image = doc.resource(QTextDocument::ImageResource, QUrl(format.name())).value<QImage>();
            if (image.isNull())
                return std::nullopt;
            const double dpi = image.dotsPerMeterX() * 0.0254;
            const double natural = dpi > 1 ? image.width() * kLayoutDpi / dpi : image.width();
            const double width = std::min(natural, room);
            format.setWidth(width);
            format.setHeight(width * image.height() / image.width());
            return format;
        });
        if (onlyImages && HasImage(block) && !table) {
            QTextBlockFormat centred = block.blockFormat();
            centred.setAlignment(Qt::AlignHCenter);
            QTextCursor(block).setBlockFormat(centred);
        }
    }
}

// The importer asks for a fixed-pitch font for code, which a document font
// set by family overrides; the code font is named here instead.
void SetCodeFont(const QTextBlock& block, const QString& family, bool wholeBlock)
{
    RewriteFragments(block, [&](const QTextFragment& fragment) -> std::optional<QTextCharFormat> {
        QTextCharFormat format = fragment.charFormat();
        if (format.isImageFormat() || !(wholeBlock || format.fontFixedPitch()))
            return std::nullopt;
        format.setFontFamilies({family});
        format.setFontFixedPitch(true);
        if (wholeBlock)
            format.setFontPointSize(9);
        return format;
    });
}

void StyleDocument(ManualDocument& doc, const QString& codeFamily)
{
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat format = block.blockFormat();
        SetCodeFont(block, codeFamily, IsCodeBlock(format));
        if (format.headingLevel() > 0) {
            StyleHeading(block, format.headingLevel());
        } else if (IsCodeBlock(format)) {
            QTextBlockFormat code = format;
            code.setBackground(kCodeColour);
            code.setLeftMargin(8);
            code.setRightMargin(8);
            QTextCursor(block).setBlockFormat(code);
        } else if (!HasImage(block)) {
            QTextBlockFormat text = format;
            text.setLineHeight(125, QTextBlockFormat::ProportionalHeight);
            QTextCursor(block).setBlockFormat(text);
        }
    }
    StyleTables(doc.rootFrame());
    FitImages(doc);
}

int PageOf(double y) { return static_cast<int>(std::floor(y / kBodyHeight)); }

double FirstLineTop(QAbstractTextDocumentLayout* layout, const QTextBlock& block)
{
    const QRectF rect = layout->blockBoundingRect(block);
    const QTextLayout* text = block.layout();
    return text && text->lineCount() > 0 ? rect.top() + text->lineAt(0).y() : rect.top();
}

// A picture table that would run over a page end starts the next page, and
// so does a table whose header row would stand alone at the foot of a page.
bool KeepTablesTogether(QTextFrame* frame, QAbstractTextDocumentLayout* layout)
{
    bool moved = false;
    for (QTextFrame* child : frame->childFrames()) {
        auto* table = qobject_cast<QTextTable*>(child);
        if (!table)
            continue;
        QTextTableFormat format = table->format();
        if (format.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore)
            continue;
        const QRectF rect = layout->frameBoundingRect(table);
        if (rect.height() >= kBodyHeight)
            continue;
        if (HasImage(table)) {
            if (PageOf(rect.top()) == PageOf(rect.bottom() - 1))
                continue;
        } else {
            if (table->rows() < 2)
                continue;
            const double header = FirstLineTop(layout, table->cellAt(0, 0).firstCursorPosition().block());
            const double body = FirstLineTop(layout, table->cellAt(1, 0).firstCursorPosition().block());
            if (PageOf(header) == PageOf(body))
                continue;
        }
        format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
        table->setFormat(format);
        moved = true;
    }
    return moved;
}

// A heading that would end a page without the text that follows it starts
// the next page instead; a run of headings moves together.
bool KeepHeadingsWithText(QTextDocument& doc)
{
    QAbstractTextDocumentLayout* layout = doc.documentLayout();
    bool moved = false;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        if (block.blockFormat().headingLevel() == 0)
            continue;
        QTextBlock next = block.next();
        while (next.isValid() && next.blockFormat().headingLevel() > 0)
            next = next.next();
        if (!next.isValid())
            continue;
        if (PageOf(FirstLineTop(layout, block)) == PageOf(FirstLineTop(layout, next)))
            continue;
        QTextBlock first = block;
        while (first.previous().isValid() && first.previous().blockFormat().headingLevel() > 0)
            first = first.previous();
        QTextBlockFormat format = first.blockFormat();
        if (format.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore)
            continue;
        format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
        QTextCursor(first).setBlockFormat(format);
        moved = true;
        block = next.previous();
    }
    return moved;
}

void Paginate(QTextDocument& doc)
{
    // Each move only pushes later content down, so a few rounds settle it.
    for (int round = 0; round < 20; ++round) {
        const bool tables = KeepTablesTogether(doc.rootFrame(), doc.documentLayout());
        const bool headings = KeepHeadingsWithText(doc);
        if (!tables && !headings)
            return;
    }
}

QString FirstHeading(const QTextDocument& doc)
{
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
        if (block.blockFormat().headingLevel() == 1)
            return block.text().remove(QChar::ObjectReplacementCharacter).trimmed();
    return {};
}

void DrawMargins(QPainter& painter, const QFont& base, const QString& header, int page, int pages)
{
    painter.save();
    QFont small = base;
    small.setPixelSize(qRound(PointsToLayout(8)));
    painter.setFont(small);
    painter.setPen(QColor(90, 100, 115));

    const double ruleY = kMarginTop - Mm(7);
    painter.drawText(QRectF(kMarginSide, ruleY - Mm(6), kBodyWidth, Mm(5)), Qt::AlignLeft | Qt::AlignBottom, header);
    painter.setPen(QPen(kRuleColour, 0.75));
    painter.drawLine(QPointF(kMarginSide, ruleY), QPointF(kPageWidth - kMarginSide, ruleY));

    painter.setPen(QColor(90, 100, 115));
    painter.drawText(QRectF(kMarginSide, kPageHeight - kMarginBottom + Mm(8), kBodyWidth, Mm(6)),
                     Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("%1 / %2").arg(page).arg(pages));
    painter.restore();
}

bool Render(QTextDocument& doc, const QFont& base, const QString& header, const QString& output)
{
    QPdfWriter writer(output);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setResolution(1200);
    writer.setTitle(header);
    writer.setCreator(QStringLiteral("Spectrel"));

    QPainter painter;
    if (!painter.begin(&writer))
        return false;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // JPEG would smear the fine stripes that the examples are about.
    painter.setRenderHint(QPainter::LosslessImageRendering);
    const double scale = writer.resolution() / kLayoutDpi;
    const int pages = doc.pageCount();
    for (int page = 0; page < pages; ++page) {
        if (page > 0 && !writer.newPage())
            return false;
        painter.save();
        painter.scale(scale, scale);
        DrawMargins(painter, base, header, page + 1, pages);
        const QRectF body(0, page * kBodyHeight, kBodyWidth, kBodyHeight);
        painter.translate(kMarginSide, kMarginTop - body.top());
        // A little room at the sides for glyphs that reach past their advance.
        const QRectF clip = body.adjusted(-Mm(2), 0, Mm(2), 0);
        painter.setClipRect(clip);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = clip;
        context.palette.setColor(QPalette::Text, Qt::black);
        doc.documentLayout()->draw(&painter, context);
        painter.restore();
    }
    return painter.end();
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Renders a manual written in Markdown into an A4 PDF."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("font-file"), QStringLiteral("Font file to add to the installed fonts."),
         QStringLiteral("FILE")},
        {QStringLiteral("font"), QStringLiteral("Font family of the text."), QStringLiteral("FAMILY"),
         QStringLiteral("DejaVu Sans")},
        {QStringLiteral("require-font"),
         QStringLiteral("Fail when the font family is not installed, instead of using a substitute.")},
        {QStringLiteral("code-font"), QStringLiteral("Font family of code."), QStringLiteral("FAMILY"),
         QStringLiteral("DejaVu Sans Mono")},
        {QStringLiteral("header"), QStringLiteral("Running header (default: the first level-1 heading)."),
         QStringLiteral("TEXT")},
    });
    parser.addPositionalArgument(QStringLiteral("INPUT"), QStringLiteral("Markdown source."));
    parser.addPositionalArgument(QStringLiteral("IMAGE_DIR"),
                                 QStringLiteral("Folder against which picture names are resolved."));
    parser.addPositionalArgument(QStringLiteral("OUTPUT"), QStringLiteral("PDF to write."));
    parser.process(app);
    const QStringList args = parser.positionalArguments();
    if (args.size() != 3) {
        std::fputs(qUtf8Printable(parser.helpText()), stderr);
        return 2;
    }

    QFile source(args[0]);
    if (!source.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "make_manual: cannot read %s: %s\n", qUtf8Printable(args[0]),
                     qUtf8Printable(source.errorString()));
        return 1;
    }
    const QString markdown = QString::fromUtf8(source.readAll());
    if (markdown.contains(QStringLiteral("![]("))) {
        // Qt's Markdown reader drops a picture whose alternative text is empty.
        std::fprintf(stderr, "make_manual: %s: every picture needs an alternative text: ![text](file)\n",
                     qUtf8Printable(args[0]));
        return 1;
    }

    if (parser.isSet(QStringLiteral("font-file"))) {
        const QString fontFile = parser.value(QStringLiteral("font-file"));
        if (QFontDatabase::addApplicationFont(fontFile) < 0) {
            std::fprintf(stderr, "make_manual: cannot load the font file %s\n", qUtf8Printable(fontFile));
            return 1;
        }
    }
    QString family = parser.value(QStringLiteral("font"));
    if (!QFontDatabase::families().contains(family, Qt::CaseInsensitive)) {
        // A substitute may lack the glyphs of the text (Japanese above all),
        // so a document that needs its font stops the build here.
        std::fprintf(stderr, "make_manual: font family \"%s\" is not installed\n", qUtf8Printable(family));
        if (parser.isSet(QStringLiteral("require-font")))
            return 1;
        family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }
    QFont base(family);
    base.setPointSizeF(10);
    // A ligature glyph reads back from the PDF as its own character (U+FB01
    // for "fi"), so a search for "file" would miss. Qt 6.4 shapes without
    // ligatures once a letter spacing is set, and 100 % moves no glyph.
    base.setLetterSpacing(QFont::PercentageSpacing, 100);

    // The layout measures against this device, so that the result does not
    // depend on the resolution of whatever screen the build runs on.
    QImage metrics(1, 1, QImage::Format_RGB32);
    metrics.setDotsPerMeterX(qRound(kLayoutDpi / 0.0254));
    metrics.setDotsPerMeterY(qRound(kLayoutDpi / 0.0254));

    ManualDocument doc{QDir(args[1])};
    doc.documentLayout()->setPaintDevice(&metrics);
    doc.setDefaultFont(base);
    doc.setDocumentMargin(0);
    doc.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
    doc.setPageSize(QSizeF(kBodyWidth, kBodyHeight));
    QString codeFamily = parser.value(QStringLiteral("code-font"));
    if (!QFontDatabase::families().contains(codeFamily, Qt::CaseInsensitive))
        codeFamily = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    StyleDocument(doc, codeFamily);
    Paginate(doc);

    const QString header =
        parser.isSet(QStringLiteral("header")) ? parser.value(QStringLiteral("header")) : FirstHeading(doc);
    const QString output = args[2];
    const bool written = Render(doc, base, header, output);
    if (!doc.missing.isEmpty()) {
        std::fprintf(stderr, "make_manual: pictures not found: %s\n",
                     qUtf8Printable(doc.missing.join(QStringLiteral(", "))));
        QFile::remove(output);
        return 1;
    }
    if (!written) {
        std::fprintf(stderr, "make_manual: cannot write %s\n", qUtf8Printable(output));
        QFile::remove(output);
        return 1;
    }
    return 0;
}
