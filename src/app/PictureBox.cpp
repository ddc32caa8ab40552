/*
 * Shows an image fitted to the widget, at actual pixels or zoomed, with panning, clicks, grabs,
 * hover text, a caption and a sharper detail laid over it. Three systems of coordinates meet here:
 * the widget's, the image's own pixels, and the logical size the image stands for, which may
 * differ from its pixel count. ImageRect() places the image in the widget, and the drawing and the
 * conversions of points start from it. Changes of position go through SetOffset(), which clamps
 * them; LayOutScrollBars() must follow wherever the shown size may have changed. ViewMoved tells
 * listeners that another part is visible.
 */
#include "PictureBox.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace Qel::Application {

PictureBox::PictureBox(QWidget* parent) : QWidget(parent)
{
    horizontal_ = new QScrollBar(Qt::Horizontal, this);
    vertical_ = new QScrollBar(Qt::Vertical, this);
    for (QScrollBar* bar : {horizontal_, vertical_}) {
        bar->hide();
        // A click on a bar must not take the keyboard focus from another widget.
        bar->setFocusPolicy(Qt::NoFocus);
    }
    // A bar's value is the negated offset: an image moved 120 pixels to the left has offset -120
    // and value 120.
    connect(horizontal_, &QScrollBar::valueChanged, this, [this](int v) { SetOffset({-v, offset_.y()}); });
    connect(vertical_, &QScrollBar::valueChanged, this, [this](int v) { SetOffset({offset_.x(), -v}); });
}

// An image with the same logical size as the last keeps zoom and position, even if its pixel count
// differs. Another size drops the zoom, which has to happen before SetOffset, because that clamps
// by the zoomed size.
void PictureBox::SetImage(const QImage& image, QSize logicalSize, const QString& caption)
{
    const QSize before = Logical();
    image_ = image;
    logical_ = logicalSize;
    caption_ = caption;
    scaled_ = QPixmap();
    const bool resized = Logical() != before;
    if (resized) {
        zoom_.reset();
        zoomedAbout_.reset();
    }
    if (Panned() && resized)
        SetOffset(offset_);
    LayOutScrollBars();
    update();
    emit ImageSet();
    if (resized)
        emit ViewMoved();
}

// The size that zoom and offsets are based on: empty without an image, and the image's own pixels
// when no logical size was given.
QSize PictureBox::Logical() const
{
    if (image_.isNull())
        return {};
    return logical_.isEmpty() ? image_.size() : logical_;
}

QSize PictureBox::Shown() const
{
    const QSize logical = Logical();
    if (!zoom_)
        return logical;
    // At least one pixel each way: 3000 x 2 at zoom 0.1 gives 300 x 1, where rounding alone would
    // make the height 0.
    return QSize(std::max(1, (int)std::lround(logical.width() * *zoom_)),
                 std::max(1, (int)std::lround(logical.height() * *zoom_)));
}

double PictureBox::FittedScale() const
{
    const QSize logical = Logical();
    if (logical.isEmpty())
        return 1.0;
    // The tighter side decides: 1000 x 500 in a widget of 500 x 500 gives 0.5. Without an image
    // the scale is 1, which avoids a division by zero.
    return std::min(width() / (double)logical.width(), height() / (double)logical.height());
}

double PictureBox::Scale() const
{
    const QRect target = ImageRect();
    // Measured from the rectangle on screen, so it holds for a fitted, actual or zoomed image
    // alike; 0 means nothing is shown.
    return target.isEmpty() ? 0.0 : target.width() / (double)Logical().width();
}

QRectF PictureBox::VisibleLogical() const
{
    const QRect target = ImageRect();
    if (target.isEmpty())
        return {};
    // The part inside the widget, taken relative to the image's corner and scaled back. With a
    // logical width of 2000 shown 1000 wide from x = -300 in a widget 400 wide, the result starts
    // at 600 and is 800 wide.
    const QRectF visible = QRectF(target) & QRectF(rect());
    const QSize logical = Logical();
    const double sx = logical.width() / (double)target.width(), sy = logical.height() / (double)target.height();
    return QRectF((visible.left() - target.left()) * sx, (visible.top() - target.top()) * sy, visible.width() * sx,
                  visible.height() * sy);
}

