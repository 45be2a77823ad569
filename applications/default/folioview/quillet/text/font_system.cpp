/*
 * Maps characters to font faces and turns glyphs into bitmaps, using fontconfig to find fonts,
 * HarfBuzz to measure them and FreeType to draw them. A family, weight and slant first become a
 * choice, a ranked list of candidate fonts; a character is then looked up in that choice to get a
 * face id, which the metrics and drawing calls take. Choices and faces are only appended while the
 * system lives, so their ids are stable indexes. Font files are opened on first need and the
 * results cached. The caches and the current size of a FreeType face change without a lock here,
 * so calls must not overlap.
 */
#include "quillet/text/font_system.hpp"

#include <hb-ft.h>
#include <hb-ot.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include FT_OUTLINE_H
#include FT_SYNTHESIS_H
#include FT_BITMAP_H

#include "quillet/text/font_system_impl.hpp"

namespace folioview::quillet {

namespace {

// Characters drawn with the face of the character before them: marks, joiners, variation
// selectors, emoji modifiers and tags, so one grapheme keeps one face.
bool follows_previous_face(char32_t c) {
  // Joiners, emoji modifiers and tags are not marks by Unicode category, so the category test
  // below would miss them.
  if (c == 0x200D || c == 0x200C || (c >= 0xFE00 && c <= 0xFE0F) || c == 0x20E3 ||
      (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) ||
      (c >= 0xE0100 && c <= 0xE01EF)) {
    return true;
  }
  // No combining mark lies below U+0300, so plain Latin text skips the category lookup.
  if (c < 0x300) {
    return false;
  }
  const auto category = hb_unicode_general_category(hb_unicode_funcs_get_default(), c);
  return category == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK ||
         category == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK ||
         category == HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK;
}

}  // namespace

// Gives code outside this file's anonymous namespace the same test.
bool text_follows_previous_face(char32_t c) { return follows_previous_face(c); }

FontSystem::Impl::Impl() {
  config = FcInitLoadConfigAndFonts();
  if (config == nullptr) {
    throw std::runtime_error("fontconfig: no configuration");
  }
  if (FT_Init_FreeType(&library) != 0) {
    // A destructor does not run for an object whose constructor threw, so the configuration is
    // released by hand.
    FcConfigDestroy(config);
    throw std::runtime_error("FreeType could not start");
  }
}

// Releases from the inside out: sized fonts, their HarfBuzz face, the FreeType face, and the
// library last. The HarfBuzz face holds its own reference to the FreeType face, so FT_Done_Face
// drops only the one taken by FT_New_Face.
FontSystem::Impl::~Impl() {
  for (auto& face : faces) {
    for (auto& [size, font] : face.fonts) {
      hb_font_destroy(font);
    }
    hb_face_destroy(face.hb);
    FT_Done_Face(face.ft);
  }
  for (auto& choice : choices) {
    if (choice.set != nullptr) {
      FcFontSetDestroy(choice.set);
    }
  }
  FT_Done_FreeType(library);
  FcConfigDestroy(config);
}

// Returns the id of the candidate list for this request, building it on the first call and serving
// equal requests from choice_ids.
std::uint32_t FontSystem::Impl::choose(const FontFamily& family, std::uint16_t weight,
                                       bool italic) {
  const auto key = std::make_tuple(static_cast<int>(family.kind), family.name, weight, italic);
  if (auto found = choice_ids.find(key); found != choice_ids.end()) {
    return found->second;
  }
  // The two generic kinds search by fontconfig's alias; family.name is then part of the cache key
  // but does not affect the search.
  const char* name = family.kind == FontFamily::Kind::SansSerif   ? "sans-serif"
                     : family.kind == FontFamily::Kind::Monospace ? "monospace"
                                                                  : family.name.c_str();
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name));
  FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
  FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  // Fontconfig needs both substitutions before a sort: the first applies the configured rules and
  // aliases, the second fills in properties still unset.
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultMatch;
  FontChoice choice;
  choice.italic = italic;
  choice.weight = weight;
  // FcTrue trims the list, dropping fonts that add no characters beyond those ranked before them.
  // The candidates below are pointers into this set, so it must live as long as the choice.
  choice.set = FcFontSort(config, pattern, FcTrue, nullptr, &result);
  FcPatternDestroy(pattern);
  if (choice.set != nullptr) {
    for (int i = 0; i < choice.set->nfont; ++i) {
      choice.candidates.push_back(choice.set->fonts[i]);
    }
  }
  // In face_ids, -1 means not tried yet, -2 means it cannot be opened, and zero or more is an
  // index into faces.
  choice.face_ids.assign(choice.candidates.size(), -1);
  choice.ascii.fill(-1);
  const auto id = static_cast<std::uint32_t>(choices.size());
  choices.push_back(std::move(choice));
  choice_ids.emplace(key, id);
  if (choices[id].candidates.empty()) {
    throw std::runtime_error(std::string("fontconfig found no font for ") + name);
  }
  return id;
}

