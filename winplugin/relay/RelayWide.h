// UTF-8 text as the UTF-16 that the Win32 calls take; only the Windows build has it.
#pragma once

#include <string>

// Empty for empty text and for text that is not UTF-8 (RelayWide_win.cpp).
std::wstring relayWide(const std::string& utf8);
