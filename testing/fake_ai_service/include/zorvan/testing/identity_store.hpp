#pragma once
// The identity tools of the stand-in AI and tool service: an in-memory store of
// directives with their roles, the prime directive, the tools a role may be given, and
// each role's tasks and learnings (kept by role path). Every answer is the tool's text
// in result.content[0].text; an unknown id is a JSON-RPC error. A tool may be scripted
// to answer otherwise, one step per call.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvan/testing/scripted_rpc_service.hpp"

namespace zorvan::testing {

struct IdentityStep {
    enum class Action {
        Text,       // result.content[0].text = text
        Error,      // a JSON-RPC error {code, message = text}
        ToolError,  // result.content[0].text = text and result.isError = true
        Raw,        // text sent as it is, "{id}" replaced by the request's id as JSON
        Silence,    // no answer
        Drop,       // the connection is dropped (no close message)
        Close,      // a close message is sent
        Stored,     // the store's own answer, so a delay slows a tool without changing it
    };
    Action action = Action::Text;
    std::string text;
    std::int64_t code = 0;
    std::chrono::milliseconds delay{0};  // waited before acting; later requests wait too

    static IdentityStep reply(std::string text) { return {Action::Text, std::move(text), 0, {}}; }
    static IdentityStep error(std::int64_t code, std::string message) {
        return {Action::Error, std::move(message), code, {}};
    }
    static IdentityStep tool_error(std::string text) {
        return {Action::ToolError, std::move(text), 0, {}};
    }
    static IdentityStep raw(std::string text) { return {Action::Raw, std::move(text), 0, {}}; }
    static IdentityStep silence() { return {Action::Silence, {}, 0, {}}; }
    static IdentityStep drop() { return {Action::Drop, {}, 0, {}}; }
    static IdentityStep close() { return {Action::Close, {}, 0, {}}; }
    static IdentityStep stored() { return {Action::Stored, {}, 0, {}}; }
    IdentityStep after(std::chrono::milliseconds wait) && {
        delay = wait;
        return std::move(*this);
    }
};

class IdentityStore {
  public:
    // The sixteen tools it serves.
    static const std::vector<std::string>& tools();

    // Seeded with a small crew whose tool ids differ from their names.
    IdentityStore();

    // Replaces everything with a seed document:
    //   {"prime_directive": text,
    //    "directives": [{"id", "name", "description"?, "body"?,
    //                    "roles": [{"id", "name", "description"?, "autonomy"?, "tools"?,
    //                               "files"?, "body"?}]}],
    //    "available_tools": [{"name", "id", "description"?}],
    //    "tasks": {role_path: text}, "learnings": {role_path: text}}
    // Throws std::runtime_error (or nlohmann's errors) on a malformed seed.
    void seed(const nlohmann::json& document);
    void seed_file(const std::string& path);
    // The built-in seed document.
    static nlohmann::json default_seed();

    // The answer to a call of an identity tool; nothing for any other tool.
    std::optional<ScriptedRpcStep> answer(const std::string& tool, const nlohmann::json& arguments);

    // The next call of that tool takes this step instead of the store's answer.
    void script(const std::string& tool, IdentityStep step);

    // What is stored, in the seed document's form.
    nlohmann::json snapshot() const;
    std::string prime_directive() const;
    std::string tasks(const std::string& role_path) const;
    std::string learnings(const std::string& role_path) const;

    struct Role {
        std::string id;
        std::string name;
        std::optional<std::string> description;
        std::optional<std::string> autonomy;
        std::vector<std::string> tools;
        std::vector<std::string> files;
        std::string body;
    };
    struct Directive {
        std::string id;
        std::string name;
        std::optional<std::string> description;
        std::string body;
        std::vector<Role> roles;
    };
    struct Tool {
        std::string name;
        std::string id;
        std::string description;
    };

  private:
    ScriptedRpcStep serve(const std::string& tool, const nlohmann::json& arguments);
    Directive* find_directive(const std::string& id);
    Role* find_role(Directive& directive, const std::string& id);

    mutable std::mutex mutex_;
    std::string prime_;
    std::vector<Directive> directives_;
    std::vector<Tool> tools_;
    std::map<std::string, std::string> tasks_;
    std::map<std::string, std::string> learnings_;
    std::map<std::string, std::deque<IdentityStep>> steps_;
};

}  // namespace zorvan::testing