// Resolves one candidate to a face id, or -2 on failure. Either outcome is stored in the choice,
// so a file that fails is not tried again for it.
int FontSystem::Impl::open_face(FontChoice& choice, std::size_t candidate) {
  if (choice.face_ids[candidate] != -1) {
    return choice.face_ids[candidate];
  }
  FcPattern* pattern = choice.candidates[candidate];
  FcChar8* file = nullptr;
  int index = 0;
  int slant = FC_SLANT_ROMAN;
  int weight = FC_WEIGHT_REGULAR;
  FcBool color = FcFalse;
  FcChar8* family_name = nullptr;
  if (FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch) {
    choice.face_ids[candidate] = -2;
    return -2;
  }
  FcPatternGetInteger(pattern, FC_INDEX, 0, &index);
  FcPatternGetInteger(pattern, FC_SLANT, 0, &slant);
  FcPatternGetInteger(pattern, FC_WEIGHT, 0, &weight);
  FcPatternGetBool(pattern, FC_COLOR, 0, &color);
  FcPatternGetString(pattern, FC_FAMILY, 0, &family_name);
  // A slant is synthesised only if italic was asked for and the matched font is upright. Colour
  // fonts are left as they are.
  const bool oblique = choice.italic && slant == FC_SLANT_ROMAN && color == FcFalse;
  // The request is on the OpenType scale and the font's weight on fontconfig's. Asking for 700 and
  // getting a regular font emboldens it; asking for 500 does not, nor does a font that is already
  // demibold.
  const bool embolden = choice.weight >= 600 && weight < FC_WEIGHT_DEMIBOLD && color == FcFalse;
  const std::string path(reinterpret_cast<const char*>(file));
  // The synthetic styles are part of the key, so one file can back both a plain face and an
  // emboldened one, while choices needing the same variant share an id.
  const auto key = std::make_tuple(path, index, oblique, embolden);
  if (auto found = face_ids.find(key); found != face_ids.end()) {
    choice.face_ids[candidate] = static_cast<int>(found->second);
    return choice.face_ids[candidate];
  }
  FontFace face;
  if (FT_New_Face(library, path.c_str(), index, &face.ft) != 0) {
    choice.face_ids[candidate] = -2;
    return -2;
  }
  face.path = path;
  face.index = index;
  face.family = family_name != nullptr ? reinterpret_cast<const char*>(family_name) : "";
  face.color = color == FcTrue || FT_HAS_COLOR(face.ft);
  face.oblique = oblique;
  face.embolden = embolden;
  // HarfBuzz takes its own reference to the FreeType face here, which the destructor's order
  // relies on.
  face.hb = hb_ft_face_create_referenced(face.ft);
  const auto id = static_cast<std::uint32_t>(faces.size());
  faces.push_back(std::move(face));
  face_ids.emplace(key, id);
  choice.face_ids[candidate] = static_cast<int>(id);
  return static_cast<int>(id);
}

// Asks the character set fontconfig recorded for the font, so coverage is tested without opening
// the file. A pattern with no character set counts as covering nothing.
bool FontSystem::Impl::candidate_has(FontChoice& choice, std::size_t candidate,
                                     char32_t code_point) {
  FcCharSet* charset = nullptr;
  if (FcPatternGetCharSet(choice.candidates[candidate], FC_CHARSET, 0, &charset) !=
      FcResultMatch) {
    return false;
  }
  return FcCharSetHasChar(charset, code_point) == FcTrue;
}

