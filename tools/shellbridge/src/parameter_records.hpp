#pragma once
// The parameter records of the tools, their readers (JSON arguments to record) and the
// input schemas generated from the same member descriptions.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvan/common/result.hpp"

namespace shellbridge {

struct ExecuteCommandRequest {
    std::string command;
    std::uint64_t timeout = 30;
};

struct GetCommandHistoryRequest {
    std::size_t count = 10;
};

struct ChangeDirectoryRequest {
    std::string path;
};

struct ListDirectoryRequest {
    std::optional<std::string> path;
};

struct ReadFileRequest {
    std::string path;
    std::optional<std::size_t> start_row;
    std::optional<std::size_t> end_row;
    bool as_json = false;
};

struct WriteFileRequest {
    std::string path;
    std::string content;
    std::string mode = "overwrite";
};

struct InsertFileContentRequest {
    std::string path;
    std::string content;
    std::optional<std::size_t> row;
    std::optional<std::vector<std::size_t>> rows;
};

struct DeleteFileContentRequest {
    std::string path;
    std::optional<std::size_t> row;
    std::optional<std::vector<std::size_t>> rows;
    std::optional<std::string> substring;
};

struct UpdateFileContentRequest {
    std::string path;
    std::string content;
    std::optional<std::size_t> row;
    std::optional<std::vector<std::size_t>> rows;
    std::optional<std::string> substring;
};

// The reader's message when the arguments do not fit the record.
using ReadError = std::string;

// Reads a call's arguments (an object, or null for none) into a record.
template <typename Record>
zorvan::Result<Record, ReadError> read_record(const nlohmann::json& arguments);

// The input schema of a record, generated once and shared.
template <typename Record>
std::shared_ptr<const nlohmann::json> record_schema();

}  // namespace shellbridge
