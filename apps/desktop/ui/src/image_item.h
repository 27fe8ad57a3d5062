#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace quillet::ui {

// Draws a QImage that the application hands over as a property value (the
// dotted background, the pairing QR code), scaled to the item.
class ImageView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QImage image READ image WRITE set_image NOTIFY imageChanged)
    Q_PROPERTY(bool smooth READ smooth_scaling WRITE set_smooth_scaling NOTIFY imageChanged)
public:
    explicit ImageView(QQuickItem* parent = nullptr);
    QImage image() const { return image_; }
    void set_image(const QImage& image);
    bool smooth_scaling() const { return smooth_; }
    void set_smooth_scaling(bool smooth);
    void paint(QPainter* painter) override;
signals:
    void imageChanged();

private:
    QImage image_;
    bool smooth_ = true;
};

}  // namespace quillet::ui