// Gives the highest-ranked candidate that opens, whatever characters it covers, and throws if none
// does.
std::uint32_t FontSystem::Impl::primary_face(std::uint32_t choice_id) {
  auto& choice = choices[choice_id];
  for (std::size_t i = 0; i < choice.candidates.size(); ++i) {
    const int face = open_face(choice, i);
    if (face >= 0) {
      return static_cast<std::uint32_t>(face);
    }
  }
  throw std::runtime_error("no font face could be opened");
}

// True for characters shown as emoji by default, with regional indicators for flags included. The
// gaps between ranges matter: 0x1F321 to 0x1F32C, for example, give false.
bool emoji_presentation(char32_t c) {
  if ((c >= 0x1F300 && c <= 0x1F320) || (c >= 0x1F32D && c <= 0x1F335) ||
      (c >= 0x1F337 && c <= 0x1F37C) || (c >= 0x1F37E && c <= 0x1F393) ||
      (c >= 0x1F3A0 && c <= 0x1F3CA) || (c >= 0x1F3CF && c <= 0x1F3D3) ||
      (c >= 0x1F3E0 && c <= 0x1F3F0) || (c >= 0x1F3F8 && c <= 0x1F43E) || c == 0x1F440 ||
      (c >= 0x1F442 && c <= 0x1F4FC) || (c >= 0x1F4FF && c <= 0x1F53D) ||
      (c >= 0x1F54B && c <= 0x1F54E) || (c >= 0x1F550 && c <= 0x1F567) || c == 0x1F57A ||
      c == 0x1F595 || c == 0x1F596 || c == 0x1F5A4 || (c >= 0x1F5FB && c <= 0x1F64F) ||
      (c >= 0x1F680 && c <= 0x1F6C5) || c == 0x1F6CC || (c >= 0x1F6D0 && c <= 0x1F6D2) ||
      (c >= 0x1F6D5 && c <= 0x1F6D7) || (c >= 0x1F6DC && c <= 0x1F6DF) || c == 0x1F6EB ||
      c == 0x1F6EC || (c >= 0x1F6F4 && c <= 0x1F6FC) || (c >= 0x1F7E0 && c <= 0x1F7EB) ||
      c == 0x1F7F0 || (c >= 0x1F90C && c <= 0x1F93A) || (c >= 0x1F93C && c <= 0x1F945) ||
      (c >= 0x1F947 && c <= 0x1F9FF) || (c >= 0x1FA70 && c <= 0x1FAFF) ||
      (c >= 0x1F1E6 && c <= 0x1F1FF)) {
    return true;
  }
  // Scattered older symbols, searched one by one; the unbroken run 0x2648 to 0x2653 is tested as a
  // range instead.
  static constexpr char32_t kSymbols[] = {
      0x231A, 0x231B, 0x23E9, 0x23EA, 0x23EB, 0x23EC, 0x23F0, 0x23F3, 0x25FD, 0x25FE, 0x2614,
      0x2615, 0x267F, 0x2693, 0x26A1, 0x26AA, 0x26AB, 0x26BD, 0x26BE, 0x26C4, 0x26C5, 0x26CE,
      0x26D4, 0x26EA, 0x26F2, 0x26F3, 0x26F5, 0x26FA, 0x26FD, 0x2705, 0x270A, 0x270B, 0x2728,
      0x274C, 0x274E, 0x2753, 0x2754, 0x2755, 0x2757, 0x2795, 0x2796, 0x2797, 0x27B0, 0x27BF,
      0x2B1B, 0x2B1C, 0x2B50, 0x2B55};
  return (c >= 0x2648 && c <= 0x2653) ||
         std::find(std::begin(kSymbols), std::end(kSymbols), c) != std::end(kSymbols);
}

