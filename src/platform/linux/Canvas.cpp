#include "platform/Canvas.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace zelvo::platform {

namespace {

// The Windows default user-interface font is 8 pt at 96 dpi, an em of 11 pixels.
constexpr int kUiFontPixelHeight = 11;
constexpr const char* kUiFontPattern = "sans-serif";
// The largest pixel store a canvas may ask for.
constexpr long long kMaxPixelBytes = 64LL * 1024 * 1024;
constexpr char32_t kReplacementCharacter = 0xFFFD;

// One rendered glyph: coverage 0..255 per pixel, placed relative to the pen.
struct Glyph {
  int left = 0;  // from the pen to the first column
  int top = 0;   // from the baseline up to the first row
  int width = 0;
  int rows = 0;
  long advance = 0;  // 26.6 pixels
  std::vector<uint8_t> coverage;
};

struct FtLibraryDeleter {
  void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FtFaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
struct FcConfigDeleter {
  void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
struct FcPatternDeleter {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};

// The process's user-interface font, loaded once. FreeType objects are not
// safe to use from several threads at once: `lock` guards the face and the
// glyph cache for whichever thread draws.
struct UiFont {
  std::mutex lock;
  std::unique_ptr<FT_LibraryRec_, FtLibraryDeleter> library;  // set once at load
  std::unique_ptr<FT_FaceRec_, FtFaceDeleter> face;           // set once at load; null: no font
  std::unordered_map<FT_UInt, Glyph> glyphs;                  // guarded by lock
};

// Asks fontconfig for the file of the best sans-serif face; empty when none.
bool FindFontFile(std::string* file, int* index) {
  std::unique_ptr<FcConfig, FcConfigDeleter> config(FcInitLoadConfigAndFonts());
  if (!config) return false;
  std::unique_ptr<FcPattern, FcPatternDeleter> pattern(
      FcNameParse(reinterpret_cast<const FcChar8*>(kUiFontPattern)));
  if (!pattern) return false;
  FcConfigSubstitute(config.get(), pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcPattern, FcPatternDeleter> match(
      FcFontMatch(config.get(), pattern.get(), &result));
  if (!match) return false;
  FcChar8* path = nullptr;
  if (FcPatternGetString(match.get(), FC_FILE, 0, &path) != FcResultMatch || path == nullptr) {
    return false;
  }
  *file = reinterpret_cast<const char*>(path);
  if (FcPatternGetInteger(match.get(), FC_INDEX, 0, index) != FcResultMatch) *index = 0;
  return true;
}

UiFont* LoadUiFont() {
  auto* font = new UiFont;
  std::string file;
  int index = 0;
  if (!FindFontFile(&file, &index)) return font;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return font;
  font->library.reset(library);
  FT_Face face = nullptr;
  if (FT_New_Face(library, file.c_str(), index, &face) != 0) return font;
  std::unique_ptr<FT_FaceRec_, FtFaceDeleter> owned(face);
  if (FT_Set_Pixel_Sizes(face, 0, kUiFontPixelHeight) != 0) return font;
  font->face = std::move(owned);
  return font;
}

UiFont& Font() {
  // Loaded by the first drawing thread; the others wait for it. Kept until exit.
  static UiFont* font = LoadUiFont();
  return *font;
}

// Renders (or finds in the cache) one glyph. Caller holds font.lock.
const Glyph& RenderGlyph(UiFont& font, FT_UInt index) {
  if (auto found = font.glyphs.find(index); found != font.glyphs.end()) return found->second;
  Glyph glyph;
  FT_Face face = font.face.get();
  if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL) == 0) {
    glyph.advance = face->glyph->advance.x;
    if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
      const FT_Bitmap& bitmap = face->glyph->bitmap;
      bool gray = bitmap.pixel_mode == FT_PIXEL_MODE_GRAY;
      bool mono = bitmap.pixel_mode == FT_PIXEL_MODE_MONO;
      if ((gray || mono) && bitmap.pitch > 0) {
        glyph.left = face->glyph->bitmap_left;
        glyph.top = face->glyph->bitmap_top;
        glyph.width = static_cast<int>(bitmap.width);
        glyph.rows = static_cast<int>(bitmap.rows);
        glyph.coverage.resize(static_cast<size_t>(glyph.width) * glyph.rows);
        for (int row = 0; row < glyph.rows; ++row) {
          const uint8_t* source = bitmap.buffer + static_cast<ptrdiff_t>(row) * bitmap.pitch;
          for (int column = 0; column < glyph.width; ++column) {
            uint8_t value = gray                                             ? source[column]
                            : ((source[column / 8] >> (7 - column % 8)) & 1) ? 255
                                                                             : 0;
            glyph.coverage[static_cast<size_t>(row) * glyph.width + column] = value;
          }
        }
      }
    }
  }
  return font.glyphs.emplace(index, std::move(glyph)).first->second;
}

// Decodes UTF-8; malformed sequences become U+FFFD, one per bad byte.
std::vector<char32_t> DecodeUtf8(const std::string& text) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<uint8_t>(text[i]);
    int length = byte < 0x80           ? 1
                 : (byte >> 5) == 0x6  ? 2
                 : (byte >> 4) == 0xE  ? 3
                 : (byte >> 3) == 0x1E ? 4
                                       : 0;
    char32_t code = length == 1   ? byte
                    : length == 2 ? byte & 0x1F
                    : length == 3 ? byte & 0x0F
                                  : byte & 0x07;
    bool valid = length > 0 && i + length <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      auto next = static_cast<uint8_t>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && code >= kSmallest[length] && code <= 0x10FFFF &&
            !(code >= 0xD800 && code <= 0xDFFF);
    out.push_back(valid ? code : kReplacementCharacter);
    i += valid ? static_cast<size_t>(length) : 1;
  }
  return out;
}

