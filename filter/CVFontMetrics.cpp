// Text width and height for the watermark, from the fonts module or an estimate without it.
#include "CVFontMetrics.h"

#include "CVModules.h"

namespace {

const CVFontsModuleFunctions* fontsModule() {
  using Entry = const CVFontsModuleFunctions* (*)();
  // The static is set once, by the first call, so a module or entry point that was not found then
  // stays null for the rest of the process and is not looked for again.
  static const CVFontsModuleFunctions* functions = [] {
    auto entry = reinterpret_cast<Entry>(CVModuleSymbol(CVFontsModuleName, "CVFontsModuleEntry"));
    return entry != nullptr ? entry() : nullptr;
  }();
  return functions;
}

CVTextExtent estimate(std::string_view text, double size) {
  std::size_t characters = 0;
  for (const char c : text) {
    // Count code points, not bytes.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++characters;
    }
  }
  // Ten characters at 12 points give a width of 60 and a height of 14.4.
  return CVTextExtent{0.5 * size * static_cast<double>(characters), 1.2 * size};
}

}  // namespace

std::optional<std::string> CVFontFileForName(std::string_view fontName,
                                             std::string* matchedFamily) {
  const auto* module = fontsModule();
  if (module == nullptr) {
    return std::nullopt;
  }
  return module->fontFileForName(fontName, matchedFamily);
}

CVTextExtent CVMeasureText(std::string_view text, std::string_view fontName, double size) {
  // The estimate must come first: the module overwrites only the fields it could measure, so the
  // result may hold a measured width beside an estimated height.
  CVTextExtent extent = estimate(text, size);
  if (const auto* module = fontsModule()) {
    module->measureText(text, fontName, size, extent);
  }
  return extent;
}
