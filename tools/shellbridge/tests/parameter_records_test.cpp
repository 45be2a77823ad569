/*
 * Checks how JSON tool arguments are turned into typed records, which schema is published for each
 * tested record, and what the tool catalogue holds. The reader tests pass a JSON value to
 * read_record and inspect either the filled record or the error text, with failing inputs run as
 * tables through one shared helper. The schema tests compare the JSON built by record_schema with
 * literal expectations, so a changed default, a changed required list or altered wording shows up
 * here. The last test pins tool names, their order and exact-match lookup.
 */
#include "parameter_records.hpp"

#include <gtest/gtest.h>

#include "tool_catalogue.hpp"

namespace shellbridge {
namespace {

using nlohmann::json;

// A reader failure: the message must mention each of `names`.
struct BadCase {
    // Printed when a check fails, to tell which row of the table was at fault.
    std::string label;
    json arguments;
    // Fragments looked for anywhere in the error text, so the rest of the wording may change
    // without breaking the test.
    std::vector<std::string> names;
};

// Record appears in no parameter, so callers must name it explicitly.
template <typename Record>
void expect_failures(const std::vector<BadCase>& cases) {
    for (const BadCase& c : cases) {
        auto result = read_record<Record>(c.arguments);
        // The ASSERT returns from this helper when a bad input is accepted, because there is no
        // error to inspect then. The remaining rows are skipped, but the calling test goes on.
        ASSERT_FALSE(result) << c.label;
        for (const std::string& name : c.names) {
            EXPECT_NE(result.error().find(name), std::string::npos)
                << c.label << ": " << result.error();
        }
    }
}

TEST(shellbridgeReadRecord, ExecuteCommandDefaultsAndKinds) {
    auto plain = read_record<ExecuteCommandRequest>(json{{"command", "ls"}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->command, "ls");
    EXPECT_EQ(plain->timeout, 30u);

    // An explicit zero must survive and not be mistaken for an absent member, which would give 30.
    auto zero = read_record<ExecuteCommandRequest>(json{{"command", "ls"}, {"timeout", 0}});
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->timeout, 0u);

    // The value is 2^64 - 1, the largest a 64-bit unsigned field can hold. One more,
    // 18446744073709551616, is among the failures below.
    auto largest = read_record<ExecuteCommandRequest>(
        json::parse(R"({"command":"x","timeout":18446744073709551615})"));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->timeout, 18446744073709551615ULL);

