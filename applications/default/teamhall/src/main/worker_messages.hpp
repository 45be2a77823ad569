/*
 * Defines what the UI thread can ask of the worker and what it can get back, as plain value
 * structs gathered into two variants, one for each direction. A load request names its item and,
 * for the editors, a load number; the answer repeats them, and the response handler uses them to
 * drop answers that are no longer wanted. Update requests carry new values, and their answers only
 * report that the update was done. The structs own their data, so a message holds no reference
 * into the state of the thread that built it.
 */
#pragma once
// The messages between the UI thread and the MCP worker, and the two bounded channels
// that carry them. They never leave the process.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mcp/identity_records.hpp"
#include "zorvan/net/channel.hpp"

namespace teamhall {

namespace request {
// The first alternative of WorkerRequest, so a default-constructed WorkerRequest is a LoadTree.
// Defaulted equality compares all members, here none, so two LoadTree values are always equal.
struct LoadTree {
    bool operator==(const LoadTree&) const = default;
};
// Equality includes the load number: two requests for the same directive with loads 1 and 2
// differ.
struct GetDirective {
    std::string directive_id;
    std::uint64_t load = 0;  // the editor's load it is, carried back by the answer
    bool operator==(const GetDirective&) const = default;
};
struct CreateDirective {
    std::string id;
    std::string name;
    bool operator==(const CreateDirective&) const = default;
};
// An unset field and an empty one are different messages: no value for body says nothing about the
// body, while "" is a body with no text.
struct UpdateDirective {
    std::string directive_id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> body;
    bool operator==(const UpdateDirective&) const = default;
};
struct DeleteDirective {
    std::string directive_id;
    bool operator==(const DeleteDirective&) const = default;
};
// A role is named by its directive's id together with its own, here and in the other role
// messages.
struct GetRole {
    std::string directive_id;
    std::string role_id;
    std::uint64_t load = 0;
    bool operator==(const GetRole&) const = default;
};
struct CreateRole {
    std::string directive_id;
    std::string id;
    std::string name;
    bool operator==(const CreateRole&) const = default;
};
// For tools too, an unset optional differs from an empty list: the latter is a value, a role with
// no tools.
struct UpdateRole {
    std::string directive_id;
    std::string role_id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> autonomy;
    std::optional<std::vector<std::string>> tools;
    std::optional<std::string> body;
    bool operator==(const UpdateRole&) const = default;
};
struct DeleteRole {
    std::string directive_id;
    std::string role_id;
    bool operator==(const DeleteRole&) const = default;
};
// The prime directive has no id, so the load number is all that ties an answer to its request. The
// response handler treats 0 as belonging to no particular editor load.
struct GetPrimeDirective {
    std::uint64_t load = 0;
    bool operator==(const GetPrimeDirective&) const = default;
};
struct UpdatePrimeDirective {
    std::string body;
    bool operator==(const UpdatePrimeDirective&) const = default;
};
struct LoadAvailableTools {
    bool operator==(const LoadAvailableTools&) const = default;
};
// Sent by apply_role once the editor holds the role, which then waits for TasksLoaded and
// LearningsLoaded. It has no load number; those answers are matched by the two ids.
struct LoadRoleFiles {
    std::string directive_id;
    std::string role_id;
    bool operator==(const LoadRoleFiles&) const = default;
};
struct UpdateTasks {
    std::string directive_id;
    std::string role_id;
    std::string content;
    bool operator==(const UpdateTasks&) const = default;
};
struct UpdateLearnings {
    std::string directive_id;
    std::string role_id;
    std::string content;
    bool operator==(const UpdateLearnings&) const = default;
};
}  // namespace request

using WorkerRequest =
    std::variant<request::LoadTree, request::GetDirective, request::CreateDirective,
                 request::UpdateDirective, request::DeleteDirective, request::GetRole,
                 request::CreateRole, request::UpdateRole, request::DeleteRole,
                 request::GetPrimeDirective, request::UpdatePrimeDirective,
                 request::LoadAvailableTools, request::LoadRoleFiles, request::UpdateTasks,
                 request::UpdateLearnings>;

// The load answers carry their request's ids and load number, so the receiver can tell
// a stale answer from the one for its current selection and its newest load.
namespace response {
// Holds the whole tree, not a change to it: apply_tree builds all rows from this list, so a
// directive left out of it disappears from the view.
struct TreeLoaded {
    std::vector<mcp::DirectiveTree> directives;
    bool operator==(const TreeLoaded&) const = default;
};
struct DirectiveLoaded {
    mcp::DirectiveDetail detail;
    // Kept beside detail.id because the two serve different checks: this one is compared with the
    // selection, detail.id with the resting edit.
    std::string directive_id;
    std::uint64_t load = 0;
    bool operator==(const DirectiveLoaded&) const = default;
};
// The id is needed because the response handler selects the new directive and asks for its
// details.
struct DirectiveCreated {
    std::string id;
    bool operator==(const DirectiveCreated&) const = default;
};
// Empty, as the response handler reloads the whole tree and need not know which directive changed.
struct DirectiveUpdated {
    bool operator==(const DirectiveUpdated&) const = default;
};
struct DirectiveDeleted {
    bool operator==(const DirectiveDeleted&) const = default;
};
struct RoleLoaded {
    mcp::RoleDetail detail;
    std::string directive_id;
    std::string role_id;
    std::uint64_t load = 0;
    bool operator==(const RoleLoaded&) const = default;
};
struct RoleCreated {
    std::string directive_id;
    std::string role_id;
    bool operator==(const RoleCreated&) const = default;
};
struct RoleUpdated {
    bool operator==(const RoleUpdated&) const = default;
};
struct RoleDeleted {
    bool operator==(const RoleDeleted&) const = default;
};
struct PrimeDirectiveLoaded {
    std::string text;
    // 0 marks a load that no editor asked for by number; it is accepted in view only while the
    // editor waits.
    std::uint64_t load = 0;
    bool operator==(const PrimeDirectiveLoaded&) const = default;
};
struct PrimeDirectiveUpdated {
    bool operator==(const PrimeDirectiveUpdated&) const = default;
};
struct AvailableToolsLoaded {
    std::vector<mcp::AvailableToolEntry> tools;
    bool operator==(const AvailableToolsLoaded&) const = default;
};
// Has its own loading flag and height in the window, apart from those of LearningsLoaded, so the
// two answers may arrive in either order.
struct TasksLoaded {
    std::string text;
    std::string directive_id;
    std::string role_id;
    bool operator==(const TasksLoaded&) const = default;
};
struct LearningsLoaded {
    std::string text;
    std::string directive_id;
    std::string role_id;
    bool operator==(const LearningsLoaded&) const = default;
};
struct TasksUpdated {
    bool operator==(const TasksUpdated&) const = default;
};
struct LearningsUpdated {
    bool operator==(const LearningsUpdated&) const = default;
};
// Carries text only, with no ids or load number, so it cannot be matched to a request; the
// response handler logs it.
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
}  // namespace response

using WorkerResponse =
    std::variant<response::TreeLoaded, response::DirectiveLoaded, response::DirectiveCreated,
                 response::DirectiveUpdated, response::DirectiveDeleted, response::RoleLoaded,
                 response::RoleCreated, response::RoleUpdated, response::RoleDeleted,
                 response::PrimeDirectiveLoaded, response::PrimeDirectiveUpdated,
                 response::AvailableToolsLoaded, response::TasksLoaded, response::LearningsLoaded,
                 response::TasksUpdated, response::LearningsUpdated, response::Error>;

// When the channel is full, RequestQueue keeps further requests in its outbox, by default up to
// 256, so 32 + 256 = 288 can be pending before one is dropped.
inline constexpr std::size_t kRequestCapacity = 32;
inline constexpr std::size_t kResponseCapacity = 64;

}  // namespace teamhall