int FloorHalf(int value) {
  return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

// A 24-bit surface in one block of memory. Not synchronised: one thread
// draws on a canvas at a time (several canvases may draw at once).
class DibCanvas final : public Canvas {
 public:
  DibCanvas(int width, int rows, bool topDown, int stride, std::unique_ptr<uint8_t[]> pixels)
      : width_(width),
        rows_(rows),
        topDown_(topDown),
        stride_(stride),
        pixels_(std::move(pixels)) {}

  int Width() const override { return width_; }
  int Height() const override { return rows_; }
  bool TopDown() const override { return topDown_; }
  int Stride() const override { return stride_; }
  uint8_t* Pixels() override { return pixels_.get(); }

  void Fill(const Rect& rect, uint8_t red, uint8_t green, uint8_t blue) override {
    Rect clip = Clip(rect);
    for (int y = clip.top; y < clip.bottom; ++y) {
      uint8_t* pixel = Row(y) + static_cast<ptrdiff_t>(clip.left) * 3;
      for (int x = clip.left; x < clip.right; ++x, pixel += 3) {
        pixel[0] = blue;
        pixel[1] = green;
        pixel[2] = red;
      }
    }
  }

  void Blit32(int x, int y, int width, int height, const uint8_t* pixels, int stride) override {
    if (pixels == nullptr || width <= 0 || height <= 0) return;
    // Clip in 64 bits: a far-off origin plus the size must not overflow.
    long long left = std::max<long long>(x, 0);
    long long top = std::max<long long>(y, 0);
    long long right = std::min<long long>(static_cast<long long>(x) + width, width_);
    long long bottom = std::min<long long>(static_cast<long long>(y) + height, rows_);
    for (long long row = top; row < bottom; ++row) {
      const uint8_t* source = pixels + (row - y) * stride + (left - x) * 4;
      uint8_t* target = Row(static_cast<int>(row)) + left * 3;
      for (long long column = left; column < right; ++column, source += 4, target += 3) {
        target[0] = source[0];
        target[1] = source[1];
        target[2] = source[2];
      }
    }
  }

  bool DrawText(const Rect& rect, const std::string& utf8, uint8_t red, uint8_t green,
                uint8_t blue) override {
    UiFont& font = Font();
    if (!font.face) return false;
    Rect clip = Clip(rect);
    std::vector<char32_t> text = DecodeUtf8(utf8);

    std::lock_guard<std::mutex> guard(font.lock);
    FT_Face face = font.face.get();
    std::vector<std::pair<long, const Glyph*>> line;  // pen (26.6) and glyph
    long pen = 0;
    for (char32_t code : text) {
      const Glyph& glyph = RenderGlyph(font, FT_Get_Char_Index(face, code));
      line.emplace_back(pen, &glyph);
      pen += glyph.advance;
    }
    // One line, centred across the rectangle, its top at the rectangle's top
    // (what DT_CENTER alone does on Windows).
    int textWidth = static_cast<int>((pen + 32) >> 6);
    int ascender = static_cast<int>(face->size->metrics.ascender >> 6);
    int originX = rect.left + FloorHalf(rect.right - rect.left - textWidth);
    int baseline = rect.top + ascender;

    const uint8_t colour[3] = {blue, green, red};
    for (const auto& [glyphPen, glyph] : line) {
      int glyphX = originX + static_cast<int>((glyphPen + 32) >> 6) + glyph->left;
      int glyphY = baseline - glyph->top;
      int firstRow = std::max(0, clip.top - glyphY);
      int lastRow = std::min(glyph->rows, clip.bottom - glyphY);
      int firstColumn = std::max(0, clip.left - glyphX);
      int lastColumn = std::min(glyph->width, clip.right - glyphX);
      for (int row = firstRow; row < lastRow; ++row) {
        const uint8_t* coverage = glyph->coverage.data() + static_cast<size_t>(row) * glyph->width;
        uint8_t* target = Row(glyphY + row) + static_cast<ptrdiff_t>(glyphX + firstColumn) * 3;
        for (int column = firstColumn; column < lastColumn; ++column, target += 3) {
          unsigned alpha = coverage[column];
          if (alpha == 0) continue;
          for (int channel = 0; channel < 3; ++channel) {
            target[channel] = static_cast<uint8_t>(
                (target[channel] * (255 - alpha) + colour[channel] * alpha + 127) / 255);
          }
        }
      }
    }
    return true;
  }

 private:
  // `y` counts from the top row, whichever way the rows are stored.
  uint8_t* Row(int y) {
    return pixels_.get() + static_cast<ptrdiff_t>(topDown_ ? y : rows_ - 1 - y) * stride_;
  }

  Rect Clip(const Rect& rect) const {
    Rect clip{std::max(rect.left, 0), std::max(rect.top, 0), std::min(rect.right, width_),
              std::min(rect.bottom, rows_)};
    if (clip.right < clip.left) clip.right = clip.left;
    if (clip.bottom < clip.top) clip.bottom = clip.top;
    return clip;
  }

  const int width_;
  const int rows_;
  const bool topDown_;
  const int stride_;
  const std::unique_ptr<uint8_t[]> pixels_;
};

}  // namespace

std::unique_ptr<Canvas> CreateCanvas(int width, int height) {
  if (width <= 0 || height == 0) return nullptr;  // a DIB needs a positive width
  long long rows = std::llabs(static_cast<long long>(height));
  // width x rows fits in 64 bits; x 3 might not, so compare against a third of the limit.
  if (static_cast<long long>(width) * rows > kMaxPixelBytes / 3) return nullptr;
  int stride = (width * 3 + 3) & ~3;
  std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[stride * rows]());
  if (!pixels) return nullptr;
  return std::make_unique<DibCanvas>(width, static_cast<int>(rows), height < 0, stride,
                                     std::move(pixels));
}

}  // namespace zelvo::platform
