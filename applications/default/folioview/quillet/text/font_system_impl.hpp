#pragma once
// The font system's inside, shared by the layout code of this module only.

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "quillet/text/font_system.hpp"

namespace folioview::quillet {

struct FontFace {
  std::string path;
  int index = 0;
  std::string family;
  FT_Face ft = nullptr;
  hb_face_t* hb = nullptr;
  bool color = false;    // colour bitmaps (emoji)
  bool oblique = false;  // italic asked for, the face has none: slanted when drawn
  bool embolden = false;
  std::unordered_map<std::uint32_t, hb_font_t*> fonts;  // by the size's bit pattern
};

// The faces that serve one (family, weight, style) request, best first.
struct FontChoice {
  std::vector<FcPattern*> candidates;  // owned by `set`
  FcFontSet* set = nullptr;
  std::vector<int> face_ids;           // -1: not opened yet; -2: unusable
  std::array<std::int32_t, 128> ascii{};  // face per ASCII code point, -1 unknown
  std::unordered_map<char32_t, std::uint32_t> others;
  std::unordered_map<char32_t, std::uint32_t> emoji;
  bool italic = false;
  int weight = 400;
};

// Drawn as a colour emoji unless a text variation selector follows.
bool emoji_presentation(char32_t c);

struct FaceMetrics {
  float ascent = 0;
  float descent = 0;  // positive, below the baseline
};

struct FontSystem::Impl {
  Impl();
  ~Impl();

  // The request's number, for face_for.
  std::uint32_t choose(const FontFamily& family, std::uint16_t weight, bool italic);
  // The face that draws the code point best for the request; the first face when none has it.
  // With `emoji`, a colour face that has the code point comes first.
  std::uint32_t face_for(std::uint32_t choice, char32_t code_point, bool emoji = false);
  std::uint32_t primary_face(std::uint32_t choice);
  hb_font_t* hb_font(std::uint32_t face, float size);
  FaceMetrics metrics(std::uint32_t face, float size);

  FcConfig* config = nullptr;
  FT_Library library = nullptr;
  std::vector<FontFace> faces;
  std::vector<FontChoice> choices;
  std::map<std::tuple<int, std::string, std::uint16_t, bool>, std::uint32_t> choice_ids;
  std::map<std::tuple<std::string, int, bool, bool>, std::uint32_t> face_ids;
  std::uint32_t fallback_face = 0;  // used when nothing at all matches

 private:
  int open_face(FontChoice& choice, std::size_t candidate);
  bool candidate_has(FontChoice& choice, std::size_t candidate, char32_t code_point);
};

}  // namespace folioview::quillet
