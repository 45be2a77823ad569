// The tokenizer against the html5lib tokenizer suite: tokens and error codes in order, in
// every initial state a case names, with lastStartTag and doubleEscaped honoured.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/tokenizer/tokenizer.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace html = folioview::quillet::html;
using nlohmann::json;

namespace {

const std::filesystem::path kSuiteDir{
    zorvan::testing::program_relative(QUILLET_HTML5LIB_TOKENIZER_DIR)};
// Our own cases, written in the suite's format.
const std::filesystem::path kOwnDir{zorvan::testing::program_relative(QUILLET_OWN_TOKENIZER_DIR)};

// Every suite file the tokenizer runs, so a file that goes missing fails.
const std::vector<std::string> kSuiteFiles = {
    "contentModelFlags.test", "domjs.test",        "entities.test",
    "escapeFlag.test",        "namedEntities.test", "numericEntities.test",
    "pendingSpecChanges.test", "test1.test",        "test2.test",
    "test4.test",             "unicodeChars.test",
};

// A UTF-8 encoder that doesn't refuse surrogates: a lone 0xD800 becomes the three bytes ED A0 80.
// Values above 0x10FFFF aren't checked for, but unescape can't produce them, as its highest pair
// gives exactly 0x10FFFF.
void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// doubleEscaped: "\uXXXX" left in the text after JSON decoding; pairs join, lone
// surrogates stay surrogates (encoded the generalised way the tokenizer reads).
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "\\u") == 0 && i + 6 <= text.size()) {
      auto c = static_cast<char32_t>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
      i += 6;
      // i already stands behind the first escape here, so this looks at the next one. If that
      // isn't a low surrogate, i stays and the next round reads it by itself.
      if (c >= 0xD800 && c <= 0xDBFF && text.compare(i, 2, "\\u") == 0 && i + 6 <= text.size()) {
        const auto low = static_cast<char32_t>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600, stored as one four-byte
          // character.
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
      }
      append_code_point(out, c);
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// Walks a JSON value down to its strings. Object keys are converted too, since attribute names are
// keys, while booleans and null pass unchanged.
json unescape_all(const json& value) {
  if (value.is_string()) {
    return unescape(value.get<std::string>());
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) {
      out.push_back(unescape_all(item));
    }
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, item] : value.items()) {
      out[unescape(key)] = unescape_all(item);
    }
    return out;
  }
  return value;
}

// Adjacent character tokens are one in the suite's form.
json merge_characters(const json& tokens) {
  json out = json::array();
  for (const auto& token : tokens) {
    // Index 0 is the kind and 1 the text. Both sides of a comparison pass through here, so it
    // makes no difference where the tokenizer cuts its text, for instance around a null.
    if (token[0] == "Character" && !out.empty() && out.back()[0] == "Character") {
      out.back()[1] = out.back()[1].get<std::string>() + token[1].get<std::string>();
    } else {
      out.push_back(token);
    }
  }
  return out;
}

// The suite's strings are JSON, so they can't hold bytes that are no UTF-8; ours are
// compared as raw bytes.
json text_value(std::string_view text) { return json(std::string(text)); }

// Turns the token stream into the suite's JSON arrays. Errors go to a list of their own, as the
// suite states them apart, so their order is checked but not their place between the tokens.
class RecordingSink : public html::TokenSink {
 public:
  json tokens = json::array();
  std::vector<std::string> errors;
  bool saw_eof = false;

