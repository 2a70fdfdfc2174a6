// The overlay: settings from the registry, layout of the date-and-time and text blocks, glyphs
// drawn with FreeType, and the stamp into the frame through RGB with its restore.
#include "video_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "date_time.h"
#include "outside/imgprims.h"
#include "win/codepage.h"
#include "win/registry.h"

namespace qel::avi {

// ---------------------------------------------------------------- glyphs

// The pinned face at one pixel size: monochrome, hinted glyphs, as the system drew its overlay
// without smoothing.
class GlyphFace {
public:
    explicit GlyphFace(int pixels) {
        std::string dir = "/usr/share/fonts/truetype/dejavu";
        if (const char* d = std::getenv("QEL_FONT_DIR")) dir = d;
        if (FT_Init_FreeType(&lib_) != 0) {
            lib_ = nullptr;
            return;
        }
        if (FT_New_Face(lib_, (dir + "/DejaVuSans-Bold.ttf").c_str(), 0, &face_) != 0 ||
            FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(std::clamp(pixels, 1, 512))) != 0) {
            if (face_) FT_Done_Face(face_);
            face_ = nullptr;
            return;
        }
        ascent_ = static_cast<int>(face_->size->metrics.ascender >> 6);
        height_ = ascent_ - static_cast<int>(face_->size->metrics.descender >> 6);
    }
    ~GlyphFace() {
        if (face_) FT_Done_Face(face_);
        if (lib_) FT_Done_FreeType(lib_);
    }
    GlyphFace(const GlyphFace&) = delete;
    GlyphFace& operator=(const GlyphFace&) = delete;

    bool Ready() const { return face_ != nullptr; }
    int Height() const { return height_; }

    int Width(const std::u32string& text) {
        int w = 0;
        for (char32_t ch : text)
            if (Load(ch, false)) w += static_cast<int>(face_->glyph->advance.x >> 6);
        return w;
    }

    // Draws the text with its top-left corner at (x, y) of an RGB picture (top row first).
    void Draw(const std::u32string& text, int x, int y, std::uint32_t colour, std::uint8_t* rgb, int w, int h) {
        const std::uint8_t r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
        int pen = x;
        const int baseline = y + ascent_;
        for (char32_t ch : text) {
            if (!Load(ch, true)) continue;
            const FT_GlyphSlot gs = face_->glyph;
            const FT_Bitmap& bm = gs->bitmap;
            for (unsigned row = 0; row < bm.rows; ++row) {
                const int py = baseline - gs->bitmap_top + static_cast<int>(row);
                if (py < 0 || py >= h) continue;
                const unsigned char* bits = bm.buffer + static_cast<std::ptrdiff_t>(row) * bm.pitch;
                for (unsigned col = 0; col < bm.width; ++col) {
                    if (!(bits[col >> 3] & (0x80 >> (col & 7)))) continue;
                    const int px = pen + gs->bitmap_left + static_cast<int>(col);
                    if (px < 0 || px >= w) continue;
                    std::uint8_t* p = rgb + (static_cast<std::size_t>(py) * w + px) * 3;
                    p[0] = r;
                    p[1] = g;
                    p[2] = b;
                }
            }
            pen += static_cast<int>(gs->advance.x >> 6);
        }
    }

private:
    bool Load(char32_t ch, bool render) {
        if (!face_) return false;
        const FT_Int32 flags = FT_LOAD_TARGET_MONO | (render ? FT_LOAD_RENDER | FT_LOAD_MONOCHROME : 0);
        if (FT_Load_Char(face_, ch, flags) != 0) return false;
        return !render || face_->glyph->bitmap.pixel_mode == FT_PIXEL_MODE_MONO;
    }

    FT_Library lib_ = nullptr;
    FT_Face face_ = nullptr;
    int ascent_ = 0, height_ = 0;
};

