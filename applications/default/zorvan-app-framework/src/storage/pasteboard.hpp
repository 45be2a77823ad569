#pragma once
// The per-user plain-text pasteboard shared by every guest: one file in the user's
// private runtime directory (mode 0600), replaced atomically on every write.

#include <filesystem>
#include <string>

#include "zorvan/common/result.hpp"

namespace zorvan::framework {

class Pasteboard {
public:
    // The general pasteboard; fails when the runtime directory cannot be made private.
    static Result<Pasteboard, std::string> general();
    // A pasteboard at a given file, for tests.
    explicit Pasteboard(std::filesystem::path file) : file_(std::move(file)) {}

    Result<void, std::string> write_text(const std::string& text) const;
    // The text, or an error when the pasteboard holds none.
    Result<std::string, std::string> read_text() const;

    const std::filesystem::path& file() const { return file_; }

    // Texts above this size are refused rather than read into memory.
    static constexpr std::size_t kMaxBytes = 64u << 20;

private:
    std::filesystem::path file_;
};

}  // namespace zorvan::framework
