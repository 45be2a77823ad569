/*
 * Parses one JSON text through nlohmann's SAX interface, with a handler that builds the tree and
 * counts open objects and arrays. The handler leaves its reason in fault and returns false to stop
 * the parser; parse_json_bounded then turns that into the returned error.
 */
#include "zorvan/common/bounded_json.hpp"

#include <optional>

namespace zorvan {
namespace {

// Builds the tree like nlohmann's own reader, keeping its description of a syntax error
// (which the non-throwing parse drops) and stopping at the first level too deep.
class TreeReader : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  public:
    // The false turns off exceptions in the base class, so a syntax error ends in a false return.
    TreeReader(nlohmann::json& tree, std::size_t max_nesting)
        : json_sax_dom_parser(tree, false), max_nesting_(max_nesting) {}

    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        fault = JsonParseFailure{JsonParseFailure::Kind::Syntax, error.what()};
        return json_sax_dom_parser::parse_error(position, token, error);
    }
    // The depth is checked before the base adds a node, so the refused level never enters the
    // tree.
    bool start_object(std::size_t elements) {
        return enter() && json_sax_dom_parser::start_object(elements);
    }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool start_array(std::size_t elements) {
        return enter() && json_sax_dom_parser::start_array(elements);
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }

    std::optional<JsonParseFailure> fault;

  private:
    // With a limit of 2, the third bracket of "[[[" raises depth_ to 3 and stops the parse; a
    // limit of 0 admits only scalars.
    bool enter() {
        if (++depth_ <= max_nesting_) return true;
        fault = JsonParseFailure{JsonParseFailure::Kind::TooDeep,
                             "nesting exceeds the limit of " + std::to_string(max_nesting_) +
                                 " levels"};
        return false;
    }

    std::size_t max_nesting_;
    std::size_t depth_ = 0;
};

}  // namespace

Result<nlohmann::json, JsonParseFailure> parse_json_bounded(std::string_view text,
                                                   std::size_t max_nesting) {
    nlohmann::json tree;
    TreeReader reader(tree, max_nesting);
    const bool parsed = nlohmann::json::sax_parse(text, &reader);
    // On failure the partly built tree is dropped.
    if (reader.fault) return unexpected(std::move(*reader.fault));
    if (!parsed) return unexpected(JsonParseFailure{JsonParseFailure::Kind::Syntax, "syntax error"});
    return tree;
}

}  // namespace zorvan
