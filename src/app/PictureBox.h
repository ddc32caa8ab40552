#pragma once

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

class QPainter;
class QScrollBar;

namespace Qel::Application {

// Shows one image: whole, scaled to the largest size that fits with its
// aspect kept and centred, or at one pixel per screen pixel, panned by
// dragging, the scroll bars and the wheel; a zoomable one also at any scale
// between, by Ctrl+wheel. Hands drags and drops to the window.
class PictureBox : public QWidget {
    Q_OBJECT
public:
    explicit PictureBox(QWidget* parent = nullptr);

    // `logicalSize` is the size it stands for (a reduced preview stands for
    // the whole image); empty means the image's own size. `caption`, when
    // not empty, is written in the top-left corner.
    void SetImage(const QImage& image, QSize logicalSize = {}, const QString& caption = {});
    const QImage& Image() const { return image_; }
    const QString& Caption() const { return caption_; }
    // Where the image is drawn at the current size and mode.
    QRect ImageRect() const;
    // Where the caption is written: inside the top-left corner of the part of
    // the image in view, or across that part where it is thinner than the
    // caption; always within the widget. Empty without a caption or an image.
    QRect CaptionRect() const;

    // One logical pixel per screen pixel, or fitted. The image point under
    // `anchor` (widget coordinates) stays under it.
    void SetActualPixels(bool on, QPoint anchor);
    bool ActualPixels() const { return actual_; }
    // The image's top-left corner in actual pixels, clamped to the panning range.
    QPoint Offset() const { return offset_; }

    // While on, Ctrl+wheel zooms the image about the pointer (from the fitted
    // size, or one logical pixel a screen pixel where that is smaller, to
    // kMostZoom screen pixels a logical pixel), it is panned as in actual
    // pixels once zoomed, and its enlarged pixels are drawn as sharp blocks.
    // Off, and whenever the logical size or the Actual Pixels mode changes,
    // the zoom goes back to the mode's.
    void SetZoomable(bool on);
    static constexpr double kMostZoom = 16.0;
    // Sets the scale in screen pixels a logical pixel, held within the
    // zoom's range; the logical point under `anchor` stays under it.
    void ZoomAbout(double scale, QPoint anchor);
    // Screen pixels a logical pixel as shown; 0 without an image.
    double Scale() const;
    // The part of the logical image in view, in logical pixels.
    QRectF VisibleLogical() const;

    // An image drawn over the shown one on `logicalRect` (in logical pixels),
    // at the same scale: finer cells for part of it. A null image removes it.
    void SetDetail(const QImage& detail, QRect logicalRect);

    // While set, the pointer over the image shows text(point in the image's
    // own pixels) as a tooltip instead of the picture's own.
    void SetHoverText(std::function<QString(QPointF imagePoint)> text);

    // While set, a left press on the image asks grab(point in the image's own
    // pixels); when it answers true, the moves until the release are Dragged
    // and DragEnded instead of a pan or a click.
    void SetGrab(std::function<bool(QPointF imagePoint)> grab);

signals:
    void ImageSet(); // after every SetImage
    void DragEntered(QDragEnterEvent* event);
    void Dropped(QDropEvent* event);
    // A left click on the image that did not drag it, at this point of the
    // image's own pixels.
    void Clicked(QPointF imagePoint);
    void Dragged(QPointF imagePoint);
    void DragEnded();
    // The part of the image in view or its scale changed.
    void ViewMoved();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    QSize Logical() const;
    QSize Shown() const; // the logical size at the scale shown, while panned
    bool Panned() const { return actual_ || zoom_.has_value(); }
    double FittedScale() const;
    void ResetZoom();
    void DrawVisible(QPainter& painter, QRectF target, const QImage& image, bool smooth) const;
    void SetOffset(QPoint offset);
    void LayOutScrollBars();
    QString HoverTextAt(QPoint position) const;
    // The point of the image's own pixels under `position`, if it is on the image.
    std::optional<QPointF> ImagePointAt(QPoint position) const;

    QImage image_;
    QSize logical_;
    QString caption_;
    QPixmap scaled_; // the image at ImageRect's size, made once per size
    bool actual_ = false;
    bool zoomable_ = false;
    std::optional<double> zoom_; // screen pixels a logical pixel, while zoomed
    // The widget point the last zoom was about and the logical point it kept
    // there: the next step about the same point keeps that one, also where
    // a centred image could not keep it under the pointer. Any pan forgets it.
    std::optional<std::pair<QPoint, QPointF>> zoomedAbout_;
    QImage detail_;
    QRect detailRect_;
    QPoint offset_;
    QPoint dragFrom_;
    bool dragging_ = false;
    std::optional<QPoint> pressedAt_; // of the left button, until it is let go
    std::function<bool(QPointF)> grab_;
    bool grabbing_ = false;
    QScrollBar* horizontal_ = nullptr;
    QScrollBar* vertical_ = nullptr;
    std::function<QString(QPointF)> hoverText_;
};

} // namespace Qel::Application