std::uint32_t FontSystem::Impl::face_for(std::uint32_t choice_id, char32_t code_point,
                                         bool emoji) {
  // This reference stays valid through the calls below, since they may add to faces but not to
  // choices.
  auto& choice = choices[choice_id];
  if (emoji) {
    if (auto found = choice.emoji.find(code_point); found != choice.emoji.end()) {
      return found->second;
    }
    // An emoji needs a candidate that is both in colour and covers the character, even if a plain
    // font ranks higher.
    for (std::size_t i = 0; i < choice.candidates.size(); ++i) {
      FcBool color = FcFalse;
      FcPatternGetBool(choice.candidates[i], FC_COLOR, 0, &color);
      if (color == FcTrue && candidate_has(choice, i, code_point)) {
        const int face = open_face(choice, i);
        if (face >= 0) {
          choice.emoji.emplace(code_point, static_cast<std::uint32_t>(face));
          return static_cast<std::uint32_t>(face);
        }
      }
    }
    // With no colour font, the ordinary lookup decides. Passing false ends the recursion after one
    // level, and caching its answer under emoji avoids repeating the scan.
    const std::uint32_t plain = face_for(choice_id, code_point, false);
    choice.emoji.emplace(code_point, plain);
    return plain;
  }
  // ASCII has a flat table indexed by code point, with -1 for not looked up; other characters go
  // through the map.
  if (code_point < 128 && choice.ascii[code_point] >= 0) {
    return static_cast<std::uint32_t>(choice.ascii[code_point]);
  }
  if (code_point >= 128) {
    if (auto found = choice.others.find(code_point); found != choice.others.end()) {
      return found->second;
    }
  }
  // The fallback when no candidate covers the character, so the caller still gets a usable face id
  // to draw a missing-glyph shape with.
  std::uint32_t chosen = primary_face(choice_id);
  for (std::size_t i = 0; i < choice.candidates.size(); ++i) {
    if (candidate_has(choice, i, code_point)) {
      const int face = open_face(choice, i);
      if (face >= 0) {
        chosen = static_cast<std::uint32_t>(face);
        break;
      }
    }
  }
  if (code_point < 128) {
    choice.ascii[code_point] = static_cast<std::int32_t>(chosen);
  } else {
    choice.others.emplace(code_point, chosen);
  }
  return chosen;
}

// Returns a font owned by the face and destroyed with it, so callers must not destroy it. The
// cache key is the exact bit pattern of the size, so sizes differing in the last bit get separate
// fonts.
hb_font_t* FontSystem::Impl::hb_font(std::uint32_t face_id, float size) {
  auto& face = faces[face_id];
  const auto bits = std::bit_cast<std::uint32_t>(size);
  if (auto found = face.fonts.find(bits); found != face.fonts.end()) {
    return found->second;
  }
  hb_font_t* font = hb_font_create(face.hb);
  // Measurements come from the font's own tables rather than from the FreeType face, so the size
  // that rasterize sets there does not disturb them.
  hb_ot_font_set_funcs(font);
  // 26.6 fixed point: positions come back in 1/64 pixel.
  const int scale = static_cast<int>(std::lround(size * 64.0F));
  hb_font_set_scale(font, scale, scale);
  hb_font_set_ptem(font, size);
  face.fonts.emplace(bits, font);
  return font;
}

// HarfBuzz gives the descender as negative below the baseline; the sign is turned so both results
// are normally positive. A descender of -256 becomes 4 pixels. Without extents in the font, both
// stay zero.
FaceMetrics FontSystem::Impl::metrics(std::uint32_t face_id, float size) {
  hb_font_extents_t extents{};
  hb_font_get_h_extents(hb_font(face_id, size), &extents);
  return FaceMetrics{static_cast<float>(extents.ascender) / 64.0F,
                     static_cast<float>(-extents.descender) / 64.0F};
}

FontSystem::FontSystem() : impl_(std::make_unique<Impl>()) {}
FontSystem::~FontSystem() = default;

DecorationMetrics FontSystem::decoration(std::uint32_t face_id, float font_size) {
  // Defaults in proportion to the size, with y pointing up: a size of 20 gives -2, 1, 6 and 1.
  DecorationMetrics out{-0.1F * font_size, 0.05F * font_size, 0.3F * font_size,
                        0.05F * font_size};
  // Written as a negated comparison so that NaN is turned away along with zero and negative sizes.
  if (face_id >= impl_->faces.size() || !(font_size > 0)) {
    return out;
  }
  hb_font_t* font = impl_->hb_font(face_id, font_size);
  auto read = [&](hb_ot_metrics_tag_t tag, float& into) {
    hb_position_t value = 0;
    // Each value is replaced only if the font supplies it, so a font with underline data alone
    // keeps the default strikeout.
    if (hb_ot_metrics_get_position(font, tag, &value) != 0) {
      into = static_cast<float>(value) / 64.0F;
    }
  };
  read(HB_OT_METRICS_TAG_UNDERLINE_OFFSET, out.underline_offset);
  read(HB_OT_METRICS_TAG_UNDERLINE_SIZE, out.underline_thickness);
  read(HB_OT_METRICS_TAG_STRIKEOUT_OFFSET, out.strikeout_offset);
  read(HB_OT_METRICS_TAG_STRIKEOUT_SIZE, out.strikeout_thickness);
  return out;
}

