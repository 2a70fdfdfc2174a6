// Bitmaps, image lists, images and a canvas with Windows drawing rules (included by vcl/vcl.h).
#pragma once
#include "vcl/vcl.h"

namespace vcl {

struct TPoint {
    int x = 0, y = 0;
};
struct TRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

class TPen {
public:
    TColor Color = clBlack;
};
class TBrush {
public:
    TColor Color = clWhite;
};

// Draws on a 32-bit image with the rules of the Windows GDI: lines leave out their last pixel,
// rectangles leave out their right column and bottom row.
class TCanvas {
public:
    explicit TCanvas(QImage* target = nullptr) : image_(target) {}
    TPen* Pen() { return &pen_; }
    TBrush* Brush() { return &brush_; }
    TFont* Font() { return &font_; }
    TPoint PenPos() const { return pos_; }
    void MoveTo(int x, int y) { pos_ = {x, y}; }
    void LineTo(int x, int y);
    void Polyline(const TPoint* pts, int count);
    void FillRect(const TRect& r);
    void Rectangle(int l, int t, int r, int b);
    void TextOut(int x, int y, const AnsiString& text);
    TColor Pixel(int x, int y) const;
    void SetPixel(int x, int y, TColor c);
    // Copies src's rectangle sr onto dr (scaled when sizes differ).
    void CopyRect(const TRect& dr, const TCanvas& src, const TRect& sr);
    void Draw(int x, int y, const class TBitmap& b);
    QImage* Image() const { return image_; }
    std::function<void()> OnChange;  // after every drawing call

private:
    void changed() { if (OnChange) OnChange(); }
    QImage* image_;
    TPen pen_;
    TBrush brush_;
    TFont font_;
    TPoint pos_;
    friend class TBitmap;
};

class TBitmap {
public:
    TBitmap();
    TBitmap(int w, int h);
    ~TBitmap();
    TBitmap(const TBitmap& o);
    TBitmap& operator=(const TBitmap& o);
    int Width() const;
    int Height() const;
    void SetSize(int w, int h);
    void SetWidth(int w) { SetSize(w, Height()); }
    void SetHeight(int h) { SetSize(Width(), h); }
    TCanvas* Canvas() { return canvas_.get(); }
    const TCanvas* Canvas() const { return canvas_.get(); }
    const QImage& Image() const { return *image_; }
    bool LoadFromImage(const QImage& img);

private:
    std::unique_ptr<QImage> image_;
    std::unique_ptr<TCanvas> canvas_;
};

class TImageList : public TComponent {
public:
    explicit TImageList(TComponent* AOwner, int w = 16, int h = 16);
    int Width() const { return width_; }
    int Height() const { return height_; }
    int Count() const { return int(images_.size()); }
    int Add(const TBitmap& b);
    void Draw(TCanvas* c, int x, int y, int index) const;
    void GetBitmap(int index, TBitmap* out) const;
    const TBitmap& Bitmap(int index) const { return images_.at(size_t(index)); }

private:
    int width_, height_;
    std::vector<TBitmap> images_;
};

// A picture control. Its canvas draws on its bitmap; every drawing call is shown.
class TImage : public TControl {
public:
    explicit TImage(TComponent* AOwner);
    ~TImage() override;
    TBitmap* Picture() { return &bitmap_; }
    // A picture that was never given is made at the control's size when first drawn on.
    TCanvas* Canvas();
    void SetPicture(const TBitmap& b);
    bool Stretch = false, Center = false, Transparent = false;
    void SetStretch(bool v) { Stretch = v; Refresh(); }
    void SetCenter(bool v) { Center = v; Refresh(); }
    void SetBounds(int l, int t, int w, int h) override;
    void Refresh();

private:
    TBitmap bitmap_;
};

}  // namespace vcl
