#pragma once

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QWidget>

namespace Qel::Application {

// Shows one image whole: scaled to the largest size that fits with its
// aspect kept, centred. Hands drags and drops to the window.
class PictureBox : public QWidget {
    Q_OBJECT
public:
    explicit PictureBox(QWidget* parent = nullptr);

    void SetImage(const QImage& image);
    const QImage& Image() const { return image_; }
    // Where the image is drawn at the current size.
    QRect ImageRect() const;

signals:
    void DragEntered(QDragEnterEvent* event);
    void Dropped(QDropEvent* event);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QImage image_;
    QPixmap scaled_; // the image at ImageRect's size, made once per size
};

} // namespace Qel::Application