std::string FontSystem::face_family(std::uint32_t face_id) const {
  return face_id < impl_->faces.size() ? impl_->faces[face_id].family : std::string();
}

bool FontSystem::face_has_color(std::uint32_t face_id) const {
  return face_id < impl_->faces.size() && impl_->faces[face_id].color;
}

namespace {

// Scales a premultiplied BGRA bitmap with a box filter (down) or bilinear sampling (up).
std::vector<std::uint8_t> scale_bgra(const std::vector<std::uint8_t>& src, unsigned sw,
                                     unsigned sh, unsigned dw, unsigned dh) {
  // Each output pixel is the average of the source area it maps onto, weighted by overlap. Going
  // from 3 pixels to 2, the first spans 0 to 1.5 and takes the first source pixel at weight 1 and
  // the second at 0.5. Both target dimensions must be non-zero, as they are divisors.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(dw) * dh * 4);
  const double fx = static_cast<double>(sw) / dw;
  const double fy = static_cast<double>(sh) / dh;
  for (unsigned y = 0; y < dh; ++y) {
    const double y0 = y * fy;
    // The clamp keeps floating-point rounding from carrying the loop past the last source row; x1
    // does the same for columns.
    const double y1 = std::min<double>(sh, (y + 1) * fy);
    for (unsigned x = 0; x < dw; ++x) {
      const double x0 = x * fx;
      const double x1 = std::min<double>(sw, (x + 1) * fx);
      std::array<double, 4> sum{};
      double area = 0;
      for (auto sy = static_cast<unsigned>(y0); sy < static_cast<unsigned>(std::ceil(y1)); ++sy) {
        const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
        for (auto sx = static_cast<unsigned>(x0); sx < static_cast<unsigned>(std::ceil(x1));
             ++sx) {
          const double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
          const std::size_t at = (static_cast<std::size_t>(sy) * sw + sx) * 4;
          // Alpha is averaged like the colours, which is right only because they are
          // premultiplied: transparent pixels add no colour of their own.
          for (std::size_t c = 0; c < 4; ++c) {
            sum[c] += w * src[at + c];
          }
          area += w;
        }
      }
      const std::size_t to = (static_cast<std::size_t>(y) * dw + x) * 4;
      for (std::size_t c = 0; c < 4; ++c) {
        out[to + c] = area > 0 ? static_cast<std::uint8_t>(std::lround(sum[c] / area)) : 0;
      }
    }
  }
  return out;
}

}  // namespace