  void process_token(const html::Token& token) override {
    EXPECT_FALSE(saw_eof) << "a token after the end of input";
    if (const auto* chars = std::get_if<html::CharacterTokens>(&token)) {
      // Checked here because merging would hide an empty piece.
      EXPECT_FALSE(chars->text.empty());
      tokens.push_back({"Character", text_value(chars->text)});
    } else if (std::holds_alternative<html::NullCharacterToken>(token)) {
      // Length and character are given because a string made from the plain literal would be
      // empty.
      tokens.push_back({"Character", std::string(1, '\0')});
    } else if (const auto* comment = std::get_if<html::CommentToken>(&token)) {
      tokens.push_back({"Comment", text_value(comment->text)});
    } else if (const auto* tag = std::get_if<const html::TagToken*>(&token)) {
      if ((*tag)->kind == html::TagKind::Start) {
        // A JSON object, so the order of attributes isn't compared.
        json attributes = json::object();
        for (const auto& attribute : (*tag)->attributes) {
          attributes[attribute.name] = attribute.value;
        }
        json item = {"StartTag", (*tag)->name, attributes};
        // The suite adds a fourth element for a self-closing tag and none otherwise, so false must
        // not be written.
        if ((*tag)->self_closing) {
          item.push_back(true);
        }
        tokens.push_back(item);
      } else {
        tokens.push_back({"EndTag", (*tag)->name});
      }
    } else if (const auto* doctype = std::get_if<const html::DoctypeToken*>(&token)) {
      // A missing name or identifier is null, which differs from an empty one.
      auto optional = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
      // The suite's last field says that the doctype is correct, the reverse of force_quirks.
      tokens.push_back({"DOCTYPE", optional((*doctype)->name), optional((*doctype)->public_id),
                        optional((*doctype)->system_id), !(*doctype)->force_quirks});
    } else if (const auto* error = std::get_if<html::ParseError>(&token)) {
      errors.emplace_back(error->code);
    } else {
      // Reached by the end of input, and by any kind of token added later without its own branch.
      saw_eof = true;
    }
  }
};

html::State state_named(const std::string& name) {
  static const std::vector<std::pair<std::string, html::State>> kStates = {
      {"Data state", html::State::Data},
      {"PLAINTEXT state", html::State::PlainText},
      {"RCDATA state", html::State::RcData},
      {"RAWTEXT state", html::State::RawText},
      {"Script data state", html::State::ScriptData},
      {"CDATA section state", html::State::CdataSection},
  };
  for (const auto& [state_name, state] : kStates) {
    if (state_name == name) {
      return state;
    }
  }
  // Marks the test as failed and goes on in the data state, so the remaining cases still run.
  ADD_FAILURE() << "unknown initial state " << name;
  return html::State::Data;
}

json read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // EXPECT, as the fatal ASSERT form can't be used in a function that returns a value. After a
  // failed open the text is empty and parse throws, which ends the test.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

struct Outcome {
  json tokens;
  std::vector<std::string> errors;
};

Outcome run_case(const std::string& input, html::State state,
                 const std::optional<std::string>& last_start_tag) {
  RecordingSink sink;
  html::TokenizerOptions options;
  options.initial_state = state;
  options.last_start_tag = last_start_tag;
  options.discard_bom = false;  // the suite's input is already a decoded stream
  html::tokenize(input, sink, options);
  // Without this a tokenizer that stops before the end could pass on equal tokens.
  EXPECT_TRUE(sink.saw_eof);
  return {merge_characters(sink.tokens), sink.errors};
}

// Runs every case of one file; returns how many (case, initial state) pairs ran.
int run_file(const std::filesystem::path& path) {
  const std::string file = path.filename().string();
  const json suite = read_json(path);
  int runs = 0;
  for (const auto& test : suite.at("tests")) {
    const bool double_escaped = test.value("doubleEscaped", false);
    std::string input = test.at("input").get<std::string>();
    json expected = test.at("output");
    // Input and output are converted together, as the flag covers both.
    if (double_escaped) {
      input = unescape(input);
      expected = unescape_all(expected);
    }
    expected = merge_characters(expected);
    std::vector<std::string> expected_errors;
    // A case that lists no errors expects none, so an unexpected one fails it.
    for (const auto& error : test.value("errors", json::array())) {
      expected_errors.push_back(error.at("code").get<std::string>());
    }
    std::optional<std::string> last_start_tag;
    // In states such as RCDATA an end tag counts as one just if it matches the last start tag,
    // which a run beginning in that state hasn't seen; this supplies it.
    if (test.contains("lastStartTag")) {
      last_start_tag = test.at("lastStartTag").get<std::string>();
    }
    const json states = test.value("initialStates", json::array({"Data state"}));
    for (const auto& state : states) {
      const Outcome outcome = run_case(input, state_named(state.get<std::string>()), last_start_tag);
      const std::string where = file + ": " + test.value("description", std::string()) + " [" +
                                state.get<std::string>() + "]";
      EXPECT_EQ(outcome.tokens, expected) << where;
      EXPECT_EQ(outcome.errors, expected_errors) << where;
      // The count lets callers refuse a file in which nothing ran.
      ++runs;
    }
  }
  return runs;
}

