#pragma once
// Strict reading of the records that the services send. A record is a JSON object
// read by member name (members it does not name are ignored) or a JSON array holding
// the members in their order. Integers must be JSON integers within their type's
// range; null is accepted only where a reader says so.
//
// The readers throw DecodeFailure; decode() turns that into a JsonError result, so
// nothing escapes a record's from_json.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvan/common/result.hpp"
#include "zorvan/rpc_client/json_error.hpp"

namespace zorvan::rpc_client::json_read {

struct DecodeFailure {
    JsonError error;
};

[[noreturn]] void fail(std::string message);

// "a boolean", "a string", "null", ... for messages.
std::string describe(const nlohmann::json& value);

struct Field {
    std::string_view name;
    std::string_view alias = {};  // a second accepted member name
    bool required = true;         // in the array form: a missing required member is an error
};

class Record {
  public:
    Record(const nlohmann::json& value, std::string_view record,
           std::initializer_list<Field> fields);

    // The value of the field at that position; nullptr when absent.
    const nlohmann::json* get(std::size_t index) const;
    std::string_view name(std::size_t index) const { return fields_[index].name; }

  private:
    std::vector<Field> fields_;
    std::vector<const nlohmann::json*> values_;
};

// Required members: absent is "missing field `name`".
bool boolean(const nlohmann::json* value, std::string_view field);
std::string string(const nlohmann::json* value, std::string_view field);
std::int64_t i64(const nlohmann::json* value, std::string_view field);
std::uint64_t unsigned_int(const nlohmann::json* value, std::string_view field,
                           std::uint64_t max = UINT64_MAX, std::string_view type = "u64");

// Optional members that may also be null.
std::optional<std::string> nullable_string(const nlohmann::json* value, std::string_view field);
std::optional<std::uint64_t> nullable_u64(const nlohmann::json* value, std::string_view field);
std::optional<std::int64_t> nullable_i64(const nlohmann::json* value, std::string_view field);

// Lists of strings, and objects whose member values are all strings.
std::vector<std::string> strings(const nlohmann::json* value, std::string_view field);
std::map<std::string, std::string> string_map(const nlohmann::json* value, std::string_view field);

// A member that must be an array; its elements are read by the caller.
const nlohmann::json& array(const nlohmann::json* value, std::string_view field);

template <typename F>
auto decode(F&& read) -> Result<decltype(read()), JsonError> {
    try {
        return read();
    } catch (const DecodeFailure& failure) {
        return unexpected(failure.error);
    }
}

}  // namespace zorvan::rpc_client::json_read