    // Whole values written as 3e1 or 30.0 are refused as well, because the JSON parser stores them
    // as floating point. Those rows parse text so that the spelling under test is kept. A null
    // timeout fails although the member has a default: the default stands in for an absent member,
    // not for null.
    expect_failures<ExecuteCommandRequest>({
        {"no command", json::object(), {"missing", "`command`"}},
        {"no arguments", json(), {"`command`"}},
        {"null timeout", {{"command", "x"}, {"timeout", nullptr}}, {"null", "u64"}},
        {"fraction", {{"command", "x"}, {"timeout", 2.5}}, {"floating point", "2.5", "u64"}},
        {"exponent", json::parse(R"({"command":"x","timeout":3e1})"), {"floating point"}},
        {"written with .0", json::parse(R"({"command":"x","timeout":30.0})"), {"floating point"}},
        {"negative", {{"command", "x"}, {"timeout", -1}}, {"invalid value", "-1", "u64"}},
        {"string", {{"command", "x"}, {"timeout", "5"}}, {"string", "u64"}},
        {"beyond u64", json::parse(R"({"command":"x","timeout":18446744073709551616})"), {"u64"}},
        {"command not a string", {{"command", 5}}, {"integer `5`", "a string"}},
        {"arguments not an object", json::array({1}), {"sequence", "ExecuteCommandRequest"}},
    });
}

TEST(shellbridgeReadRecord, UnknownMembersAreIgnoredWhateverTheirValue) {
    // "Path" and "as_JSON" differ from real members in case alone and carry values of the wrong
    // type, so a case-insensitive match would make the read fail.
    auto r = read_record<ReadFileRequest>(
        json{{"path", "f"}, {"extra", nullptr}, {"Path", 5}, {"as_JSON", "x"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, "f");
    EXPECT_FALSE(r->as_json);
}

TEST(shellbridgeReadRecord, OptionalMembersTreatNullAsAbsent) {
    auto list = read_record<ListDirectoryRequest>(json{{"path", nullptr}});
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->path);

    // A null start_row leaves the field empty while end_row beside it is still read, so one bound
    // can be given without the other.
    auto read = read_record<ReadFileRequest>(
        json{{"path", "f"}, {"start_row", nullptr}, {"end_row", 4}, {"as_json", true}});
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->start_row);
    EXPECT_EQ(read->end_row, 4u);
    EXPECT_TRUE(read->as_json);

    // as_json has a default but is not optional, so null is an error for it, unlike for start_row.
    expect_failures<ReadFileRequest>({
        {"no path", json::object(), {"`path`"}},
        {"as_json null", {{"path", "f"}, {"as_json", nullptr}}, {"null", "boolean"}},
        {"as_json string", {{"path", "f"}, {"as_json", "true"}}, {"string", "boolean"}},
        {"negative row", {{"path", "f"}, {"start_row", -3}}, {"-3", "usize"}},
    });
}

TEST(shellbridgeReadRecord, HistoryCountDefaultsAndIsNotBoundedByTheReader) {
    // Null arguments count as an empty object, which is enough here because this record has no
    // required member.
    auto none = read_record<GetCommandHistoryRequest>(json());
    ASSERT_TRUE(none);
    EXPECT_EQ(none->count, 10u);
    // 500 comes through unchanged, so any upper bound on the count has to be applied after
    // reading.
    auto many = read_record<GetCommandHistoryRequest>(json{{"count", 500}});
    ASSERT_TRUE(many);
    EXPECT_EQ(many->count, 500u);
    expect_failures<GetCommandHistoryRequest>({{"null", {{"count", nullptr}}, {"null"}}});
}

TEST(shellbridgeReadRecord, WriteFileModeIsTakenAsGiven) {
    // An empty content string counts as present, so it does not trigger the missing-member error.
    auto plain = read_record<WriteFileRequest>(json{{"path", "p"}, {"content", ""}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->mode, "overwrite");
    // The capital A is deliberate: the reader checks that mode is a string but neither validates
    // nor normalises it.
    auto other =
        read_record<WriteFileRequest>(json{{"path", "p"}, {"content", "c"}, {"mode", "Append"}});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->mode, "Append");

    expect_failures<WriteFileRequest>({
        // The first missing member in record order is named.
        {"nothing", json::object(), {"`path`"}},
        {"no content", {{"path", "p"}}, {"`content`"}},
        // Members are taken before missing ones are looked for.
        {"numeric mode, no path", {{"content", "c"}, {"mode", 3}}, {"integer `3`", "a string"}},
    });
    // Repeats the last row above because the helper can check what an error contains, not what it
    // lacks. Path is absent here too, yet the bad mode must be the one reported.
    auto numeric = read_record<WriteFileRequest>(json{{"content", "c"}, {"mode", 3}});
    ASSERT_FALSE(numeric);
    EXPECT_EQ(numeric.error().find("missing"), std::string::npos);
}

TEST(shellbridgeReadRecord, RowListsAcceptArraysOfSizesOnly) {
    auto empty = read_record<InsertFileContentRequest>(
        json{{"path", "p"}, {"content", "c"}, {"rows", json::array()}});
    ASSERT_TRUE(empty);
    // An empty array must stay distinct from an absent member: here rows holds a list of length
    // zero, while in the next case it holds no list.
    ASSERT_TRUE(empty->rows);
    EXPECT_TRUE(empty->rows->empty());

    auto neither = read_record<InsertFileContentRequest>(json{{"path", "p"}, {"content", "c"}});
    ASSERT_TRUE(neither);
    EXPECT_FALSE(neither->row);
    EXPECT_FALSE(neither->rows);

    // The reader accepts row, rows and substring together, so choosing between them is not its
    // job. Duplicates and order in rows are kept: 4, 4, 1 comes back as given.
    auto both = read_record<DeleteFileContentRequest>(
        json{{"path", "p"}, {"row", 2}, {"rows", {4, 4, 1}}, {"substring", "x"}});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->row, 2u);
    EXPECT_EQ(both->rows, (std::vector<std::size_t>{4, 4, 1}));
    EXPECT_EQ(both->substring, "x");

    // One bad element fails the whole list, and a lone number is not promoted to a one-element
    // list.
    expect_failures<InsertFileContentRequest>({
        {"negative element", {{"path", "p"}, {"content", "c"}, {"rows", {1, -2}}}, {"-2"}},
        {"single number", {{"path", "p"}, {"content", "c"}, {"rows", 3}}, {"sequence"}},
        {"string element", {{"path", "p"}, {"content", "c"}, {"rows", {"1"}}}, {"string"}},
    });
    expect_failures<UpdateFileContentRequest>({
        {"no content", {{"path", "p"}, {"row", 1}}, {"`content`"}},
        {"substring number", {{"path", "p"}, {"content", "c"}, {"substring", 1}}, {"a string"}},
    });
}

