#pragma once
// The conversation documents: one markdown file per conversation, in a folder per
// client below the conversations directory.

#include <filesystem>
#include <memory>
#include <string>

#include "context_client.hpp"
#include "zorvan/common/result.hpp"

namespace folioview {

// <dir>/<client_id>/<session_id>.md. Refuses, before touching the disk, an id that is
// empty, holds a slash or a NUL, and a client id of "." or "..".
zorvan::Result<std::filesystem::path, std::string> conversation_file_path(
    const std::filesystem::path& conversations_dir, const std::string& client_id,
    const std::string& session_id);

// "<client_id>:<session_id>", the conversation's name at the context service.
std::string conversation_key(const std::string& client_id, const std::string& session_id);

class ConversationManager {
  public:
    ConversationManager(std::filesystem::path conversations_dir, std::string client_id,
                        ContextClient context_client);

    // A new conversation of this viewer's client: tells the context service (a failure
    // only warns) and makes sure the document exists. An existing document is kept.
    boost::asio::awaitable<zorvan::Result<std::filesystem::path, std::string>> create_conversation(
        std::string session_id, std::string user_id);

    // The document of any client's conversation, created empty when missing.
    zorvan::Result<std::filesystem::path, std::string> switch_conversation(
        const std::string& conversation_id, const std::string& client_id,
        const std::string& session_id, const std::string& user_id);

    const std::filesystem::path& conversations_dir() const { return dir_; }
    const std::string& client_id() const { return client_id_; }
    ContextClient& context_client() { return context_; }

  private:
    std::filesystem::path dir_;
    std::string client_id_;
    ContextClient context_;
};

// Creates an empty file unless one exists, never through a symbolic link; true when it
// was created.
zorvan::Result<bool, std::string> create_empty_file_if_missing(const std::filesystem::path& path);

}  // namespace folioview
