/*
 * Turns names into slugs, draws random ids and converts times to and from RFC 3339 text. Slugs are
 * built from ICU code points, so letters and digits of any script survive. rfc3339_text writes
 * with a fixed +00:00 offset; parse_rfc3339 reads that form back to the same nanosecond and takes
 * other offsets too. The functions share no state, and the id generator is kept per thread.
 */
#include "db/text_forms.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>

#include <fmt/format.h>

namespace taskloom {

namespace {

// Besides letters and decimal digits it accepts the other number categories, so a character such
// as ½ or ² stays in a slug instead of splitting it.
bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(c)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string slugify(std::string_view name) {
    // The root locale's lower-casing is the full default mapping, final sigma included.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    std::string piece;
    // Ends the current piece. The dash goes in only between two non-empty pieces, so " Data --
    // Sync!" becomes "data-sync", and a name without alphanumerics gives an empty slug.
    auto flush = [&] {
        if (piece.empty()) return;
        if (!out.empty()) out += '-';
        out += piece;
        piece.clear();
    };
    for (std::int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        // Characters outside the basic plane take two UTF-16 units; stepping by one would visit
        // them twice.
        i += U16_LENGTH(c);
        if (is_alphanumeric(c)) {
            icu::UnicodeString one(c);
            one.toUTF8String(piece);
        } else {
            flush();
        }
    }
    flush();
    return out;
}

std::string new_id() {
    // One generator per thread, since a shared one would need locking.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

UtcTime now_utc() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string rfc3339_text(UtcTime time) {
    using namespace std::chrono;
    // floor rounds down before 1970 as well, which keeps the time of day from going negative.
    auto day = floor<days>(time);
    year_month_day date{day};
    hh_mm_ss<nanoseconds> clock{time - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()),
                                  unsigned(date.month()), unsigned(date.day()),
                                  clock.hours().count(), clock.minutes().count(),
                                  clock.seconds().count());
    auto nanos = clock.subseconds().count();
    if (nanos != 0) {
        // The shortest exact form wins: 250,000,000 ns prints .250 and 250,500,000 ns prints
        // .250500.
        if (nanos % 1'000'000 == 0) {
            out += fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            out += fmt::format(".{:06}", nanos / 1'000);
        } else {
            out += fmt::format(".{:09}", nanos);
        }
    }
    out += "+00:00";
    return out;
}

namespace {

// Checks its own bounds, so callers may ask past the end; value is meaningful only when the result
// is true.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    int y, mo, d, h, mi, s;
    // The length check must come before the single-character reads at fixed positions, which have
    // no bounds check of their own.
    if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) ||
        text[7] != '-' || !digits(text, 8, 2, d)) {
        return std::nullopt;
    }
    char sep = text[10];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    if (!digits(text, 11, 2, h) || text[13] != ':' || !digits(text, 14, 2, mi) ||
        text[16] != ':' || !digits(text, 17, 2, s)) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t start = at;
        // The first digit is worth 100,000,000 ns, so .25 gives 200,000,000 + 50,000,000. After
        // nine digits scale is 0: further digits are read but add nothing.
        std::int64_t scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            nanos += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    if (at >= text.size()) return std::nullopt;
    int offset_minutes = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        int oh, om;
        if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset_minutes = (oh * 60 + om) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // A leap second (60) is accepted and folded into the next second, as RFC 3339 allows.
    if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    UtcTime time = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos);
    // Local time minus its offset is UTC: 09:05+02:00 becomes 07:05, and 09:05-05:30 becomes
    // 14:35.
    return time - minutes(offset_minutes);
}

UtcTime read_time(std::string_view text) {
    return parse_rfc3339(text).value_or(UtcTime{});
}

}  // namespace taskloom
