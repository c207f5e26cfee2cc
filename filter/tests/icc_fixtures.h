// Hand-made ICC profile bytes for the profile tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Hand-made ICC profile bytes for tests: a header, a tag table and the tags' data behind it.
namespace iccfixtures {

inline constexpr std::uint32_t kDesc = 0x64657363;
inline constexpr std::uint32_t kCprt = 0x63707274;

inline void putBigEndian32(std::string& s, std::size_t at, std::uint32_t v) {
  s[at] = static_cast<char>(v >> 24);
  s[at + 1] = static_cast<char>(v >> 16);
  s[at + 2] = static_cast<char>(v >> 8);
  s[at + 3] = static_cast<char>(v);
}

inline std::string bigEndian32(std::uint32_t v) {
  std::string s(4, '\0');
  putBigEndian32(s, 0, v);
  return s;
}

// Version 2 text description data: type, reserved, ASCII count with the NUL, the text, the NUL.
inline std::string textDescription(const std::string& text) {
  return "desc" + std::string(4, '\0') + bigEndian32(static_cast<std::uint32_t>(text.size() + 1)) +
         text + std::string(1, '\0');
}

struct TagData {
  std::uint32_t signature;
  std::string data;
};

// The tags' data is laid out behind the table in order; the size field holds the real length.
inline std::string buildProfile(const std::string& model, const std::vector<TagData>& tags) {
  std::string profile(128, '\0');
  profile.replace(52, 4, model);
  profile += bigEndian32(static_cast<std::uint32_t>(tags.size()));
  auto offset = static_cast<std::uint32_t>(132 + 12 * tags.size());
  std::string data;
  for (const auto& tag : tags) {
    profile += bigEndian32(tag.signature) + bigEndian32(offset) +
               bigEndian32(static_cast<std::uint32_t>(tag.data.size()));
    data += tag.data;
    offset += static_cast<std::uint32_t>(tag.data.size());
  }
  profile += data;
  putBigEndian32(profile, 0, static_cast<std::uint32_t>(profile.size()));
  return profile;
}

}  // namespace iccfixtures