QRect PictureBox::ImageRect() const
{
    const QSize logical = Logical();
    if (logical.isEmpty() || width() <= 0 || height() <= 0)
        return {};
    if (Panned())
        return QRect(offset_, Shown());
    // Keeps the proportions and centres what is left over, enlarging small images too: 200 x 100
    // in 400 x 400 becomes 400 x 200 at (0, 100).
    const QSize fitted = logical.scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void PictureBox::SetActualPixels(bool on, QPoint anchor)
{
    if (on == actual_)
        return;
    // Measured before the mode and the zoom change, since the anchor's point refers to the old
    // picture.
    const QRect before = ImageRect();
    const QSize logical = Logical();
    actual_ = on;
    zoom_.reset();
    zoomedAbout_.reset();
    if (on && !before.isEmpty()) {
        // The logical point under the anchor before, kept under it after.
        const QPointF point((anchor.x() - before.x()) * (double)logical.width() / before.width(),
                            (anchor.y() - before.y()) * (double)logical.height() / before.height());
        // With the zoom gone, one logical pixel is one widget pixel, so the point is subtracted
        // unscaled. A width of 2000 fitted into 500 with the anchor at x = 100 gives point 400 and
        // offset -300.
        SetOffset(QPoint(qRound(anchor.x() - point.x()), qRound(anchor.y() - point.y())));
    }
    scaled_ = QPixmap();
    LayOutScrollBars();
    update();
    emit ViewMoved();
}

// Switching it off also drops a zoom in force, since ZoomAbout() would then refuse to change it.
void PictureBox::SetZoomable(bool on)
{
    zoomable_ = on;
    if (!on && zoom_)
        ResetZoom();
}

void PictureBox::ResetZoom()
{
    zoom_.reset();
    // Back at actual pixels the shown size has changed, so the old offset is clamped anew.
    if (actual_)
        SetOffset(offset_);
    scaled_ = QPixmap();
    LayOutScrollBars();
    update();
    emit ViewMoved();
}

void PictureBox::ZoomAbout(double scale, QPoint anchor)
{
    const QRect before = ImageRect();
    const QSize logical = Logical();
    if (!zoomable_ || before.isEmpty())
        return;
    const double fitted = FittedScale();
    // The range reaches from the fitted scale or 1, whichever is less, up to kMostZoom or the
    // fitted scale, whichever is more. The fitted scale lies within both ends, so the bounds
    // cannot cross.
    scale = std::clamp(scale, std::min(fitted, 1.0), std::max(kMostZoom, fitted));
    // Repeated steps at one anchor reuse the point found at the first. Computing it again from the
    // rounded offset would let the image creep a little with each step.
    const QPointF point = zoomedAbout_ && zoomedAbout_->first == anchor
                              ? zoomedAbout_->second
                              : QPointF((anchor.x() - before.x()) * (double)logical.width() / before.width(),
                                        (anchor.y() - before.y()) * (double)logical.height() / before.height());
    // An empty zoom_ stands for the mode's own scale, so that a fitted image follows the widget's
    // size again once it is zoomed out far enough.
    if ((!actual_ && scale <= fitted) || (actual_ && scale == 1.0))
        zoom_.reset();
    else
        zoom_ = scale;
    if (Panned()) {
        const QSize shown = Shown();
        // The point is scaled to the shown size first: point 400 of 2000, shown 1000 wide, lies at
        // 200, so an anchor at 100 needs offset -100.
        SetOffset(QPoint(qRound(anchor.x() - point.x() * shown.width() / logical.width()),
                         qRound(anchor.y() - point.y() * shown.height() / logical.height())));
    }
    // Stored after SetOffset, which clears it.
    zoomedAbout_ = {anchor, point};
    scaled_ = QPixmap();
    LayOutScrollBars();
    update();
    emit ViewMoved();
}

void PictureBox::SetDetail(const QImage& detail, QRect logicalRect)
{
    // Equal cache keys mean the same image data, so a repeated call costs no repaint. A null image
    // or an empty rectangle shows no detail.
    if (detail.cacheKey() == detail_.cacheKey() && logicalRect == detailRect_)
        return;
    detail_ = detail;
    detailRect_ = logicalRect;
    update();
}

void PictureBox::SetOffset(QPoint offset)
{
    // Larger than the widget: pan within the image; smaller: centred.
    const QSize logical = Shown();
    // An image of 1000 in a view of 400 may lie from -600 to 0, so no gap opens at either end; one
    // of 200 is centred at 100 whatever was asked.
    auto clampAxis = [](int value, int image, int view) {
        return image <= view ? (view - image) / 2 : std::clamp(value, view - image, 0);
    };
    const QPoint clamped(clampAxis(offset.x(), logical.width(), width()),
                         clampAxis(offset.y(), logical.height(), height()));
    // Cleared even if the offset stays the same: after a pan, another point may lie under the
    // anchor.
    zoomedAbout_.reset();
    if (clamped == offset_)
        return;
    offset_ = clamped;
    // Without the blockers, setValue would call back into this method. The bars still have their
    // old range here, which is why LayOutScrollBars() sets the value again after a change of size.
    const QSignalBlocker h(horizontal_), v(vertical_);
    horizontal_->setValue(-offset_.x());
    vertical_->setValue(-offset_.y());
    update();
    emit ViewMoved();
}

// The bars lie over the image and take nothing from the view, so ranges use the full widget: 1000
// in 400 gives 0..600, matching SetOffset's limits. Signals are blocked because a new range can
// itself change the value.
void PictureBox::LayOutScrollBars()
{
    const QSize logical = Shown();
    const bool across = Panned() && logical.width() > width();
    const bool down = Panned() && logical.height() > height();
    const int thick = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    horizontal_->setVisible(across);
    vertical_->setVisible(down);
    const QSignalBlocker h(horizontal_), v(vertical_);
    if (across) {
        // When both bars show, each stops short of the corner, which paintEvent fills.
        horizontal_->setGeometry(0, height() - thick, width() - (down ? thick : 0), thick);
        horizontal_->setRange(0, logical.width() - width());
        horizontal_->setPageStep(width());
        horizontal_->setValue(-offset_.x());
    }
    if (down) {
        vertical_->setGeometry(width() - thick, 0, thick, height() - (across ? thick : 0));
        vertical_->setRange(0, logical.height() - height());
        vertical_->setPageStep(height());
        vertical_->setValue(-offset_.y());
    }
}

void PictureBox::SetHoverText(std::function<QString(QPointF)> text)
{
    hoverText_ = std::move(text);
    // Without tracking, moves arrive only while a button is held, and the text could not follow
    // the pointer.
    setMouseTracking(static_cast<bool>(hoverText_) || actual_);
    if (!hoverText_)
        QToolTip::hideText();
}

// Gives pixels of the image, not logical ones, and nothing outside it. With the image 800 wide
// shown 400 wide from x = 100, position 150 gives 100.
std::optional<QPointF> PictureBox::ImagePointAt(QPoint position) const
{
    const QRect target = ImageRect();
    if (target.isEmpty() || !target.contains(position))
        return std::nullopt;
    return QPointF((position.x() - target.x()) * (double)image_.width() / target.width(),
                   (position.y() - target.y()) * (double)image_.height() / target.height());
}

QString PictureBox::HoverTextAt(QPoint position) const
{
    const std::optional<QPointF> point = hoverText_ ? ImagePointAt(position) : std::nullopt;
    return point ? hoverText_(*point) : QString();
}

bool PictureBox::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip && hoverText_) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString text = HoverTextAt(help->pos());
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text, this);
        // Handled even when there is no text, so that QWidget does not show a tip of its own.
        return true;
    }
    return QWidget::event(event);
}

