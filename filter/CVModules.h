// psfilter's optional modules (fonts, LDAP), loaded only when a job needs them.
#pragma once

// The parts of psfilter that need large libraries live in modules of their own, loaded only when a
// job needs them: a plain job then binds neither the font stack nor the LDAP client at start-up.
// A module that cannot be loaded leaves the filter on the fall-back it has without fonts or
// without a directory.

#include "CVDirectory.h"
#include "CVFontMetrics.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* CVFontsModuleName = "psfilter-fonts.so";
inline constexpr const char* CVLDAPModuleName = "psfilter-ldap.so";

struct CVFontsModuleFunctions {
  std::optional<std::string> (*fontFileForName)(std::string_view fontName,
                                                std::string* matchedFamily);
  // Replaces the parts of the estimate it can measure.
  void (*measureText)(std::string_view text, std::string_view fontName, double size,
                      CVTextExtent& extent);
};

struct CVLDAPModuleFunctions {
  std::unique_ptr<CVDirectoryService> (*makeDirectoryService)();
};

// Each module's one exported symbol.
extern "C" const CVFontsModuleFunctions* CVFontsModuleEntry();
extern "C" const CVLDAPModuleFunctions* CVLDAPModuleEntry();

// The module's entry symbol, loaded once and kept for the life of the process; none (and the
// loader's reason in `error`) when the module or the symbol cannot be loaded. The module is looked
// up in the program's library search folders, where the filter's run path names the module folder.
void* CVModuleSymbol(const char* moduleName, const char* symbol, std::string* error = nullptr);
