/*
 * Serves the identity tools from memory. A call enters through answer(), which under mutex_ takes
 * the tool's next scripted step or, when there is none or it is Stored, lets serve() read or
 * change the data. Bad arguments leave serve() as exceptions, which answer() turns into JSON-RPC
 * errors. seed() replaces the data as a whole, and snapshot() writes it in a form seed() accepts.
 * The private methods take no lock and rely on answer() holding it.
 */
#include "zorvan/testing/identity_store.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zorvan::testing {

using nlohmann::json;

namespace {

// The JSON-RPC code for invalid params, used here for unknown and duplicate ids as well as for
// missing or mistyped arguments.
constexpr std::int64_t kInvalidParams = -32602;

ScriptedRpcStep text_step(const std::string& text, bool is_error = false) {
    json result = {{"content", json::array({{{"type", "text"}, {"text", text}}})}};
    // The key is added only for a tool error; an ordinary result has no isError at all.
    if (is_error) result["isError"] = true;
    return ScriptedRpcStep::reply(std::move(result));
}

ScriptedRpcStep step_of(const IdentityStep& step) {
    using Action = IdentityStep::Action;
    // Silence is the starting value, so the cases that only break leave the request without an
    // answer.
    ScriptedRpcStep out = ScriptedRpcStep::silence();
    switch (step.action) {
        case Action::Text:
            out = text_step(step.text);
            break;
        case Action::Error:
            out = ScriptedRpcStep::error(step.code, step.text);
            break;
        case Action::ToolError:
            out = text_step(step.text, true);
            break;
        case Action::Raw:
            out = ScriptedRpcStep::raw(step.text);
            break;
        case Action::Silence:
            break;
        case Action::Drop:
            out = ScriptedRpcStep::drop();
            break;
        case Action::Close:
            out = ScriptedRpcStep::close();
            break;
        case Action::Stored:
            break;  // answered by the store, see answer()
    }
    // The delay goes on whichever step was chosen, silence, drop and close included.
    return std::move(out).after(step.delay);
}

// A bad argument is the caller's fault: a JSON-RPC error that names it.
struct BadCall {
    // Sent as the error's message unchanged. The struct does not derive from std::exception, so a
    // handler for that type would not catch it; answer() catches it by name.
    std::string message;
};

// An empty string passes, as only presence and type are checked. The tools that take arguments
// call this before anything else, so it also rejects arguments that are not an object on behalf of
// optional_text().
std::string required(const json& arguments, const char* key) {
    if (!arguments.is_object()) throw BadCall{"Arguments must be an object"};
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) {
        throw BadCall{std::string("Missing string argument: ") + key};
    }
    return it->get<std::string>();
}

// An explicit null is refused here, unlike in optional_member(): a caller leaves a field alone by
// omitting it, not by sending null.
std::optional<std::string> optional_text(const json& arguments, const char* key) {
    auto it = arguments.find(key);
    if (it == arguments.end()) return std::nullopt;
    if (!it->is_string()) throw BadCall{std::string("Argument must be a string: ") + key};
    return it->get<std::string>();
}

// Used for seeds, where null means the same as absent. Any other non-string makes get() throw
// nlohmann's type error, which seed() lets through.
std::optional<std::string> optional_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

// A missing key gives an empty list, but a null or a list holding a non-string throws.
std::vector<std::string> texts(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return {};
    return it->get<std::vector<std::string>>();
}

// Leaves the key out when there is no value, so a description that was never set stays distinct
// from an empty one when a snapshot is seeded again.
void put_optional(json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

// ok("created", "research/scribe") gives {"id":"research/scribe","status":"created"}.
std::string ok(const std::string& what, const std::string& id) {
    return json{{"id", id}, {"status", what}}.dump();
}

}  // namespace