// Draws one glyph at the key's size and returns its pixels with their offset from the pen
// position. Bad ids, bad sizes and FreeType failures give nullopt. It changes the face's current
// size and glyph slot, so each call sets the size afresh.
std::optional<GlyphBitmap> FontSystem::rasterize(const GlyphKey& key) {
  if (key.face_id >= impl_->faces.size() || !(key.font_size > 0)) {
    return std::nullopt;
  }
  auto& face = impl_->faces[key.face_id];
  FT_Face ft = face.ft;
  if (key.glyph_id >= static_cast<std::uint32_t>(ft->num_glyphs)) {
    return std::nullopt;
  }
  float bitmap_scale = 1.0F;
  // Scalable faces take the exact size in the other branch, at 72 dpi so that one point equals one
  // pixel.
  if (!FT_IS_SCALABLE(ft) && ft->num_fixed_sizes > 0) {
    // A bitmap-only face (colour emoji) is drawn from one of its strikes, scaled to the size:
    // the smallest strike at least as large as the size, else the largest.
    const auto want = static_cast<FT_Pos>(key.font_size * 64.0F);
    int best = -1;
    int largest = 0;
    for (int i = 0; i < ft->num_fixed_sizes; ++i) {
      const auto ppem = ft->available_sizes[i].y_ppem;
      if (ppem > ft->available_sizes[largest].y_ppem) {
        largest = i;
      }
      if (ppem >= want && (best < 0 || ppem < ft->available_sizes[best].y_ppem)) {
        best = i;
      }
    }
    // No strike reaches the wanted size, so the largest is enlarged.
    if (best < 0) {
      best = largest;
    }
    if (FT_Select_Size(ft, best) != 0) {
      return std::nullopt;
    }
    // For size 16 and a strike of 109 pixels this is 1024 / 6976, about 0.147, which takes a
    // bitmap 136 wide down to 20.
    bitmap_scale = key.font_size * 64.0F / static_cast<float>(ft->available_sizes[best].y_ppem);
  } else if (FT_Set_Char_Size(ft, 0, static_cast<FT_F26Dot6>(std::lround(key.font_size * 64.0F)),
                              72, 72) != 0) {
    return std::nullopt;
  }
  FT_Int32 flags = FT_LOAD_NO_HINTING;
  // The colour flag lets FreeType return BGRA bitmaps. A glyph that still comes back as an outline
  // goes through the coverage path below.
  if (face.color) {
    flags = FT_LOAD_COLOR;
  }
  if (FT_Load_Glyph(ft, key.glyph_id, flags) != 0) {
    return std::nullopt;
  }
  FT_GlyphSlot slot = ft->glyph;
  // Slant and weight can be synthesised here only while the glyph is an outline, so this must come
  // before rendering.
  if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
    if (face.oblique) {
      FT_GlyphSlot_Oblique(slot);
    }
    if (face.embolden) {
      FT_GlyphSlot_Embolden(slot);
    }
  }
  if (slot->format != FT_GLYPH_FORMAT_BITMAP &&
      FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) {
    return std::nullopt;
  }
  const FT_Bitmap& bitmap = slot->bitmap;
  GlyphBitmap out;
  // The slot's bitmap belongs to the face and is replaced by the next load, so the pixels are
  // copied out below.
  out.width = bitmap.width;
  out.height = bitmap.rows;
  out.left = slot->bitmap_left;
  out.top = slot->bitmap_top;
  if (bitmap.pixel_mode == FT_PIXEL_MODE_BGRA) {
    out.format = GlyphBitmap::Format::Bgra;
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    for (unsigned y = 0; y < out.height; ++y) {
      // Pitch is the byte distance between rows and can exceed the pixel data because of padding,
      // so rows are copied one at a time into a tight buffer.
      const auto* row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
      std::copy_n(row, out.width * 4, out.pixels.begin() + static_cast<std::ptrdiff_t>(y * out.width * 4));
    }
    if (bitmap_scale != 1.0F && out.width > 0 && out.height > 0) {
      // Tiny glyphs keep at least one pixel each way, and the offsets are scaled by the same
      // factor so the glyph stays in place against the baseline.
      const auto dw = std::max(1U, static_cast<unsigned>(std::lround(static_cast<float>(out.width) * bitmap_scale)));
      const auto dh = std::max(1U, static_cast<unsigned>(std::lround(static_cast<float>(out.height) * bitmap_scale)));
      out.pixels = scale_bgra(out.pixels, out.width, out.height, dw, dh);
      out.left = static_cast<std::int32_t>(std::lround(static_cast<float>(out.left) * bitmap_scale));
      out.top = static_cast<std::int32_t>(std::lround(static_cast<float>(out.top) * bitmap_scale));
      out.width = dw;
      out.height = dh;
    }
    return out;
  }
  out.format = GlyphBitmap::Format::Coverage;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
  if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
    for (unsigned y = 0; y < out.height; ++y) {
      const auto* row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
      std::copy_n(row, out.width, out.pixels.begin() + static_cast<std::ptrdiff_t>(y * out.width));
    }
  } else if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
    for (unsigned y = 0; y < out.height; ++y) {
      const auto* row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
      for (unsigned x = 0; x < out.width; ++x) {
        // Eight pixels share a byte, leftmost in the highest bit: x = 10 reads byte 1 with mask
        // 0x20. Set bits become full coverage.
        out.pixels[y * out.width + x] = (row[x / 8] & (0x80U >> (x % 8))) != 0 ? 255 : 0;
      }
    }
  } else if (out.width * out.height != 0) {
    // Reached only by a non-empty bitmap in some other pixel mode. An empty one, such as a space,
    // is returned as a valid result without pixels.
    return std::nullopt;
  }
  return out;
}

}  // namespace folioview::quillet
