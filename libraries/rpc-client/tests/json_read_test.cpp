/*
 * Tests the json_read helpers through decode: the readers inside its callback return plain values,
 * and a failure in one of them comes out as the JsonError of decode's Result. read_sample combines
 * Record with the field readers, and a table runs it over objects and arrays. The other tests call
 * single readers at their limits.
 */
#include "zorvan/rpc_client/json_read.hpp"

#include <gtest/gtest.h>

namespace zorvan::rpc_client::json_read {
namespace {

using nlohmann::json;

// The defaults are what an absent field leaves behind: 0 for small, nothing for limit.
struct Sample {
    std::string name;
    std::uint8_t small = 0;
    std::optional<std::uint64_t> limit;
};

Result<Sample, JsonError> read_sample(const json& value) {
    return decode([&] {
        // The order of this list sets both the index given to get and the position in an array, so
        // the two must change together. "label" is a second accepted key for name, the one field
        // that must be present.
        Record r(value, "Sample",
                 {{"name", "label", true}, {"small", {}, false}, {"limit", {}, false}});
        Sample out;
        out.name = string(r.get(0), "name");
        // get gives null for an absent field, which keeps the default; a JSON null is present and
        // so is refused by unsigned_int. The limit of 255 keeps the cast from losing bits: 256 is
        // an error and does not become 0.
        if (r.get(1))
            out.small = static_cast<std::uint8_t>(unsigned_int(r.get(1), "small", 255, "u8"));
        // Here an absent field and a JSON null both give nothing.
        out.limit = nullable_u64(r.get(2), "limit");
        return out;
    });
}

TEST(JsonReadTest, RecordsReadFromObjectsOrArrays) {
    struct Case {
        const char* text;
        const char* outcome;  // "name/small/limit" or the error text
    };
    // An unknown member such as "other" is ignored in an object, but a fourth array element is an
    // error. A shorter array may leave out the optional fields at its end, as ["e"] does.
    const Case cases[] = {
        {R"({"name":"a","small":7,"limit":9,"other":true})", "a/7/9"},
        {R"({"label":"b"})", "b/0/-"},
        {R"({"name":"c","limit":null})", "c/0/-"},
        {R"(["d",255,18446744073709551615])", "d/255/18446744073709551615"},
        {R"(["e"])", "e/0/-"},
        {R"([])", "invalid length 0, expected struct Sample with 3 elements"},
        {R"(["f",1,2,3])", "invalid length 4, expected struct Sample with 3 elements"},
        {R"({"small":1})", "missing field `name`"},
        {R"({"name":"g","small":256})",
         "invalid value for field `small`: 256 is out of range for u8"},
        {R"({"name":"g","small":-1})",
         "invalid value for field `small`: -1 is out of range for u8"},
        {R"({"name":"g","small":1.0})",
         "invalid type for field `small`: expected an integer (u8), found a floating point number"},
        {R"({"name":"g","small":null})",
         "invalid type for field `small`: expected an integer (u8), found null"},
        {R"({"name":"g","limit":-5})",
         "invalid value for field `limit`: -5 is out of range for u64"},
        {R"({"name":"g","limit":"5"})",
         "invalid type for field `limit`: expected an integer (u64), found a string"},
        {R"("text")", "invalid type: expected struct Sample, found a string"},
    };
    for (const auto& c : cases) {
        auto sample = read_sample(json::parse(c.text));
        // to_string promotes the uint8_t to int, so 7 prints as "7" and not as a character.
        std::string outcome =
            sample ? sample->name + "/" + std::to_string(sample->small) + "/" +
                         (sample->limit ? std::to_string(*sample->limit) : std::string("-"))
                   : sample.error().to_string();
        EXPECT_EQ(outcome, c.outcome) << c.text;
    }
}

TEST(JsonReadTest, SignedIntegersStayInRange) {
    auto read_i64 = [](const char* text) {
        return decode([&] {
            json v = json::parse(text);
            return i64(&v, "n");
        });
    };
    EXPECT_EQ(*read_i64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(*read_i64("9223372036854775807"), INT64_MAX);
    // One above INT64_MAX must be refused, not wrapped round to INT64_MIN.
    EXPECT_EQ(read_i64("9223372036854775808").error().message,
              "invalid value for field `n`: 9223372036854775808 is out of range for i64");
    EXPECT_FALSE(read_i64("true").has_value());
}

TEST(JsonReadTest, StringListsAndMaps) {
    json v = json::parse(
        R"({"list":["a","b"],"map":{"value":"x","k":"y"},"bad":["a",1],"badmap":{"v":1}})");
    EXPECT_EQ(*decode([&] { return strings(&v["list"], "list"); }),
              (std::vector<std::string>{"a", "b"}));
    auto map = *decode([&] { return string_map(&v["map"], "map"); });
    EXPECT_EQ(map.at("value"), "x");
    // The error names the type of the offending element, the integer 1, not that of the list.
    EXPECT_EQ(decode([&] { return strings(&v["bad"], "bad"); }).error().message,
              "invalid type for field `bad`: expected an array of strings, found an integer");
    EXPECT_FALSE(decode([&] { return string_map(&v["badmap"], "badmap"); }).has_value());
    // A null pointer, as for an absent field, is an error and not an empty map.
    EXPECT_FALSE(decode([&] { return string_map(nullptr, "missing"); }).has_value());
}

}  // namespace
}  // namespace zorvan::rpc_client::json_read
