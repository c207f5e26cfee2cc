// Safe PostScript literals for the toolkit's generated code: strings that cannot end early.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A PostScript string literal, parentheses included, that shows `text`: UTF-8 becomes ISO Latin-1
// (characters outside it become "?"), and parentheses, backslashes and every byte outside
// printable ASCII are escaped, so no value can end the string early.
std::string PostScriptString(std::string_view utf8);

// A number as PostScript reads it: fixed notation, a point as decimal separator.
std::string PostScriptNumber(double value);

// A finite number written the way the filter writes them ("12", "-3.5", "1e2"); none otherwise.
std::optional<double> ParseNumber(std::string_view text);

// Numbers separated by commas, exactly `count` of them; none otherwise.
std::optional<std::vector<double>> ParseNumberList(std::string_view text, std::size_t count);
