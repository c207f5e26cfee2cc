// Font lookup and text measuring for psfilter's watermark placement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct CVTextExtent {
  double width = 0;   // advance width of the text set in one line, in points
  double height = 0;  // the font's line height, in points
};

// The font file fontconfig picks for a family name; a family that is not installed falls back to
// fontconfig's default match. None only when fontconfig finds no font at all.
std::optional<std::string> CVFontFileForName(std::string_view fontName,
                                             std::string* matchedFamily = nullptr);

// Measures the text in the named font at the size in points. Never fails: without any usable
// font it estimates half the size per character and 1.2 times the size as the line height.
CVTextExtent CVMeasureText(std::string_view text, std::string_view fontName, double size);
