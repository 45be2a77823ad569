#pragma once
// Describing a message record once. A record lists its fields in wire order, one
// `(type, name, default)` a line:
//
//     struct Shutdown {
//         ZORVAN_IPC_RECORD(Shutdown,
//             (std::string, text, {}),
//             (std::uint32_t, code, 0))
//     };
//
// That declares the members, the defaulted comparison, the record's name and
// `visit_fields(self, visit)`, which calls `visit(field_name, member)` for each field in
// order and stops at the first call that returns false. The encoder, the decoder and the
// debug texts are all derived from it, so a new field is one line. A type with a comma
// in it needs an alias first.

#include <string_view>

// A bounded for-each over the macro's arguments (up to 256 of them).
#define ZORVAN_IPC_PARENS ()
#define ZORVAN_IPC_EXPAND(...) \
    ZORVAN_IPC_EXPAND4(ZORVAN_IPC_EXPAND4(ZORVAN_IPC_EXPAND4(__VA_ARGS__)))
#define ZORVAN_IPC_EXPAND4(...) \
    ZORVAN_IPC_EXPAND3(ZORVAN_IPC_EXPAND3(ZORVAN_IPC_EXPAND3(__VA_ARGS__)))
#define ZORVAN_IPC_EXPAND3(...) \
    ZORVAN_IPC_EXPAND2(ZORVAN_IPC_EXPAND2(ZORVAN_IPC_EXPAND2(__VA_ARGS__)))
#define ZORVAN_IPC_EXPAND2(...) \
    ZORVAN_IPC_EXPAND1(ZORVAN_IPC_EXPAND1(ZORVAN_IPC_EXPAND1(__VA_ARGS__)))
#define ZORVAN_IPC_EXPAND1(...) __VA_ARGS__
#define ZORVAN_IPC_FOR_EACH(macro, ...) \
    __VA_OPT__(ZORVAN_IPC_EXPAND(ZORVAN_IPC_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define ZORVAN_IPC_FOR_EACH_STEP(macro, first, ...) \
    macro first __VA_OPT__(ZORVAN_IPC_FOR_EACH_AGAIN ZORVAN_IPC_PARENS(macro, __VA_ARGS__))
#define ZORVAN_IPC_FOR_EACH_AGAIN() ZORVAN_IPC_FOR_EACH_STEP

#define ZORVAN_IPC_MEMBER(type, name, init) type name = init;
#define ZORVAN_IPC_VISIT(type, name, init) &&visit(std::string_view(#name), self.name)

// Decode errors name a field "Name.field"; debug texts print "Name { field: value, ... }".
#define ZORVAN_IPC_RECORD(Name, ...)                                    \
    ZORVAN_IPC_FOR_EACH(ZORVAN_IPC_MEMBER, __VA_ARGS__)                 \
    static constexpr std::string_view record_name = #Name;              \
    template <typename Self, typename Visit>                            \
    static bool visit_fields(Self& self, Visit&& visit) {               \
        return true ZORVAN_IPC_FOR_EACH(ZORVAN_IPC_VISIT, __VA_ARGS__); \
    }                                                                   \
    friend bool operator==(const Name&, const Name&) = default;

// A record whose fields decode errors name by `label` alone (a one-field wrapper).
#define ZORVAN_IPC_RECORD_LABELLED(Name, label, ...) \
    ZORVAN_IPC_RECORD(Name, __VA_ARGS__)             \
    static constexpr std::string_view field_label = label;