// Compares the folder with the list in both directions. Both are sorted first, since directory
// iteration has no fixed order.
TEST(Html5libTokenizer, SuiteIsPresentAndEveryFileRuns) {
  ASSERT_TRUE(std::filesystem::is_directory(kSuiteDir))
      << kSuiteDir << " is missing; set QUILLET_HTML5LIB_TOKENIZER_DIR";
  std::vector<std::string> present;
  for (const auto& entry : std::filesystem::directory_iterator(kSuiteDir)) {
    if (entry.path().extension() == ".test") {
      present.push_back(entry.path().filename().string());
    }
  }
  std::sort(present.begin(), present.end());
  std::vector<std::string> known = kSuiteFiles;
  // Has its own test below: its cases sit under xmlViolationTests, and run_file would throw on the
  // absent tests key.
  known.emplace_back("xmlViolation.test");
  std::sort(known.begin(), known.end());
  EXPECT_EQ(present, known) << "a suite file this test does not run, or one that is missing";
}

class Html5libFile : public testing::TestWithParam<std::string> {};

TEST_P(Html5libFile, TokensAndErrorsMatch) {
  // Stops with the file's name before read_json would throw on it.
  ASSERT_TRUE(std::filesystem::is_regular_file(kSuiteDir / GetParam())) << GetParam();
  EXPECT_GT(run_file(kSuiteDir / GetParam()), 0);
}

INSTANTIATE_TEST_SUITE_P(Suite, Html5libFile, testing::ValuesIn(kSuiteFiles),
                         [](const testing::TestParamInfo<std::string>& param) {
                           // Test names may hold just letters, digits and underscores, so the
                           // extension goes: test1.test becomes test1.
                           std::string name = param.param.substr(0, param.param.find('.'));
                           return name;
                         });

TEST(OwnTokenizerCases, TokensAndErrorsMatch) {
  EXPECT_GT(run_file(kOwnDir / "input_stream_errors.test"), 0);
}

// xmlViolation.test gives the output of a tokenizer that also coerces its stream to the
// XML infoset (U+FFFF replaced, form feed as space, "--" in comments split). This
// tokenizer follows the HTML rules only, so each case must give the plain HTML tokens
// instead, and differ from the file's XML form.
TEST(Html5libTokenizer, XmlViolationCasesKeepTheHtmlTokens) {
  const json suite = read_json(kSuiteDir / "xmlViolation.test");
  // Matched to the file's cases by position. The literal for U+FFFF is split before the b, as the
  // hex escape would otherwise take that letter in.
  const std::vector<json> html_form = {
      json::array({json::array({"Character", "a\xEF\xBF\xBF" "b"})}),
      json::array({json::array({"Character", "a\fb"})}),
      json::array({json::array({"Comment", " foo -- bar "})}),
      json::array({json::array({"StartTag", "a", json{{"b", ""}, {"c", ""}}})}),
  };
  const auto& tests = suite.at("xmlViolationTests");
  ASSERT_EQ(tests.size(), html_form.size());
  for (std::size_t i = 0; i < tests.size(); ++i) {
    const Outcome outcome = run_case(tests[i].at("input").get<std::string>(), html::State::Data, {});
    EXPECT_EQ(outcome.tokens, html_form[i]) << tests[i].at("description");
    // The FF case is the only one where both forms agree on the tokens.
    if (i != 3) {
      EXPECT_NE(outcome.tokens, merge_characters(tests[i].at("output")));
    }
  }
}

}  // namespace
