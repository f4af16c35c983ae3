// The drawing surface as GDI has it: a 24-bit DIB section selected into a
// memory device context compatible with the screen, filled with FillRect,
// bitmaps copied with SetDIBitsToDevice and text drawn with DrawTextW in the
// default user-interface font.
#include <windows.h>
// windows.h names these as macros for its A/W pairs; ours are plain names.
#undef DrawText

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Canvas.h"

namespace zelvo::platform {

namespace {

// The largest pixel store a canvas may ask for (as on Linux).
constexpr long long kMaxPixelBytes = 64LL * 1024 * 1024;

std::wstring Utf16(const std::string& utf8) {
  if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(utf8.size());
  // Without MB_ERR_INVALID_CHARS malformed bytes become U+FFFD, as on Linux.
  int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

// One DIB section and the memory device context it is selected into. Not
// synchronised: one thread draws on a canvas at a time. GDI may batch calls,
// so every drawing call flushes before it returns and the pixels are current
// whenever the caller reads them.
class GdiCanvas final : public Canvas {
 public:
  GdiCanvas(HDC dc, HBITMAP bitmap, HGDIOBJ previous, uint8_t* pixels, int width, int rows,
            bool topDown, int stride)
      : dc_(dc),
        bitmap_(bitmap),
        previous_(previous),
        pixels_(pixels),
        width_(width),
        rows_(rows),
        topDown_(topDown),
        stride_(stride) {}

  ~GdiCanvas() override {
    // The section is taken out of the context before either is deleted.
    SelectObject(dc_, previous_);
    DeleteDC(dc_);
    DeleteObject(bitmap_);
  }

  GdiCanvas(const GdiCanvas&) = delete;
  GdiCanvas& operator=(const GdiCanvas&) = delete;

  int Width() const override { return width_; }
  int Height() const override { return rows_; }
  bool TopDown() const override { return topDown_; }
  int Stride() const override { return stride_; }
  uint8_t* Pixels() override {
    GdiFlush();
    return pixels_;
  }

  void Fill(const Rect& rect, uint8_t red, uint8_t green, uint8_t blue) override {
    RECT area{rect.left, rect.top, rect.right, rect.bottom};
    // The picture's black is the stock brush; other colours get a brush of their own.
    const bool black = red == 0 && green == 0 && blue == 0;
    HBRUSH brush = black ? static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))
                         : CreateSolidBrush(RGB(red, green, blue));
    if (brush == nullptr) return;
    FillRect(dc_, &area, brush);  // right and bottom are exclusive, as in Rect
    if (!black) DeleteObject(brush);
    GdiFlush();
  }

  void Blit32(int x, int y, int width, int height, const uint8_t* pixels, int stride) override {
    if (pixels == nullptr || width <= 0 || height <= 0 || stride < 0) return;
    if (static_cast<long long>(width) * 4 > stride) return;
    // SetDIBitsToDevice takes rows of exactly width x 4 bytes: a wider stride
    // is handed over as a wider bitmap of which the first `width` columns are
    // copied. A stride that is no whole number of pixels is copied row by row.
    std::vector<uint8_t> packed;
    const uint8_t* rows = pixels;
    int bitmapWidth = stride / 4;
    if (stride % 4 != 0) {
      packed.resize(static_cast<size_t>(width) * 4 * static_cast<size_t>(height));
      for (int row = 0; row < height; ++row) {
        std::copy_n(pixels + static_cast<ptrdiff_t>(row) * stride, static_cast<size_t>(width) * 4,
                    packed.begin() + static_cast<ptrdiff_t>(row) * width * 4);
      }
      rows = packed.data();
      bitmapWidth = width;
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = bitmapWidth;
    info.bmiHeader.biHeight = -height;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    info.bmiHeader.biXPelsPerMeter = 11811;
    info.bmiHeader.biYPelsPerMeter = 11811;
    // Whatever falls outside the surface is clipped by GDI.
    SetDIBitsToDevice(dc_, x, y, static_cast<DWORD>(width), static_cast<DWORD>(height), 0, 0, 0,
                      static_cast<UINT>(height), rows, &info, DIB_RGB_COLORS);
    GdiFlush();
  }

  bool DrawText(const Rect& rect, const std::string& utf8, uint8_t red, uint8_t green,
                uint8_t blue) override {
    std::wstring text = Utf16(utf8);
    RECT area{rect.left, rect.top, rect.right, rect.bottom};
    SetTextColor(dc_, RGB(red, green, blue));
    // The context's default opaque background mode, with a black background.
    SetBkColor(dc_, RGB(0, 0, 0));
    // DT_CENTER alone: one line, centred across the rectangle, its top at
    // the rectangle's top, clipped to it.
    int drawn = ::DrawTextW(dc_, text.c_str(), static_cast<int>(text.size()), &area, DT_CENTER);
    GdiFlush();
    return drawn != 0 || text.empty();
  }

 private:
  const HDC dc_;
  const HBITMAP bitmap_;
  const HGDIOBJ previous_;  // the context's own bitmap, put back before deleting
  uint8_t* const pixels_;
  const int width_;
  const int rows_;
  const bool topDown_;
  const int stride_;
};

}  // namespace

std::unique_ptr<Canvas> CreateCanvas(int width, int height) {
  if (width <= 0 || height == 0 || height == INT_MIN) return nullptr;
  long long rows = std::llabs(static_cast<long long>(height));
  if (static_cast<long long>(width) * rows > kMaxPixelBytes / 3) return nullptr;
  const int stride = (width * 3 + 3) & ~3;

  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  if (dc == nullptr) return nullptr;

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // negative: top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr || bits == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    DeleteDC(dc);
    return nullptr;
  }
  HGDIOBJ previous = SelectObject(dc, bitmap);
  // The default user-interface font; a fresh context would draw in the
  // bold system font instead.
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  return std::make_unique<GdiCanvas>(dc, bitmap, previous, static_cast<uint8_t*>(bits), width,
                                     static_cast<int>(rows), height < 0, stride);
}

}  // namespace zelvo::platform
