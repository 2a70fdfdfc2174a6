// Canvas with the GDI's drawing rules, bitmaps, image lists and the picture control.
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cstdlib>

#include "internal.h"

namespace vcl {

namespace {
// ColorToRGB resolves the colour first; its low byte becomes red, the next byte green and the
// third blue. For example, 0x0000FF gives qRgb(255, 0, 0).
QRgb rgbOf(TColor c) {
    TColor v = ColorToRGB(c);
    return qRgb(int(v & 255), int((v >> 8) & 255), int((v >> 16) & 255));
}
}  // namespace

// A point outside the image, or any point when there is no image, is dropped without notice. Lines
// and shapes therefore clip pixel by pixel.
void TCanvas::SetPixel(int x, int y, TColor c) {
    if (!image_ || x < 0 || y < 0 || x >= image_->width() || y >= image_->height()) return;
    image_->setPixel(x, y, rgbOf(c));
}

TColor TCanvas::Pixel(int x, int y) const {
    // Reading outside the image, or with no image, gives 0xFFFFFFFF instead of a pixel colour.
    if (!image_ || x < 0 || y < 0 || x >= image_->width() || y >= image_->height()) return 0xFFFFFFFF;
    QRgb p = image_->pixel(x, y);
    return RGB(qRed(p), qGreen(p), qBlue(p));
}

// Bresenham from the pen position to (x, y), leaving out the end point.
void TCanvas::LineTo(int x, int y) {
    // Trace from (0,0) to (3,1): dx=3, dy=-1, err=2. The loop plots (0,0), (1,0) and (2,1), then
    // stops at (3,1) without plotting it. If start and end are the same point, nothing is drawn.
    int x0 = pos_.x, y0 = pos_.y;
    int dx = std::abs(x - x0), sx = x0 < x ? 1 : -1;
    int dy = -std::abs(y - y0), sy = y0 < y ? 1 : -1;
    int err = dx + dy;
    while (!(x0 == x && y0 == y)) {
        SetPixel(x0, y0, pen_.Color);
        int e2 = 2 * err;
        if (e2 >= dy) err += dy, x0 += sx;
        if (e2 <= dx) err += dx, y0 += sy;
    }
    // The pen rests on the end point, so the next LineTo starts there and draws that shared point
    // exactly once.
    pos_ = {x, y};
    changed();
}

void TCanvas::Polyline(const TPoint* pts, int count) {
    if (count <= 0) return;
    // Polyline keeps the pen position for its caller. pts must hold count points, and the last
    // point stays undrawn because LineTo leaves out end points.
    TPoint keep = pos_;
    pos_ = pts[0];
    for (int i = 1; i < count; ++i) LineTo(pts[i].x, pts[i].y);
    pos_ = keep;
    changed();
}

void TCanvas::FillRect(const TRect& r) {
    if (!image_) return;
    // Right and Bottom are exclusive, so the corners become Right-1 and Bottom-1. For example,
    // {0,0,10,5} fills 10×5 pixels, clipped to the image.
    QRect q = QRect(QPoint(r.Left, r.Top), QPoint(r.Right - 1, r.Bottom - 1)).intersected(image_->rect());
    if (q.isEmpty()) return;
    QPainter p(image_);
    p.fillRect(q, QColor(rgbOf(brush_.Color)));
    p.end();
    changed();
}

// Fills with the brush, then outlines with the pen on the inclusive edges. With l=0,t=0,r=4,b=3
// the pen runs (0,0)→(3,0)→(3,2)→(0,2)→(0,0). Each leg leaves out its end point, so every corner
// is drawn once.
void TCanvas::Rectangle(int l, int t, int r, int b) {
    FillRect({l, t, r, b});
    TPoint keep = pos_;
    pos_ = {l, t};
    LineTo(r - 1, t);
    LineTo(r - 1, b - 1);
    LineTo(l, b - 1);
    LineTo(l, t);
    pos_ = keep;
    changed();
}

void TCanvas::TextOut(int x, int y, const AnsiString& text) {
    if (!image_) return;
    QPainter p(image_);
    QFont f = qfont(font_);
    p.setFont(f);
    QFontMetrics fm(f);
    // The box is the text's advance wide and the font height tall. It is filled with the brush
    // before drawing, so the text is opaque.
    QRect r(x, y, fm.horizontalAdvance(qs(text)), fm.height());
    p.fillRect(r, QColor(rgbOf(brush_.Color)));
    p.setPen(QColor(rgbOf(font_.Color)));
    p.drawText(r, Qt::AlignLeft | Qt::AlignTop, qs(text));
    p.end();
    // The pen moves to the right end of the text, ready for a following TextOut.
    pos_ = {x + r.width(), y};
    changed();
}

void TCanvas::CopyRect(const TRect& dr, const TCanvas& src, const TRect& sr) {
    if (!image_ || !src.image_) return;
    QRect d(dr.Left, dr.Top, dr.Right - dr.Left, dr.Bottom - dr.Top);
    QRect s(sr.Left, sr.Top, sr.Right - sr.Left, sr.Bottom - sr.Top);
    QImage part = src.image_->copy(s);
    QPainter p(image_);
    // The part is drawn into the target rectangle, so it is stretched when the two rectangles
    // differ in size.
    p.drawImage(d, part);
    p.end();
    changed();
}

void TCanvas::Draw(int x, int y, const TBitmap& b) {
    if (!image_) return;
    QPainter p(image_);
    // The bitmap is drawn at its own size, with no scaling.
    p.drawImage(QPoint(x, y), b.Image());
    p.end();
    changed();
}

// ---- bitmap ----

TBitmap::TBitmap() : TBitmap(0, 0) {}

// Negative sizes clamp to 0 and a new bitmap starts white. The canvas keeps a pointer to this
// QImage, so later changes write into *image_ rather than replacing it.
TBitmap::TBitmap(int w, int h)
    : image_(new QImage(std::max(0, w), std::max(0, h), QImage::Format_RGB32)),
      canvas_(new TCanvas(image_.get())) {
    image_->fill(Qt::white);
}

TBitmap::~TBitmap() = default;

// A copy gets its own image and its own canvas; nothing is shared with the source.
TBitmap::TBitmap(const TBitmap& o) : image_(new QImage(*o.image_)), canvas_(new TCanvas(image_.get())) {}

TBitmap& TBitmap::operator=(const TBitmap& o) {
    // Assignment copies pixels into the existing image, so canvas_ and any OnChange hook on it
    // stay in place. TImage::SetPicture relies on this.
    if (this != &o) *image_ = o.image_->copy();
    return *this;
}

int TBitmap::Width() const { return image_->width(); }
int TBitmap::Height() const { return image_->height(); }

void TBitmap::SetSize(int w, int h) {
    // The old content is kept at the top left, either cropped or padded with white.
    QImage n(std::max(0, w), std::max(0, h), QImage::Format_RGB32);
    n.fill(Qt::white);
    QPainter p(&n);
    p.drawImage(0, 0, *image_);
    p.end();
    *image_ = n;
}

bool TBitmap::LoadFromImage(const QImage& img) {
    // A null image is rejected and leaves the bitmap unchanged. Any other image is converted to
    // RGB32, the format every other method here uses.
    if (img.isNull()) return false;
    *image_ = img.convertToFormat(QImage::Format_RGB32);
    return true;
}

// ---- image list ----

TImageList::TImageList(TComponent* AOwner, int w, int h) : TComponent(AOwner), width_(w), height_(h) {}

// Stores a copy and returns its index, counting from 0. Its size is not checked against width_ or
// height_.
int TImageList::Add(const TBitmap& b) {
    images_.push_back(b);
    return int(images_.size()) - 1;
}

void TImageList::Draw(TCanvas* c, int x, int y, int index) const {
    // A null canvas or an index outside 0..Count()-1 is ignored.
    if (c && index >= 0 && index < Count()) c->Draw(x, y, images_[size_t(index)]);
}

void TImageList::GetBitmap(int index, TBitmap* out) const {
    if (out && index >= 0 && index < Count()) *out = images_[size_t(index)];
}

// ---- image ----

TImage::TImage(TComponent* AOwner) : TControl(AOwner, new QLabel) {
    SetBounds(0, 0, 105, 105);
    // Any drawing on the bitmap's canvas repaints the label. The lambda captures this, so the
    // destructor clears the hook.
    bitmap_.Canvas()->OnChange = [this] { Refresh(); };
}

TImage::~TImage() { bitmap_.Canvas()->OnChange = nullptr; }

void TImage::SetPicture(const TBitmap& b) {
    bitmap_ = b;
    Refresh();
}

void TImage::SetBounds(int l, int t, int w, int h) {
    TControl::SetBounds(l, t, w, h);
    Refresh();
}

TCanvas* TImage::Canvas() {
    // An empty bitmap takes the control's width_ and height_ the first time Canvas() is asked for,
    // so drawing has a surface.
    if (bitmap_.Width() == 0 || bitmap_.Height() == 0) bitmap_.SetSize(width_, height_);
    return bitmap_.Canvas();
}

void TImage::Refresh() {
    // When called off the main thread, Refresh posts itself to the main thread, guarded by alive_,
    // and returns.
    if (postIfOffThread(alive_, [this] { Refresh(); })) return;
    auto* l = static_cast<QLabel*>(Widget());
    if (!l) return;
    QPixmap pm = QPixmap::fromImage(bitmap_.Image());
    // Stretch scales the picture to the label. Otherwise Center chooses between centred and
    // top-left placement.
    if (Stretch) {
        l->setScaledContents(true);
    } else {
        l->setScaledContents(false);
        l->setAlignment(Center ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignTop);
    }
    l->setPixmap(pm);
}

}  // namespace vcl