TEST(shellbridgeRecordSchema, ExecuteCommandSchemaIsExact) {
    json expected = json::parse(R"js({
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "title": "ExecuteCommandRequest",
        "type": "object",
        "required": ["command"],
        "properties": {
            "command": {"type": "string", "description": "The command to execute"},
            "timeout": {"type": "integer", "format": "uint64", "minimum": 0, "default": 30,
                        "description": "Timeout in seconds (default: 30)"}
        }
    })js");
    // Comparing the whole document means an extra key fails as surely as a missing one. The order
    // of object keys does not matter, but the order inside arrays does.
    EXPECT_EQ(*record_schema<ExecuteCommandRequest>(), expected);
}

TEST(shellbridgeRecordSchema, MemberKindsAndRequiredLists) {
    // This is a copy, so indexing and erasing below leave the shared schema untouched.
    json read = *record_schema<ReadFileRequest>();
    for (const char* name : {"start_row", "end_row"}) {
        json property = read["properties"][name];
        // The description is dropped so that both row members can be compared with one expected
        // shape.
        property.erase("description");
        EXPECT_EQ(property,
                  json::parse(R"({"type":"integer","format":"uint","minimum":0,"nullable":true})"))
            << name;
    }
    EXPECT_EQ(read["properties"]["as_json"]["default"], false);
    // as_json is left out of the required list because it has a default, and the row members
    // because they are nullable.
    EXPECT_EQ(read["required"], json::array({"path"}));

    json insert = *record_schema<InsertFileContentRequest>();
    EXPECT_EQ(insert["required"], json::array({"path", "content"}));
    // The elements carry no nullable mark; that belongs to the list as a whole, checked next.
    EXPECT_EQ(insert["properties"]["rows"]["items"],
              json::parse(R"({"type":"integer","format":"uint","minimum":0})"));
    EXPECT_EQ(insert["properties"]["rows"]["nullable"], true);

    // at() throws on a missing key, so a renamed member fails the test instead of being compared
    // as null.
    EXPECT_EQ(record_schema<WriteFileRequest>()->at("properties").at("mode").at("description"),
              "Write mode: \"overwrite\" or \"append\" (default: \"overwrite\")");
    EXPECT_EQ(record_schema<GetCommandHistoryRequest>()->at("properties").at("count").at("default"),
              10);
    // With nothing required, the key is left out entirely instead of holding an empty array.
    EXPECT_FALSE(record_schema<GetCommandHistoryRequest>()->contains("required"));
    EXPECT_FALSE(record_schema<ListDirectoryRequest>()->contains("required"));
    EXPECT_EQ(record_schema<ListDirectoryRequest>()->at("properties").at("path").at("nullable"),
              true);
    // Built once and shared.
    EXPECT_EQ(record_schema<ReadFileRequest>().get(), record_schema<ReadFileRequest>().get());
}

TEST(shellbridgeToolCatalogue, HoldsTheTenToolsInRegistrationOrder) {
    ToolCatalogue catalogue = tool_router();
    std::vector<std::string> names;
    for (const ToolEntry& e : catalogue.entries()) names.push_back(e.name);
    // Vector equality checks order as well as content, so adding, removing or moving a tool means
    // updating this list.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "execute_command", "get_command_history", "get_current_directory",
                         "change_directory", "list_directory", "read_file", "write_file",
                         "insert_file_content", "delete_file_content", "update_file_content"}));
    EXPECT_NE(catalogue.find("read_file"), nullptr);
    // Lookup is exact: a change of case, a trailing space or an empty name gives a null pointer.
    EXPECT_EQ(catalogue.find("EXECUTE_COMMAND"), nullptr);
    EXPECT_EQ(catalogue.find("read_file "), nullptr);
    EXPECT_EQ(catalogue.find(""), nullptr);

    // A tool without parameters still gets an object schema with empty properties, and the full
    // comparison shows that it has no title or $schema.
    json cwd = catalogue.find("get_current_directory")->describe();
    EXPECT_EQ(cwd, json::parse(R"({"name":"get_current_directory",
        "description":"Get the current working directory.",
        "inputSchema":{"type":"object","properties":{}}})"));
}

}  // namespace
}  // namespace shellbridge