namespace {

// Windows-1251 text as the characters FreeType draws.
std::u32string Characters(const std::string& cp1251) {
    const std::string u = qel::cp1251ToUtf8(cp1251);
    std::u32string out;
    for (std::size_t i = 0; i < u.size();) {
        const unsigned char c = static_cast<unsigned char>(u[i]);
        char32_t cp;
        int n;
        if (c < 0x80) cp = c, n = 1;
        else if ((c >> 5) == 6) cp = c & 0x1F, n = 2;
        else if ((c >> 4) == 14) cp = c & 0x0F, n = 3;
        else cp = c & 0x07, n = 4;
        for (int k = 1; k < n && i + static_cast<std::size_t>(k) < u.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(u[i + static_cast<std::size_t>(k)]) & 0x3F);
        out.push_back(cp);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

// The VCL's pixel height of a font of `points` on a 96-dot screen.
// A size of 0 or below is no size at all: the default 10 points are taken.
int PixelHeight(int points) { return ((points > 0 ? std::min(points, 200) : 10) * 96 + 36) / 72; }

// Reads one value by itself: a value that is missing or of another type keeps the default.
void ReadDword(HKEY k, const char* name, int& v) {
    DWORD type = 0, data = 0, size = sizeof data;
    if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof data)
        v = static_cast<int>(data);
}
void ReadColour(HKEY k, const char* name, std::uint32_t& v) {
    int c = static_cast<int>(v);
    ReadDword(k, name, c);
    v = static_cast<std::uint32_t>(c);
}
void ReadText(HKEY k, const char* name, std::string& v) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return;
    std::string s(size, '\0');
    if (size && RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(s.data()), &size) != ERROR_SUCCESS)
        return;
    s.resize(strnlen(s.data(), std::min<std::size_t>(size, 255)));
    v = s;
}

// KeyDate + KeyTime as the registry's DWORDs add up: any stored values, never an int overflow.
std::uint32_t DateTimeKeys(const OverlaySettings& s) {
    return static_cast<std::uint32_t>(s.keyDate) + static_cast<std::uint32_t>(s.keyTime);
}

// Date and time as the system's FormatDateTime gives them with the separators of a Russian
// system: "." between the parts of the date, ":" between those of the time.
std::string DateTimeText(const OverlaySettings& s, double time) {
    const Civil c = DecodeDateTime(time);
    char d[16], t[16];
    std::snprintf(d, sizeof d, "%.2d.%.2d.%.4d", c.day, c.month, c.year);
    std::snprintf(t, sizeof t, "%.2d:%.2d:%.2d", c.hour, c.minute, c.second);
    if (DateTimeKeys(s) == 2) return std::string(d) + "  " + t;
    return s.keyDate ? d : t;
}

// Position of a block (or of the linked box) of size A × B by its place; the y coordinate counts
// rows from the top and marks the block's lower edge.
void PlaceAt(int place, int W, int H, int A, int B, int h, int& x, int& y) {
    const int v = h + h / 2;
    switch (place) {
    case 1: x = h; y = v; break;
    case 2: x = (W - A) / 2; y = v; break;
    case 3: x = W - h - A; y = v; break;
    case 4: x = h; y = H - B; break;
    case 5: x = (W - A) / 2; y = H - B; break;
    default: x = W - h - A; y = H - B; break;  // 6
    }
}

// A place outside 1 to 6 takes the block's usual corner: the date and time at the bottom right,
// the text at the bottom left.
int ValidPlace(int place, int usual) { return place >= 1 && place <= 6 ? place : usual; }

}  // namespace

// ---------------------------------------------------------------- settings

ClassVideoText::ClassVideoText() {
    LoadSettings();
    face_ = std::make_unique<GlyphFace>(PixelHeight(s_.fontSize));
}

ClassVideoText::ClassVideoText(const OverlaySettings& settings) : s_(settings) {
    activeBlocks_ = (DateTimeKeys(s_) != 0 ? 1 : 0) | (s_.keyText != 0 ? 2 : 0);
    face_ = std::make_unique<GlyphFace>(PixelHeight(s_.fontSize));
}

ClassVideoText::~ClassVideoText() = default;