// This list is the gate in answer() and must match the branches in serve(): a branch whose name is
// not listed is never reached, and a listed name without a branch ends in the "Unknown tool"
// error.
const std::vector<std::string>& IdentityStore::tools() {
    static const std::vector<std::string> names = {"identity_list_tree",
                                                   "identity_get_directive",
                                                   "identity_create_directive",
                                                   "identity_update_directive",
                                                   "identity_delete_directive",
                                                   "identity_get_role",
                                                   "identity_create_role",
                                                   "identity_update_role",
                                                   "identity_delete_role",
                                                   "identity_get_prime_directive",
                                                   "identity_update_prime_directive",
                                                   "list_available_tools",
                                                   "role_read_tasks",
                                                   "role_update_tasks",
                                                   "role_read_learnings",
                                                   "role_update_learnings"};
    return names;
}

json IdentityStore::default_seed() {
    // In a raw string the \n sequences stay as two characters, and the JSON parser turns them into
    // line breaks. Scribe and Operations omit their optional members, so the default data also
    // covers absent values.
    return json::parse(R"({
      "prime_directive": "---\ntitle: Prime directive\nversion: 1\n---\n\nServe the crew and keep it honest.",
      "directives": [
        {"id": "research", "name": "Research", "description": "Find things out",
         "body": "Gather sources and summarise them.",
         "roles": [
           {"id": "analyst", "name": "Analyst", "description": "Reads and weighs sources",
            "autonomy": "medium", "tools": ["web_search", "file_read"], "files": ["notes.md"],
            "body": "Weigh every source."},
           {"id": "scribe", "name": "Scribe", "tools": [], "files": [], "body": ""}
         ]},
        {"id": "operations", "name": "Operations", "body": "", "roles": []}
      ],
      "available_tools": [
        {"name": "web_search", "id": "tool-web-search", "description": "Searches the web"},
        {"name": "file_read", "id": "tool-file-read", "description": "Reads a file"},
        {"name": "shell", "id": "tool-shell", "description": "Runs a command"}
      ],
      "tasks": {"research/analyst": "- read the new papers"},
      "learnings": {"research/analyst": "Preprints need a second source."}
    })");
}

IdentityStore::IdentityStore() {
    seed(default_seed());
}

// The lists and maps are built in locals first, so a malformed document throws while the stored
// data is still whole. Scripted steps are not part of a seed and stay queued.
void IdentityStore::seed(const json& document) {
    if (!document.is_object()) throw std::runtime_error("identity seed: not a JSON object");
    std::vector<Directive> directives;
    // A missing list counts as empty. value() returns a copy, which the loop keeps alive while it
    // runs.
    for (const auto& d : document.value("directives", json::array())) {
        // id and name are mandatory, as at() throws when they are missing; the other members fall
        // back to a default.
        Directive directive{d.at("id").get<std::string>(),
                            d.at("name").get<std::string>(),
                            optional_member(d, "description"),
                            d.value("body", ""),
                            {}};
        for (const auto& r : d.value("roles", json::array())) {
            directive.roles.push_back(
                Role{r.at("id").get<std::string>(), r.at("name").get<std::string>(),
                     optional_member(r, "description"), optional_member(r, "autonomy"),
                     texts(r, "tools"), texts(r, "files"), r.value("body", "")});
        }
        directives.push_back(std::move(directive));
    }
    std::vector<Tool> tools;
    for (const auto& t : document.value("available_tools", json::array())) {
        tools.push_back(Tool{t.at("name").get<std::string>(), t.at("id").get<std::string>(),
                             t.value("description", "")});
    }
    // The keys are free text and are not checked against the roles above. A value that is not a
    // string throws.
    auto tasks = document.value("tasks", json::object()).get<std::map<std::string, std::string>>();
    auto learnings =
        document.value("learnings", json::object()).get<std::map<std::string, std::string>>();
    std::lock_guard lock(mutex_);
    // This can still throw if the member is not a string, so it comes before the moves: at that
    // point nothing has been replaced.
    prime_ = document.value("prime_directive", "");
    directives_ = std::move(directives);
    tools_ = std::move(tools);
    tasks_ = std::move(tasks);
    learnings_ = std::move(learnings);
}

