/*
 * Pins down the text forms the database layer reads and writes: slugs, timestamps, ids and error
 * messages. Slugs and times are driven by tables of input and expected output, and the failing
 * input is printed beside a mismatch. Times are checked in both directions, so a change to the
 * writer that the reader cannot follow fails here. Ids are random, so they are tested by shape and
 * distinctness. Errors are built from the inside out and compared as whole strings, line breaks
 * and indents included.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "db/error.hpp"
#include "db/text_forms.hpp"

namespace taskloom {
namespace {

using namespace std::chrono;

// A run of characters that are neither letters nor digits becomes one dash, and the ends keep
// none: the comma and two spaces in "Hello,  World!!" give a single dash. A name with nothing
// alphanumeric gives an empty slug.
TEST(Slugify, Table) {
    struct Case {
        const char* name;
        const char* slug;
    } cases[] = {
        {"New Workflow", "new-workflow"},
        {"Hello,  World!!", "hello-world"},
        {"  --lead and trail--  ", "lead-and-trail"},
        {"snake_case.and.dots", "snake-case-and-dots"},
        {"Crème Brûlée", "crème-brûlée"},
        {"ΟΔΟΣ ΣΑΣ", "οδος-σας"},          // final sigma at the end of each word
        {"İstanbul", "i-stanbul"},  // full mapping: i and a combining dot, which is no letter
        {"Ⅻ apples ½ ٣", "ⅻ-apples-½-٣"},  // Nl, No and Nd count as alphanumeric
        {"日本語 テキスト", "日本語-テキスト"},
        {"Step 1 → Step 2", "step-1-step-2"},
        {"!?,.;", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(slugify(c.name), c.slug) << c.name;
}

// The fraction has no digits, or three, six or nine: 1000 ns is one microsecond, so it takes six.
TEST(TimeText, WritesTheShortestFraction) {
    const UtcTime base = sys_days(year(2025) / 1 / 31) + hours(9) + minutes(5) + seconds(7);
    struct Case {
        nanoseconds sub;
        const char* text;
    } cases[] = {
        {nanoseconds(0), "2025-01-31T09:05:07+00:00"},
        {milliseconds(250), "2025-01-31T09:05:07.250+00:00"},
        {microseconds(250001), "2025-01-31T09:05:07.250001+00:00"},
        {nanoseconds(250000001), "2025-01-31T09:05:07.250000001+00:00"},
        {nanoseconds(1000), "2025-01-31T09:05:07.000001+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339_text(base + c.sub), c.text);
        EXPECT_EQ(parse_rfc3339(c.text), base + c.sub) << c.text;
    }
}

// The offset is subtracted: 01:30 at +02:00 is 23:30 the day before, and 20:00 at -03:30 is 23:30
// the same day.
TEST(TimeText, ReadsAnyOffsetAsUtc) {
    const UtcTime expected = sys_days(year(2024) / 12 / 31) + hours(23) + minutes(30);
    struct Case {
        const char* text;
        bool parses;
    } cases[] = {
        {"2024-12-31T23:30:00+00:00", true},
        {"2024-12-31T23:30:00Z", true},
        {"2025-01-01T01:30:00+02:00", true},
        {"2024-12-31T20:00:00-03:30", true},
        {"2024-12-31t23:30:00z", true},
        {"2024-12-31T23:30:00.000+00:00", true},
        {"2024-12-31 23:30:00", false},  // SQLite's datetime('now'): no offset
        {"2024-12-31T23:30:00", false},
        {"2024-02-30T23:30:00Z", false},
        {"2024-12-31T24:30:00Z", false},
        {"2024-12-31T23:30:00+00:00 ", false},
        {"2024-12-31T23:30:00.+00:00", false},
        {"", false},
        {"yesterday", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        EXPECT_EQ(parsed.has_value(), c.parses) << c.text;
        if (c.parses && parsed) {
            EXPECT_EQ(*parsed, expected) << c.text;
        }
        // Where parse_rfc3339 returns nothing, read_time falls back to the clock's epoch.
        EXPECT_EQ(read_time(c.text), c.parses ? expected : UtcTime{}) << c.text;
    }
}

TEST(Ids, AreVersionFourLowerCaseAndDistinct) {
    // The third group starts with the version, 4, and the fourth with a variant digit from 8 to b.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = new_id();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so one repeated id would leave 199.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(ErrorValue, PlainAndDetailedRenderings) {
    // Each context wraps what came before, so plain() shows the last one added. Causes are
    // numbered only when there are several.
    Error one = Error("disk I/O error").context("Failed to open database");
    EXPECT_EQ(one.plain(), "Failed to open database");
    EXPECT_EQ(one.detailed(), "Failed to open database\n\nCaused by:\n    disk I/O error");
    Error two = Error("inner").context("middle").context("outer");
    EXPECT_EQ(two.plain(), "outer");
    EXPECT_EQ(two.detailed(), "outer\n\nCaused by:\n    0: middle\n    1: inner");
    EXPECT_EQ(Error("alone").detailed(), "alone");
}

}  // namespace
}  // namespace taskloom
