// The tokenizer's own choices beyond the html5lib suite: the byte stream it reads (UTF-8,
// line endings, byte-order mark), CDATA when tree construction allows it, and how tokens
// reach the sink.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/tokenizer/tokenizer.hpp"

namespace html = folioview::quillet::html;

namespace {

// One line per token: C:text, S:name[attrs], E:name, #:comment, !:error, EOF.
class LineSink : public html::TokenSink {
 public:
  // Kept in arrival order, so a test can pin where an error falls relative to the text and tags
  // around it.
  std::vector<std::string> lines;
  void process_token(const html::Token& token) override {
    if (const auto* chars = std::get_if<html::CharacterTokens>(&token)) {
      // The text is copied into the line, so the record does not depend on the token once this
      // call has returned.
      lines.push_back("C:" + std::string(chars->text));
    } else if (std::holds_alternative<html::NullCharacterToken>(token)) {
      lines.emplace_back("NUL");
    } else if (const auto* comment = std::get_if<html::CommentToken>(&token)) {
      lines.push_back("#:" + std::string(comment->text));
    } else if (const auto* tag = std::get_if<const html::TagToken*>(&token)) {
      std::string line = ((*tag)->kind == html::TagKind::Start ? "S:" : "E:") + (*tag)->name;
      for (const auto& attribute : (*tag)->attributes) {
        line += " " + attribute.name + "=" + attribute.value;
      }
      if ((*tag)->self_closing) {
        line += " /";
      }
      lines.push_back(line);
    } else if (std::get_if<const html::DoctypeToken*>(&token) != nullptr) {
      lines.emplace_back("DOCTYPE");
    } else if (const auto* error = std::get_if<html::ParseError>(&token)) {
      lines.push_back("!:" + std::string(error->code));
    } else {
      // Whatever kind was not tested above is recorded as EOF, so a token kind added later would
      // show up under this name until it gets its own branch.
      lines.emplace_back("EOF");
    }
  }
};

// Feeds the whole input in one call to a fresh sink, so no state passes from one case to the next.
std::vector<std::string> run(const std::string& input, html::TokenizerOptions options = {}) {
  LineSink sink;
  html::tokenize(input, sink, options);
  return sink.lines;
}

using Lines = std::vector<std::string>;

TEST(Tokenizer, ReadsTheByteStream) {
  // Literals are split where a hex escape meets a letter that is also a hex digit: "\xFF" "b" is
  // two characters, while "\xFFb" would be read as one escape.
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"a\r\nb\rc\n", {"C:a\nb\nc\n", "EOF"}},
      {"<p title='x\r\ny'>", {"S:p title=x\ny", "EOF"}},
      {"\xEF\xBB\xBFhi", {"C:hi", "EOF"}},
      {"a\xFF" "b\xC3", {"C:a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "EOF"}},
      // A truncated sequence stands for one U+FFFD; the byte that broke it starts anew.
      {"\xE2\x82" "x\xF0\x9F\x98", {"C:\xEF\xBF\xBDx\xEF\xBF\xBD", "EOF"}},
      {"\xC0\xAF", {"C:\xEF\xBF\xBD\xEF\xBF\xBD", "EOF"}},
      {"\xED\xA0\x80", {"!:surrogate-in-input-stream", "C:\xED\xA0\x80", "EOF"}},
      {"\x01\xC2\x80\xEF\xBF\xBF",
       {"!:control-character-in-input-stream", "!:control-character-in-input-stream",
        "!:noncharacter-in-input-stream", "C:\x01\xC2\x80\xEF\xBF\xBF", "EOF"}},
      {"", {"EOF"}},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(run(input), expected) << input;
  }
}

TEST(Tokenizer, KeepsTheByteOrderMarkWhenAsked) {
  html::TokenizerOptions options;
  options.discard_bom = false;
  EXPECT_EQ(run("\xEF\xBB\xBFhi", options), (Lines{"C:\xEF\xBB\xBFhi", "EOF"}));
}

TEST(Tokenizer, CdataIsABogusCommentUnlessAllowed) {
  // A bogus comment ends at the first '>', here the one in "]]>", so its text keeps both brackets.
  // With CDATA allowed, the markers vanish and x<y joins the following z in one run.
  EXPECT_EQ(run("<![CDATA[x<y]]>z"), (Lines{"!:cdata-in-html-content", "#:[CDATA[x<y]]", "C:z", "EOF"}));
  html::TokenizerOptions options;
  options.cdata_allowed = true;
  EXPECT_EQ(run("<![CDATA[x<y]]>z", options), (Lines{"C:x<yz", "EOF"}));
}

TEST(Tokenizer, CharacterDataRunsUntilAnotherToken) {
  EXPECT_EQ(run("one &amp; two<b>three</b>four"),
            (Lines{"C:one & two", "S:b", "C:three", "E:b", "C:four", "EOF"}));
  // Errors do not split character data; null characters do.
  EXPECT_EQ(run(std::string("a\x0B" "b\0c", 5)),
            (Lines{"!:control-character-in-input-stream", "!:unexpected-null-character", "C:a\x0B" "b",
                   "NUL", "C:c", "EOF"}));
}

TEST(Tokenizer, TagsArriveInLowerCaseWithoutDuplicateAttributes) {
  // The first of two equal names wins, compared after lowering case, so class=b is dropped. Values
  // keep their case, and the error precedes the tag it was found in.
  EXPECT_EQ(run("<DIV Class=A class=b ID=x><Br/></DIV >"),
            (Lines{"!:duplicate-attribute", "S:div class=A id=x", "S:br /", "E:div", "EOF"}));
}

TEST(Tokenizer, LastStartTagEndsTextStates) {
  html::TokenizerOptions options;
  options.initial_state = html::State::RawText;
  // In raw text only an end tag with this name closes the element, in either letter case: </b>
  // stays text, </STYLE> becomes a tag.
  options.last_start_tag = "style";
  EXPECT_EQ(run("a</b>c</STYLE>d", options), (Lines{"C:a</b>c", "E:style", "C:d", "EOF"}));
}

}  // namespace
