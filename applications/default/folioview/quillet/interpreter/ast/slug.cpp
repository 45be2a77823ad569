/*
 * Turns heading text into unique slugs. Lower-casing and filtering work on local data; only the
 * search for a free suffix and its recording hold the mutex, so the results depend on the order of
 * calls.
 */
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "quillet/interpreter/ast/ast.hpp"

namespace folioview::quillet::interpreter {

std::string SlugGenerator::slug(std::string_view text) {
  icu::UnicodeString lower =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  lower.toLower(icu::Locale::getRoot());
  icu::UnicodeString kept;
  constexpr std::uint32_t kKeep = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_PC_MASK;
  for (std::int32_t i = 0; i < lower.length();) {
    const UChar32 c = lower.char32At(i);
    i += U16_LENGTH(c);
    if (c == ' ') {
      kept.append(static_cast<UChar>('-'));
    } else if (c == '-' || (U_GET_GC_MASK(c) & kKeep) != 0) {
      kept.append(c);
    }
  }
  std::string base;
  kept.toUTF8String(base);

  const std::lock_guard lock(mutex_);
  std::string candidate = base;
  if (used_.contains(candidate)) {
    // A new counter starts at 0, so a second "Intro" becomes intro-1; if "Intro 1" already took
    // that, the loop goes on to intro-2.
    std::uint64_t& n = next_suffix_[base];
    do {
      candidate = base + "-" + std::to_string(++n);
    } while (used_.contains(candidate));
  }
  used_.insert(candidate);
  return candidate;
}

}  // namespace folioview::quillet::interpreter
