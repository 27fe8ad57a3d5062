/*
 * Holds an image and paints it stretched over the whole item, asking for a repaint whenever the
 * image or its smoothing changes.
 */
#include "image_item.h"

#include <QPainter>

namespace quillet::ui {

ImageView::ImageView(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void ImageView::set_image(const QImage& image) {
    image_ = image;
    update();
    emit imageChanged();
}

void ImageView::set_smooth_scaling(bool smooth) {
    if (smooth_ == smooth) return;
    smooth_ = smooth;
    update();
    emit imageChanged();
}

void ImageView::paint(QPainter* painter) {
    // A null image draws nothing, so setting one clears the item.
    if (image_.isNull()) return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform, smooth_);
    painter->drawImage(QRectF(0, 0, width(), height()), image_);
}

}  // namespace quillet::ui
