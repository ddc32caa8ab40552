#include "PictureBox.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QPainter>

namespace Qel::Application {

PictureBox::PictureBox(QWidget* parent) : QWidget(parent) {}

void PictureBox::SetImage(const QImage& image)
{
    image_ = image;
    scaled_ = QPixmap();
    update();
}

QRect PictureBox::ImageRect() const
{
    if (image_.isNull() || width() <= 0 || height() <= 0)
        return {};
    const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void PictureBox::paintEvent(QPaintEvent*)
{
    const QRect target = ImageRect();
    if (target.isEmpty())
        return;
    // Scaling a large photograph on every paint would make the window sluggish.
    if (scaled_.size() != target.size())
        scaled_ = QPixmap::fromImage(image_.scaled(target.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    QPainter(this).drawPixmap(target.topLeft(), scaled_);
}

void PictureBox::resizeEvent(QResizeEvent*) { scaled_ = QPixmap(); }

void PictureBox::dragEnterEvent(QDragEnterEvent* event) { emit DragEntered(event); }

void PictureBox::dropEvent(QDropEvent* event) { emit Dropped(event); }

} // namespace Qel::Application