void IdentityStore::seed_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("identity seed: cannot read " + path);
    std::stringstream text;
    // An empty file leaves the text empty, which json::parse rejects, so the present data is kept.
    text << in.rdbuf();
    seed(json::parse(text.str()));
}

void IdentityStore::script(const std::string& tool, IdentityStep step) {
    std::lock_guard lock(mutex_);
    // Each tool has its own queue, taken in the order scripted. The name is not checked here; a
    // step under a name outside tools() is never taken, because answer() returns before looking at
    // the queues.
    steps_[tool].push_back(std::move(step));
}

std::optional<ScriptedRpcStep> IdentityStore::answer(const std::string& tool,
                                                     const json& arguments) {
    const auto& names = tools();
    // Having no answer is not an error: it tells the caller that the tool belongs to someone else.
    // No step is used up and no lock is taken.
    if (std::find(names.begin(), names.end(), tool) == names.end()) return std::nullopt;
    // Held to the end, so taking a step and changing the data happen as one action with respect to
    // other threads.
    std::lock_guard lock(mutex_);
    std::chrono::milliseconds delay{0};
    auto scripted = steps_.find(tool);
    if (scripted != steps_.end() && !scripted->second.empty()) {
        IdentityStep step = std::move(scripted->second.front());
        scripted->second.pop_front();
        // Any other action replaces the store's work completely. A Text step scripted for
        // role_update_tasks sends its text, and the stored tasks stay as they were.
        if (step.action != IdentityStep::Action::Stored) return step_of(step);
        delay = step.delay;
    }
    try {
        // The delay of a Stored step is put on the error answers below too, so a slowed tool is
        // slow whether it succeeds or fails.
        return serve(tool, arguments).after(delay);
    } catch (const BadCall& bad) {
        return ScriptedRpcStep::error(kInvalidParams, bad.message).after(delay);
    } catch (const json::exception& e) {
        // Covers values that required() and optional_text() do not look at, such as "tools": [1]
        // in identity_update_role, where the conversion to strings throws.
        return ScriptedRpcStep::error(kInvalidParams, std::string("Invalid arguments: ") + e.what())
            .after(delay);
    }
}

// Returns the first match, or null. The pointer goes into directives_, so adding or erasing a
// directive may invalidate it, and it must only be used while mutex_ is held.
IdentityStore::Directive* IdentityStore::find_directive(const std::string& id) {
    for (auto& d : directives_) {
        if (d.id == id) return &d;
    }
    return nullptr;
}

