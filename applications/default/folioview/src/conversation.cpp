/*
 * Turns client and session ids into markdown file paths and makes sure the files exist. Creating
 * and switching follow the same path: check the ids, make the client's folder, then create the
 * file if nothing is there. Creating also asks the context service between the folder and the
 * file, and carries on without it. Both return the document's path and leave existing content
 * alone.
 */
#include "conversation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "settings.hpp"
#include "zorvan/common/debug_text.hpp"
#include "zorvan/common/logging.hpp"
#include "zorvan/net/asio.hpp"

namespace folioview {
namespace fs = std::filesystem;
using zorvan::Result;
using zorvan::unexpected;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static auto log = zorvan::log::get("folioview::conversation");
    return log;
}

// A slash would add path components, and a NUL would cut the name short when it is passed to open
// as a C string. The names "." and ".." pass, so callers must deal with them.
bool single_name(const std::string& id) {
    return !id.empty() && id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

// A folder that already exists is no error, and missing parents are created as well.
Result<void, std::string> create_client_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return unexpected(ec.message());
    return {};
}

}  // namespace

Result<fs::path, std::string> conversation_file_path(const fs::path& conversations_dir,
                                                     const std::string& client_id,
                                                     const std::string& session_id) {
    // As a folder, "." would mean the conversations directory itself and ".." its parent.
    if (!single_name(client_id) || client_id == "." || client_id == "..") {
        return unexpected("Refused client id " + zorvan::debug_quoted(client_id) +
                          ": it must name one folder inside the conversations directory");
    }
    // Dots need no test here because the suffix makes them ordinary names: ".." becomes "...md".
    if (!single_name(session_id)) {
        return unexpected("Refused session id " + zorvan::debug_quoted(session_id) +
                          ": it must name one file inside the conversations directory");
    }
    // The slash check matters for this join too: an absolute right-hand path would replace the
    // directory on the left instead of extending it.
    return conversations_dir / client_id / (session_id + ".md");
}

std::string conversation_key(const std::string& client_id, const std::string& session_id) {
    return client_id + ":" + session_id;
}

Result<bool, std::string> create_empty_file_if_missing(const fs::path& path) {
    // O_EXCL makes the existence check and the creation one step, so two callers cannot both
    // create the file and existing content is not truncated. The mode 0666 is narrowed by the
    // process's umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Whatever already holds the name is left as it is and reported as not created.
        if (errno == EEXIST) return false;
        return unexpected(std::string(std::strerror(errno)));
    }
    ::close(fd);
    return true;
}

ConversationManager::ConversationManager(fs::path conversations_dir, std::string client_id,
                                         ContextClient context_client)
    : dir_(std::move(conversations_dir)),
      client_id_(std::move(client_id)),
      context_(std::move(context_client)) {}

// Uses the manager's own client id, so the caller supplies just the session and the user.
boost::asio::awaitable<Result<fs::path, std::string>> ConversationManager::create_conversation(
    std::string session_id, std::string user_id) {
    const std::string key = conversation_key(client_id_, session_id);
    logger()->info("✨ Creating new conversation: {} (session: {}, user: {})", key, session_id,
                   user_id);
    // Comes before the folder and the service call, so a refused id leaves no trace in either
    // place.
    auto path = conversation_file_path(dir_, client_id_, session_id);
    if (!path) co_return unexpected(std::move(path).error());
    if (auto made = create_client_dir(dir_ / client_id_); !made) {
        co_return unexpected(std::move(made).error());
    }
    // The record returned is not used; only a failure matters, and that just logs a warning. The
    // document is therefore created even when the service is down, though after waiting for the
    // call to fail.
    auto known = co_await context_.get_or_create_conversation(key, user_id);
    if (!known) {
        logger()->warn(
            "⚠️ Failed to create conversation in Context Service: {} - continuing locally",
            known.error());
    }
    auto created = create_empty_file_if_missing(*path);
    if (!created) co_return unexpected(std::move(created).error());
    if (*created) {
        logger()->info("📝 Created conversation file: {}", path_text(*path));
    } else {
        logger()->info("📖 Using existing local conversation: {}", path_text(*path));
    }
    co_return std::move(*path);
}

// The client id comes from the caller, not from the manager, so another client's document can be
// opened. The conversation and user ids serve the log alone. The context service is not asked,
// which is why this is a plain function and not a coroutine.
Result<fs::path, std::string> ConversationManager::switch_conversation(
    const std::string& conversation_id, const std::string& client_id, const std::string& session_id,
    const std::string& user_id) {
    logger()->info("🔄 Switching to conversation: {} (client: {}, session: {}, user: {})",
                   conversation_id, client_id, session_id, user_id);
    auto path = conversation_file_path(dir_, client_id, session_id);
    if (!path) return unexpected(std::move(path).error());
    if (auto made = create_client_dir(dir_ / client_id); !made) {
        return unexpected(std::move(made).error());
    }
    logger()->info("📁 Target file path: {}", path_text(*path));
    auto created = create_empty_file_if_missing(*path);
    if (!created) return unexpected(std::move(created).error());
    if (*created) {
        logger()->info("📝 Created empty conversation file: {}", path_text(*path));
    } else {
        logger()->info("📖 Using existing local conversation: {}", path_text(*path));
    }
    return std::move(*path);
}

}  // namespace folioview