void ClassVideoText::LoadSettings() {
    HKEY user = nullptr, current = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\Software\\zq\\Ovlabel\\User\\", 0, KEY_READ, &user) == ERROR_SUCCESS) {
        if (RegOpenKeyExA(user, "Current", 0, KEY_READ, &current) == ERROR_SUCCESS) {
            ReadDword(current, "KeyDate", s_.keyDate);
            ReadDword(current, "KeyTime", s_.keyTime);
            ReadDword(current, "KeyText", s_.keyText);
            ReadDword(current, "LinkTextDate", s_.linkTextDate);
            ReadDword(current, "TextPlace", s_.textPlace);
            ReadDword(current, "PlaceDate", s_.placeDate);
            ReadDword(current, "PlaceText", s_.placeText);
            ReadText(current, "FontName", s_.fontName);
            ReadDword(current, "FontSize", s_.fontSize);
            ReadDword(current, "FontStyle", s_.fontStyle);
            ReadColour(current, "FontColor", s_.fontColor);
            ReadColour(current, "BorderColor", s_.borderColor);
            ReadDword(current, "BorderWidth", s_.borderWidth);
            ReadText(current, "Text", s_.text);
            ReadDword(current, "DrawBorder", s_.drawBorder);
            RegCloseKey(current);
        }
        RegCloseKey(user);
    }
    activeBlocks_ = (DateTimeKeys(s_) != 0 ? 1 : 0) | (s_.keyText != 0 ? 2 : 0);
}

int ClassVideoText::LineHeight() const { return face_->Ready() ? face_->Height() : 0; }

// ---------------------------------------------------------------- layout

void ClassVideoText::StampFrame(std::uint8_t* frame, int width, int height, double time, const char* text) {
    if (!frame || width < 2 || (width & 1) || height < 1 || !activeBlocks_) return;
    frame_ = frame;
    W_ = width;
    H_ = height;
    const bool showDate = activeBlocks_ & 1, showText = activeBlocks_ & 2;

    std::string txt = text && *text ? std::string(text) : s_.text;
    if (txt.empty() && showText) txt.assign(1, ' ');
    if (txt.size() > 127) txt.resize(127);
    const std::string dateText = showDate ? DateTimeText(s_, time) : std::string();

    int cx1 = 0, cy1 = 0, cx2 = 0, cy2 = 0;
    if (showDate) Measure(dateText, cx1, cy1);
    if (showText) Measure(txt, cx2, cy2);
    const int h = showText ? cy2 : cy1, u = h / 2, v = h + u;

    if (showDate && showText && s_.linkTextDate) {
        int tx = 0, ty = 0, dx = 0, dy = 0, A, B;
        switch (s_.textPlace) {
        case 16: ty = v; A = std::max(cx1, cx2); B = cy1 + cy2 + u; break;
        case 32: dx = cx2 + 2 * h; A = cx1 + cx2 + 2 * h; B = std::max(cy1, cy2); break;
        case 64: tx = cx1 + 2 * h; A = cx1 + cx2 + 2 * h; B = std::max(cy1, cy2); break;
        default: dy = v; A = std::max(cx1, cx2); B = cy1 + cy2 + u; break;  // 8
        }
        int x, y;
        PlaceAt(ValidPlace(s_.placeDate, 6), W_, H_, A, B, h, x, y);
        RenderBlock(text_, txt, x + tx, y + ty);
        RenderBlock(date_, dateText, x + dx, y + dy);
        return;
    }
    int x, y;
    if (showDate) {
        PlaceAt(ValidPlace(s_.placeDate, 6), W_, H_, cx1, cy1, h, x, y);
        RenderBlock(date_, dateText, x, y);
    }
    if (showText) {
        PlaceAt(ValidPlace(s_.placeText, 4), W_, H_, cx2, cy2, h, x, y);
        RenderBlock(text_, txt, x, y);
    }
}

void ClassVideoText::Measure(const std::string& text, int& cx, int& cy) const {
    cx = face_->Ready() ? face_->Width(Characters(text)) : 0;
    cy = LineHeight();
}

// ---------------------------------------------------------------- one block