// Draws from back to front: the image, the detail, the corner between the bars, the caption.
void PictureBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect target = ImageRect();
    if (!target.isEmpty()) {
        if (zoomable_ && Panned()) {
            // Smoothed only when shrunk; enlarged pixels stay sharp blocks.
            DrawVisible(painter, target, image_, target.width() < image_.width());
        } else if (actual_ && target.size() == image_.size()) {
            // Only what the widget shows of a large image is converted.
            const QRect visible = target.intersected(rect());
            // The source is the visible part relative to the image's corner: with the image at x =
            // -300, drawing starts at its column 300.
            painter.drawImage(visible.topLeft(), image_, visible.translated(-target.topLeft()));
        } else if (actual_) {
            // The image has another pixel count than the size it stands for, so it is stretched to
            // that size.
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(target, image_);
        } else {
            // Scaling a large photograph on every paint would make the window sluggish.
            if (scaled_.size() != target.size())
                scaled_ =
                    QPixmap::fromImage(image_.scaled(target.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            // The cached pixmap is rebuilt only when its size differs from the target, so SetImage
            // must empty it, or a new image of equal size would not appear.
            painter.drawPixmap(target.topLeft(), scaled_);
        }
        if (!detail_.isNull() && !detailRect_.isEmpty()) {
            // The detail's rectangle is logical and goes through the target's scale: x = 600 of
            // 2000, in a target 1000 wide from -300, lands at 0.
            const QSize logical = Logical();
            const double sx = target.width() / (double)logical.width(), sy = target.height() / (double)logical.height();
            const QRectF at(target.x() + detailRect_.x() * sx, target.y() + detailRect_.y() * sy,
                            detailRect_.width() * sx, detailRect_.height() * sy);
            DrawVisible(painter, at, detail_, at.width() < detail_.width());
        }
    }
    // The scroll bars leave their corner to the widget; the image must not show through it.
    if (horizontal_->isVisible() && vertical_->isVisible())
        painter.fillRect(QRect(vertical_->x(), horizontal_->y(), vertical_->width(), horizontal_->height()),
                         palette().window());
    if (const QRect at = CaptionRect(); !at.isEmpty()) {
        painter.fillRect(at, QColor(0, 0, 0, 160));
        painter.setPen(Qt::white);
        painter.drawText(at, Qt::AlignCenter, caption_);
    }
}

QRect PictureBox::CaptionRect() const
{
    if (caption_.isEmpty() || image_.isNull())
        return {};
    const QRect visible = ImageRect().intersected(rect());
    const QRect box = fontMetrics().boundingRect(caption_).adjusted(-4, -2, 4, 2);
    // In the corner of the image where it holds the caption; across a thinner
    // image, so that the caption stays on it; never outside the widget.
    constexpr int margin = 6;
    auto place = [](int start, int length, int size, int area) {
        // A caption 100 wide on a strip 60 wide from x = 170 is centred at 150, and then moved
        // inside the widget if need be.
        const int at = length >= size + 2 * margin ? start + margin : start + (length - size) / 2;
        // The inner maximum keeps the bounds valid when the caption is larger than the widget; it
        // then starts at 0.
        return std::clamp(at, 0, std::max(0, area - size));
    };
    return QRect(QPoint(place(visible.x(), visible.width(), box.width(), width()),
                        place(visible.y(), visible.height(), box.height(), height())),
                 box.size());
}

void PictureBox::DrawVisible(QPainter& painter, QRectF target, const QImage& image, bool smooth) const
{
    const QRectF visible = target & QRectF(rect());
    if (visible.isEmpty() || image.isNull())
        return;
    // Whole pixels of the image, so that each enlarged one is one block.
    const double sx = image.width() / target.width(), sy = image.height() / target.height();
    // Rounded outwards to include pixels cut by the widget's edge, then limited to the image,
    // which the rounding may overstep.
    const QRect source = QRectF((visible.left() - target.left()) * sx, (visible.top() - target.top()) * sy,
                                visible.width() * sx, visible.height() * sy)
                             .toAlignedRect()
                         & image.rect();
    // Computed back from the whole pixels, so it may begin outside the widget. At 8 times and left
    // -12, the first visible pixel is 1.5, the source starts at 1 and is drawn from -4.
    const QRectF drawn(target.left() + source.left() / sx, target.top() + source.top() / sy, source.width() / sx,
                       source.height() / sy);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
    painter.drawImage(drawn, image, QRectF(source));
    painter.restore();
}

void PictureBox::resizeEvent(QResizeEvent*)
{
    scaled_ = QPixmap();
    zoomedAbout_.reset();
    // The widget may have grown until the fitted image is as large as the zoomed one; the zoom
    // then gives way to fitting.
    if (zoom_ && !actual_ && *zoom_ <= FittedScale())
        zoom_.reset();
    if (Panned())
        SetOffset(offset_);
    LayOutScrollBars();
    emit ViewMoved();
}

void PictureBox::dragEnterEvent(QDragEnterEvent* event) { emit DragEntered(event); }

void PictureBox::dropEvent(QDropEvent* event) { emit Dropped(event); }

void PictureBox::SetGrab(std::function<bool(QPointF)> grab) { grab_ = std::move(grab); }

void PictureBox::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        pressedAt_ = event->position().toPoint();
    // The grab is asked before panning begins, so something grabbable on the image can be moved in
    // a panned view too.
    if (event->button() == Qt::LeftButton && grab_) {
        const std::optional<QPointF> point = ImagePointAt(event->position().toPoint());
        if (point && grab_(*point)) {
            grabbing_ = true;
            // A grabbed press ends in DragEnded, not in a click.
            pressedAt_.reset();
            event->accept();
            return;
        }
    }
    if (Panned() && event->button() == Qt::LeftButton) {
        dragging_ = true;
        // The pointer's distance from the image's corner stays fixed: pressed at 250 with offset
        // -100 it is 350, so a move to 270 gives offset -80.
        dragFrom_ = event->position().toPoint() - offset_;
        setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void PictureBox::mouseMoveEvent(QMouseEvent* event)
{
    if (grabbing_) {
        const QRect target = ImageRect();
        if (!target.isEmpty()) {
            const QPointF at = event->position();
            // Not limited to the image as ImagePointAt() is: a drag beyond its edge gives negative
            // or too large coordinates, which the listener must expect.
            emit Dragged(QPointF((at.x() - target.x()) * (double)image_.width() / target.width(),
                                 (at.y() - target.y()) * (double)image_.height() / target.height()));
        }
        event->accept();
        return;
    }
    if (dragging_) {
        SetOffset(event->position().toPoint() - dragFrom_);
        LayOutScrollBars();
    }
    if (hoverText_) {
        const QString text = HoverTextAt(event->position().toPoint());
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(event->globalPosition().toPoint(), text, this);
    }
    QWidget::mouseMoveEvent(event);
}

void PictureBox::mouseReleaseEvent(QMouseEvent* event)
{
    if (grabbing_ && event->button() == Qt::LeftButton) {
        grabbing_ = false;
        emit DragEnded();
        event->accept();
        return;
    }
    // A press let go where it was is a click, also in Actual Pixels, where a
    // press begins a drag.
    if (event->button() == Qt::LeftButton && pressedAt_) {
        const QPoint at = event->position().toPoint();
        // A little shake is allowed: a move by (2, 1) still counts as a click, one by (2, 2) does
        // not.
        const bool still = (at - *pressedAt_).manhattanLength() <= 3;
        pressedAt_.reset();
        if (still)
            if (const std::optional<QPointF> point = ImagePointAt(at))
                emit Clicked(*point);
    }
    // Comes after the click without a return between, since one press may be both a click and the
    // start of a pan, and the pan must end in either case.
    if (dragging_ && event->button() == Qt::LeftButton) {
        dragging_ = false;
        unsetCursor();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void PictureBox::wheelEvent(QWheelEvent* event)
{
    // Starts from Scale(), not zoom_, so the first step continues from the fitted scale: 120 units
    // of the wheel multiply it by about 1.41.
    if (zoomable_ && (event->modifiers() & Qt::ControlModifier)) {
        // Two steps of the wheel double the scale.
        if (const int delta = event->angleDelta().y(); delta != 0)
            ZoomAbout(Scale() * std::pow(2.0, delta / 240.0), event->position().toPoint());
        event->accept();
        return;
    }
    if (!Panned()) {
        QWidget::wheelEvent(event);
        return;
    }
    // Touchpads may report pixels directly; where that is null, the wheel's angle is used.
    QPoint step = event->pixelDelta();
    if (step.isNull())
        step = event->angleDelta() / 2; // 60 pixels a notch
    // Shift swaps the axes, so an ordinary wheel pans sideways.
    if (event->modifiers() & Qt::ShiftModifier)
        step = QPoint(step.y(), step.x());
    SetOffset(offset_ + step);
    LayOutScrollBars();
    event->accept();
}

} // namespace Qel::Application