// Looks only inside the given directive, so two directives may each have a role with the same id.
// The pointer is subject to the same limits as that of find_directive().
IdentityStore::Role* IdentityStore::find_role(Directive& directive, const std::string& id) {
    for (auto& r : directive.roles) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

// Expects mutex_ to be held. Each branch handles one tool or a read or update pair and returns its
// answer; every refusal is thrown as BadCall or by nlohmann, for answer() to convert.
ScriptedRpcStep IdentityStore::serve(const std::string& tool, const json& arguments) {
    // These two lambdas turn a failed lookup into a BadCall, so the branches below can use plain
    // references without testing for null.
    auto directive_of = [&](const std::string& id) -> Directive& {
        Directive* d = find_directive(id);
        if (!d) throw BadCall{"Directive not found: " + id};
        return *d;
    };
    auto role_of = [&](Directive& d, const std::string& id) -> Role& {
        Role* r = find_role(d, id);
        if (!r) throw BadCall{"Role not found: " + d.id + "/" + id};
        return *r;
    };

    if (tool == "identity_list_tree") {
        json tree = json::array();
        for (const auto& d : directives_) {
            json roles = json::array();
            for (const auto& r : d.roles) {
                // The tree leaves out the bodies, which have to be fetched one by one, and adds
                // the owning directive's id to each role.
                json role = {{"id", r.id},
                             {"name", r.name},
                             {"directive", d.id},
                             {"tools", r.tools},
                             {"files", r.files}};
                put_optional(role, "description", r.description);
                put_optional(role, "autonomy", r.autonomy);
                roles.push_back(std::move(role));
            }
            json entry = {{"id", d.id}, {"name", d.name}, {"roles", std::move(roles)}};
            put_optional(entry, "description", d.description);
            tree.push_back(std::move(entry));
        }
        return text_step(tree.dump());
    }
    if (tool == "identity_get_directive") {
        auto& d = directive_of(required(arguments, "directive_id"));
        // An absent description is sent as "" here, whereas the tree leaves the key out.
        return text_step(json{
            {"id", d.id},
            {"name", d.name},
            {"description", d.description.value_or("")},
            {"body", d.body}}.dump());
    }
    if (tool == "identity_create_directive") {
        auto id = required(arguments, "id");
        if (find_directive(id)) throw BadCall{"Directive exists: " + id};
        // The arguments are read while the new entry is being built, so a missing name throws
        // before push_back and nothing is stored.
        directives_.push_back(Directive{id,
                                        required(arguments, "name"),
                                        optional_text(arguments, "description"),
                                        optional_text(arguments, "body").value_or(""),
                                        {}});
        return text_step(ok("created", id));
    }
    if (tool == "identity_update_directive") {
        auto& d = directive_of(required(arguments, "directive_id"));
        // Only fields that are present change. Sending {"description": ""} stores an empty
        // description and keeps name and body; the id cannot be changed.
        if (auto v = optional_text(arguments, "name")) d.name = *v;
        if (auto v = optional_text(arguments, "description")) d.description = *v;
        if (auto v = optional_text(arguments, "body")) d.body = *v;
        return text_step(ok("updated", d.id));
    }
    if (tool == "identity_delete_directive") {
        auto id = required(arguments, "directive_id");
        // Called only for its exception, so that deleting an unknown id is an error and not a
        // silent success.
        directive_of(id);
        // The directive's roles go with it. Tasks and learnings are kept in separate maps by role
        // path and are not touched.
        std::erase_if(directives_, [&](const Directive& d) { return d.id == id; });
        return text_step(ok("deleted", id));
    }
    if (tool == "identity_get_role") {
        auto& d = directive_of(required(arguments, "directive_id"));
        auto& r = role_of(d, required(arguments, "role_id"));
        // The role's files are not part of this answer; they appear in the tree and in the
        // snapshot.
        return text_step(json{
            {"id", r.id},
            {"name", r.name},
            {"directive", d.id},
            {"description", r.description.value_or("")},
            {"autonomy", r.autonomy.value_or("")},
            {"tools", r.tools},
            {"body", r.body}}.dump());
    }
    if (tool == "identity_create_role") {
        auto& d = directive_of(required(arguments, "directive_id"));
        auto id = required(arguments, "id");
        if (find_role(d, id)) throw BadCall{"Role exists: " + d.id + "/" + id};
        // A new role starts without autonomy, tools or files. The first two can be set by
        // identity_update_role, while files come only from a seed.
        d.roles.push_back(Role{id,
                               required(arguments, "name"),
                               optional_text(arguments, "description"),
                               std::nullopt,
                               {},
                               {},
                               optional_text(arguments, "body").value_or("")});
        return text_step(ok("created", d.id + "/" + id));
    }
    if (tool == "identity_update_role") {
        auto& d = directive_of(required(arguments, "directive_id"));
        auto& r = role_of(d, required(arguments, "role_id"));
        if (auto v = optional_text(arguments, "name")) r.name = *v;
        if (auto v = optional_text(arguments, "description")) r.description = *v;
        if (auto v = optional_text(arguments, "autonomy")) r.autonomy = *v;
        if (arguments.contains("tools")) {
            // The list is replaced, not merged, so [] removes every tool. The names are not
            // compared with tools_. Conversion happens before the assignment, so a bad list leaves
            // the old one in place.
            r.tools = arguments.at("tools").get<std::vector<std::string>>();
        }
        if (auto v = optional_text(arguments, "body")) r.body = *v;
        return text_step(ok("updated", d.id + "/" + r.id));
    }
    if (tool == "identity_delete_role") {
        auto& d = directive_of(required(arguments, "directive_id"));
        auto id = required(arguments, "role_id");
        role_of(d, id);
        // Only the role list changes, so d is still valid for the answer below.
        std::erase_if(d.roles, [&](const Role& r) { return r.id == id; });
        return text_step(ok("deleted", d.id + "/" + id));
    }
    // The text is sent bare, not wrapped in JSON like the directive and role answers.
    if (tool == "identity_get_prime_directive") return text_step(prime_);
    if (tool == "identity_update_prime_directive") {
        // Stored as sent, front matter and all, as the service does.
        prime_ = required(arguments, "body");
        return text_step(ok("updated", "prime"));
    }
    if (tool == "list_available_tools") {
        json list = json::array();
        for (const auto& t : tools_) {
            list.push_back({{"name", t.name}, {"id", t.id}, {"description", t.description}});
        }
        return text_step(list.dump());
    }
    if (tool == "role_read_tasks" || tool == "role_read_learnings") {
        const auto& store = tool == "role_read_tasks" ? tasks_ : learnings_;
        auto it = store.find(required(arguments, "role_path"));
        // A path without an entry is answered with empty text, not an error, so a reader cannot
        // tell it from an entry that is empty.
        return text_step(it == store.end() ? std::string() : it->second);
    }
    if (tool == "role_update_tasks" || tool == "role_update_learnings") {
        auto& store = tool == "role_update_tasks" ? tasks_ : learnings_;
        // Any path is accepted, whether or not such a role exists, and a new one creates an entry.
        auto path = required(arguments, "role_path");
        // The right-hand side of an assignment is evaluated first, so missing content throws
        // before store[path] can insert an empty entry. Existing text is overwritten, not appended
        // to.
        store[path] = required(arguments, "content");
        return text_step(ok("updated", path));
    }
    throw BadCall{"Unknown tool: " + tool};
}

// The result can be handed back to seed() to restore the same data. Queued scripted steps are not
// included.
json IdentityStore::snapshot() const {
    std::lock_guard lock(mutex_);
    json directives = json::array();
    for (const auto& d : directives_) {
        json roles = json::array();
        for (const auto& r : d.roles) {
            json role = {{"id", r.id},
                         {"name", r.name},
                         {"tools", r.tools},
                         {"files", r.files},
                         {"body", r.body}};
            put_optional(role, "description", r.description);
            put_optional(role, "autonomy", r.autonomy);
            roles.push_back(std::move(role));
        }
        json entry = {{"id", d.id}, {"name", d.name}, {"body", d.body}, {"roles", roles}};
        put_optional(entry, "description", d.description);
        directives.push_back(std::move(entry));
    }
    json tools = json::array();
    for (const auto& t : tools_) {
        tools.push_back({{"name", t.name}, {"id", t.id}, {"description", t.description}});
    }
    // Both maps turn into JSON objects keyed by role path.
    return {{"prime_directive", prime_},
            {"directives", directives},
            {"available_tools", tools},
            {"tasks", tasks_},
            {"learnings", learnings_}};
}

std::string IdentityStore::prime_directive() const {
    std::lock_guard lock(mutex_);
    // The copy is made while the lock is held, so the caller's text is unaffected by later
    // updates.
    return prime_;
}

// Reads the data directly, without using up a scripted step for role_read_tasks. An unknown path
// gives an empty string.
std::string IdentityStore::tasks(const std::string& role_path) const {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(role_path);
    return it == tasks_.end() ? std::string() : it->second;
}

// Follows the same rules as tasks(), on the learnings map.
std::string IdentityStore::learnings(const std::string& role_path) const {
    std::lock_guard lock(mutex_);
    auto it = learnings_.find(role_path);
    return it == learnings_.end() ? std::string() : it->second;
}

}  // namespace zorvan::testing
