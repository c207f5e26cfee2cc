// psfilter's fonts module: fontconfig finds the font, FreeType measures the text.
#include "CVModules.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <memory>

namespace {

template <class T, void (*Destroy)(T*)>
struct Deleter {
  // The destroy function is a template argument rather than a stored pointer, so the handles below
  // carry no state beyond the object they own.
  void operator()(T* p) const {
    if (p != nullptr) {
      Destroy(p);
    }
  }
};
using PatternPtr = std::unique_ptr<FcPattern, Deleter<FcPattern, FcPatternDestroy>>;
using BlobPtr = std::unique_ptr<hb_blob_t, Deleter<hb_blob_t, hb_blob_destroy>>;
using FacePtr = std::unique_ptr<hb_face_t, Deleter<hb_face_t, hb_face_destroy>>;
using FontPtr = std::unique_ptr<hb_font_t, Deleter<hb_font_t, hb_font_destroy>>;
using BufferPtr = std::unique_ptr<hb_buffer_t, Deleter<hb_buffer_t, hb_buffer_destroy>>;

struct FreeTypeFace {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~FreeTypeFace() {
    // The face goes first, because closing the library also frees the faces still open in it and
    // would leave this pointer dangling.
    if (face != nullptr) {
      FT_Done_Face(face);
    }
    if (library != nullptr) {
      FT_Done_FreeType(library);
    }
  }
};

struct FontFile {
  std::string path;
  int index = 0;
};

std::optional<FontFile> matchFont(std::string_view fontName, std::string* matchedFamily) {
  if (FcInit() == FcFalse) {
    return std::nullopt;
  }
  PatternPtr pattern(FcPatternCreate());
  if (!pattern) {
    return std::nullopt;
  }
  // The view need not end in a null byte, which fontconfig requires, so the name is copied. An
  // empty name asks for Helvetica.
  const std::string name(fontName.empty() ? std::string_view("Helvetica") : fontName);
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  // Both substitutions have to run before FcFontMatch, which expects a pattern that the
  // configuration's rules and the defaults have already completed.
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  PatternPtr match(FcFontMatch(nullptr, pattern.get(), &result));
  if (!match) {
    return std::nullopt;
  }
  // The strings read from the match belong to it and go when it is destroyed, hence the copies
  // into std::string.
  FcChar8* file = nullptr;
  if (FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch || file == nullptr) {
    return std::nullopt;
  }
  FontFile font;
  font.path = reinterpret_cast<const char*>(file);
  // One file can hold several faces, as a font collection does; the index says which one matched
  // and stays 0 when the pattern has none.
  int index = 0;
  if (FcPatternGetInteger(match.get(), FC_INDEX, 0, &index) == FcResultMatch) {
    font.index = index;
  }
  if (matchedFamily != nullptr) {
    FcChar8* family = nullptr;
    // A match without a family name gives an empty string, not the caller's old text. The failure
    // returns above leave the caller's string untouched.
    matchedFamily->clear();
    if (FcPatternGetString(match.get(), FC_FAMILY, 0, &family) == FcResultMatch &&
        family != nullptr) {
      *matchedFamily = reinterpret_cast<const char*>(family);
    }
  }
  return font;
}

// Shaped advance in font units, so kerning and ligatures count.
std::optional<double> shapedAdvance(const FontFile& font, std::string_view text,
                                    unsigned& unitsPerEm) {
  BlobPtr blob(hb_blob_create_from_file_or_fail(font.path.c_str()));
  if (!blob) {
    return std::nullopt;
  }
  FacePtr face(hb_face_create(blob.get(), static_cast<unsigned>(font.index)));
  unitsPerEm = hb_face_get_upem(face.get());
  if (unitsPerEm == 0) {
    return std::nullopt;
  }
  FontPtr hbFont(hb_font_create(face.get()));
  // With the scale equal to the units per em, positions come back in font units. An advance of
  // 5000 at 1000 units per em then makes 60 points at size 12.
  hb_font_set_scale(hbFont.get(), static_cast<int>(unitsPerEm), static_cast<int>(unitsPerEm));
  BufferPtr buffer(hb_buffer_create());
  hb_buffer_add_utf8(buffer.get(), text.data(), static_cast<int>(text.size()), 0,
                     static_cast<int>(text.size()));
  // Shaping needs a direction and script, which are taken here from the text itself.
  hb_buffer_guess_segment_properties(buffer.get());
  hb_shape(hbFont.get(), buffer.get(), nullptr, 0);
  unsigned count = 0;
  const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer.get(), &count);
  double advance = 0;
  for (unsigned i = 0; i < count; ++i) {
    advance += positions[i].x_advance;
  }
  return advance;
}

// Line height from the unscaled units: rounded pixel metrics would depend on the size.
std::optional<double> lineHeightInUnits(const FontFile& font, unsigned& unitsPerEm) {
  // The holder releases whatever was opened on every return, including a library whose face failed
  // to load.
  FreeTypeFace ft;
  if (FT_Init_FreeType(&ft.library) != 0 ||
      FT_New_Face(ft.library, font.path.c_str(), font.index, &ft.face) != 0 ||
      ft.face->units_per_EM == 0) {
    return std::nullopt;
  }
  // Zero was refused above, so measureText can divide by this value.
  unitsPerEm = ft.face->units_per_EM;
  double height = ft.face->height;
  if (height <= 0) {
    // The descender is normally negative, so subtracting it adds the depth: 800 and -200 give
    // 1000.
    height = static_cast<double>(ft.face->ascender) - static_cast<double>(ft.face->descender);
  }
  if (height <= 0) {
    return std::nullopt;
  }
  return height;
}

std::optional<std::string> fontFileForName(std::string_view fontName, std::string* matchedFamily) {
  auto font = matchFont(fontName, matchedFamily);
  if (!font) {
    return std::nullopt;
  }
  return font->path;
}

void measureText(std::string_view text, std::string_view fontName, double size,
                 CVTextExtent& extent) {
  // Without a match the extent keeps what the caller put in it, which is how the estimate in
  // CVMeasureText survives.
  const auto font = matchFont(fontName, nullptr);
  if (!font) {
    return;
  }
  unsigned shapeUnits = 0;
  if (const auto advance = shapedAdvance(*font, text, shapeUnits)) {
    // Width and height are each scaled by the units per em reported by the library that measured
    // them, and either can fail without affecting the other.
    extent.width = *advance * size / shapeUnits;
  }
  unsigned heightUnits = 0;
  if (const auto height = lineHeightInUnits(*font, heightUnits)) {
    extent.height = *height * size / heightUnits;
  }
}

}  // namespace

// C linkage keeps the symbol's name unmangled, so CVModuleSymbol can find it by the plain string.
extern "C" const CVFontsModuleFunctions* CVFontsModuleEntry() {
  // Static, because the caller keeps the returned pointer long after this call.
  static const CVFontsModuleFunctions functions{fontFileForName, measureText};
  return &functions;
}