void ClassVideoText::Render(Block& b, const std::string& text) {
    int cx, cy;
    Measure(text, cx, cy);
    b.cached = text;
    b.c = (cx + 5) & ~3;
    b.hh = cy + 2;
    // Drawn top row first, then turned into the frame's row order.
    std::vector<std::uint8_t> top(static_cast<std::size_t>(b.c) * b.hh * 3);
    for (std::size_t i = 0; i < top.size(); i += 3) {
        top[i] = b.key & 0xFF;
        top[i + 1] = (b.key >> 8) & 0xFF;
        top[i + 2] = (b.key >> 16) & 0xFF;
    }
    const std::u32string chars = Characters(text);
    if (s_.drawBorder)
        for (int i = 0; i <= 2; ++i)
            for (int j = 0; j <= 2; ++j) face_->Draw(chars, i, j, s_.borderColor, top.data(), b.c, b.hh);
    face_->Draw(chars, 1, 1, s_.fontColor, top.data(), b.c, b.hh);
    b.image.resize(top.size());
    const std::size_t row = static_cast<std::size_t>(b.c) * 3;
    for (int r = 0; r < b.hh; ++r)
        std::memcpy(&b.image[row * static_cast<std::size_t>(b.hh - 1 - r)], &top[row * static_cast<std::size_t>(r)], row);
}

void ClassVideoText::RenderBlock(Block& b, const std::string& text, int x, int y) {
    if (!b.created) {
        b.key = s_.drawBorder ? (s_.borderColor + s_.fontColor) / 2 : ~s_.fontColor & 0xFFFFFF;
        b.created = true;
        b.cached.assign(1, '\0');  // no text rendered yet
    }
    if (text != b.cached) Render(b, text);
    x &= ~1;  // whole pixel pairs of the 4:2:2 picture

    // The block covers columns x .. x + c - 1 and memory rows H - y .. H - y + hh - 1; only what
    // lies inside the frame is touched.
    const int col0 = std::max(x, 0), col1 = std::min(x + b.c, W_);
    const int row0 = std::max(H_ - y, 0), row1 = std::min(H_ - y + b.hh, H_);
    if (col0 >= col1 || row0 >= row1) return;
    const int cw = col1 - col0, ch = row1 - row0;
    const std::size_t step = static_cast<std::size_t>(W_) * 2;

    Saved save;
    save.offset = static_cast<std::size_t>(row0) * step + static_cast<std::size_t>(col0) * 2;
    save.rowBytes = static_cast<std::size_t>(cw) * 2;
    save.rows = ch;
    save.bytes.resize(save.rowBytes * static_cast<std::size_t>(ch));
    for (int r = 0; r < ch; ++r)
        std::memcpy(&save.bytes[save.rowBytes * static_cast<std::size_t>(r)], frame_ + save.offset + step * r,
                    save.rowBytes);

    std::uint8_t* area = frame_ + save.offset;
    rgb_.resize(static_cast<std::size_t>(cw) * ch * 3);
    if (qel_ippiYCrCb422ToRGB_8u_C2C3R(area, static_cast<int>(step), rgb_.data(), cw * 3, {cw, ch}) != 0) return;
    saved_.push_back(std::move(save));
    // The part of the block image that lies inside the frame, row by row.
    const std::size_t imageRow = static_cast<std::size_t>(b.c) * 3;
    for (int r = 0; r < ch; ++r) {
        const int br = row0 + r - (H_ - y);
        CopyOpaquePixels(&b.image[imageRow * static_cast<std::size_t>(br) + static_cast<std::size_t>(col0 - x) * 3],
                         &rgb_[static_cast<std::size_t>(cw) * 3 * r], cw, 1, b.key);
    }
    qel_ippiRGBToYCrCb422_8u_C3C2R(rgb_.data(), cw * 3, area, static_cast<int>(step), {cw, ch});
}

void ClassVideoText::CopyOpaquePixels(const std::uint8_t* src, std::uint8_t* dst, int width, int height,
                                      std::uint32_t key) {
    const std::uint8_t kr = key & 0xFF, kg = (key >> 8) & 0xFF, kb = (key >> 16) & 0xFF;
    const std::size_t n = static_cast<std::size_t>(width) * height;
    for (std::size_t i = 0; i < n; ++i, src += 3, dst += 3)
        if (src[0] != kr || src[1] != kg || src[2] != kb) std::memcpy(dst, src, 3);
}

void ClassVideoText::CopyCachedBlocks(std::uint8_t* frame) {
    if (frame) {
        const std::size_t step = static_cast<std::size_t>(W_) * 2;
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            for (int r = 0; r < it->rows; ++r)
                std::memcpy(frame + it->offset + step * r, &it->bytes[it->rowBytes * static_cast<std::size_t>(r)],
                            it->rowBytes);
    }
    saved_.clear();
}

}  // namespace qel::avi
