// The date, time and text overlay stamped into frames before they are encoded.
//
// What is shown, where and in which colours comes from the registry values under
// HKEY_LOCAL_MACHINE "\Software\zq\Ovlabel\User\Current", read once when the overlay is created.
// Glyphs are drawn with FreeType from the pinned face DejaVu Sans Bold (monochrome, hinted),
// whatever font name the settings give; texts are Windows-1251.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qel::avi {

struct OverlaySettings {
    int keyDate = 0;          // "KeyDate": show the date
    int keyTime = 0;          // "KeyTime": show the time
    int keyText = 0;          // "KeyText": show the text block
    int linkTextDate = 0;     // "LinkTextDate": lay the two blocks out together
    int textPlace = 8;        // "TextPlace": 8, 16, 32 or 64 for linked blocks
    int placeDate = 6;        // "PlaceDate": 1..6 (top left, centre, right; bottom left, centre, right)
    int placeText = 0;        // "PlaceText": 1..6
    std::string fontName = "System";  // "FontName" (the pinned face is drawn whatever it says)
    int fontSize = 10;        // "FontSize" in points
    int fontStyle = 0;        // "FontStyle": read, not applied (always bold)
    std::uint32_t fontColor = 0;           // "FontColor" 0x00BBGGRR
    std::uint32_t borderColor = 0xC0DCC0;  // "BorderColor"
    int borderWidth = 0;      // "BorderWidth": read, not used
    std::string text;         // "Text": shown when a frame brings no text (Windows-1251)
    int drawBorder = 0;       // "DrawBorder": outline the letters
};

class GlyphFace;

class ClassVideoText {
public:
    ClassVideoText();  // reads the settings
    explicit ClassVideoText(const OverlaySettings& settings);
    ~ClassVideoText();
    ClassVideoText(const ClassVideoText&) = delete;
    ClassVideoText& operator=(const ClassVideoText&) = delete;

    // Bit 0: date or time shown; bit 1: text block shown.
    int GetActiveBlocks() const { return activeBlocks_; }
    const OverlaySettings& Settings() const { return s_; }
    // Stamps the shown blocks into a packed YCrCb 4:2:2 frame (bottom row first, rows of
    // width × 2 bytes), with the date and time of `time` and `text` (Windows-1251; null or empty:
    // the setting "Text"). Every block is clipped to the frame.
    void StampFrame(std::uint8_t* frame, int width, int height, double time, const char* text);
    // Restores the frame under the blocks stamped since the last restore, the last stamped first,
    // so that blocks that overlap leave nothing of each other behind.
    void CopyCachedBlocks(std::uint8_t* frame);
    // Copies the pixels of `src` (3 bytes each, R G B) whose colour differs from `key`
    // (0x00BBGGRR) onto `dst`; both width × height, rows of width × 3 bytes.
    static void CopyOpaquePixels(const std::uint8_t* src, std::uint8_t* dst, int width, int height, std::uint32_t key);

    // The height of a text line in the overlay's font (h of the layout).
    int LineHeight() const;

private:
    struct Block {
        bool created = false;
        std::uint32_t key = 0;
        std::string cached;               // the text the image shows
        int c = 0, hh = 0;                // image size
        std::vector<std::uint8_t> image;  // c × hh pixels, R G B, bottom row first
    };
    struct Saved {
        std::size_t offset = 0;   // of the first byte in the frame
        std::size_t rowBytes = 0;
        int rows = 0;
        std::vector<std::uint8_t> bytes;
    };

    void LoadSettings();
    void Measure(const std::string& text, int& cx, int& cy) const;
    void RenderBlock(Block& b, const std::string& text, int x, int y);
    void Render(Block& b, const std::string& text);

    OverlaySettings s_;
    int activeBlocks_ = 0;
    std::unique_ptr<GlyphFace> face_;
    Block date_, text_;
    std::vector<Saved> saved_;
    std::vector<std::uint8_t> rgb_;
    // The frame being stamped.
    std::uint8_t* frame_ = nullptr;
    int W_ = 0, H_ = 0;
};

}  // namespace qel::avi
