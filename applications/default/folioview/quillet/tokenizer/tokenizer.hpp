#pragma once
// An HTML tokenizer following the WHATWG tokenization rules, without tree construction:
// tag and attribute names arrive in lower case, character references are decoded, and
// character data may arrive split into several tokens. Input is UTF-8; bytes that are not
// UTF-8 read as U+FFFD. Encoded surrogates (generalised UTF-8) read as surrogates, so a
// caller can feed a stream that holds them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace folioview::quillet::html {

enum class State : std::uint8_t {
  Data,
  RcData,
  RawText,
  ScriptData,
  PlainText,
  TagOpen,
  EndTagOpen,
  TagName,
  RcDataLessThanSign,
  RcDataEndTagOpen,
  RcDataEndTagName,
  RawTextLessThanSign,
  RawTextEndTagOpen,
  RawTextEndTagName,
  ScriptDataLessThanSign,
  ScriptDataEndTagOpen,
  ScriptDataEndTagName,
  ScriptDataEscapeStart,
  ScriptDataEscapeStartDash,
  ScriptDataEscaped,
  ScriptDataEscapedDash,
  ScriptDataEscapedDashDash,
  ScriptDataEscapedLessThanSign,
  ScriptDataEscapedEndTagOpen,
  ScriptDataEscapedEndTagName,
  ScriptDataDoubleEscapeStart,
  ScriptDataDoubleEscaped,
  ScriptDataDoubleEscapedDash,
  ScriptDataDoubleEscapedDashDash,
  ScriptDataDoubleEscapedLessThanSign,
  ScriptDataDoubleEscapeEnd,
  BeforeAttributeName,
  AttributeName,
  AfterAttributeName,
  BeforeAttributeValue,
  AttributeValueDoubleQuoted,
  AttributeValueSingleQuoted,
  AttributeValueUnquoted,
  AfterAttributeValueQuoted,
  SelfClosingStartTag,
  BogusComment,
  MarkupDeclarationOpen,
  CommentStart,
  CommentStartDash,
  Comment,
  CommentLessThanSign,
  CommentLessThanSignBang,
  CommentLessThanSignBangDash,
  CommentLessThanSignBangDashDash,
  CommentEndDash,
  CommentEnd,
  CommentEndBang,
  Doctype,
  BeforeDoctypeName,
  DoctypeName,
  AfterDoctypeName,
  AfterDoctypePublicKeyword,
  BeforeDoctypePublicIdentifier,
  DoctypePublicIdentifierDoubleQuoted,
  DoctypePublicIdentifierSingleQuoted,
  AfterDoctypePublicIdentifier,
  BetweenDoctypePublicAndSystemIdentifiers,
  AfterDoctypeSystemKeyword,
  BeforeDoctypeSystemIdentifier,
  DoctypeSystemIdentifierDoubleQuoted,
  DoctypeSystemIdentifierSingleQuoted,
  AfterDoctypeSystemIdentifier,
  BogusDoctype,
  CdataSection,
  CdataSectionBracket,
  CdataSectionEnd,
  CharacterReference,
  NamedCharacterReference,
  AmbiguousAmpersand,
  NumericCharacterReference,
  HexadecimalCharacterReferenceStart,
  DecimalCharacterReferenceStart,
  HexadecimalCharacterReference,
  DecimalCharacterReference,
  NumericCharacterReferenceEnd,
};

struct Attribute {
  std::string name;
  std::string value;
  bool operator==(const Attribute&) const = default;
};

enum class TagKind : std::uint8_t { Start, End };

struct TagToken {
  TagKind kind = TagKind::Start;
  std::string name;
  std::vector<Attribute> attributes;  // duplicates already dropped
  bool self_closing = false;
};

struct DoctypeToken {
  std::optional<std::string> name;
  std::optional<std::string> public_id;
  std::optional<std::string> system_id;
  bool force_quirks = false;
};

// A run of character data; the view lives until the sink returns.
struct CharacterTokens {
  std::string_view text;
};
// U+0000 in the data state, which tree construction treats apart.
struct NullCharacterToken {};
struct CommentToken {
  std::string_view text;
};
// One parse error by its WHATWG error code ("eof-in-tag").
struct ParseError {
  std::string_view code;
};
struct EofToken {};

using Token = std::variant<CharacterTokens, NullCharacterToken, CommentToken, const TagToken*,
                           const DoctypeToken*, ParseError, EofToken>;

class TokenSink {
 public:
  virtual ~TokenSink() = default;
  virtual void process_token(const Token& token) = 0;
};

struct TokenizerOptions {
  State initial_state = State::Data;
  // The name of the last start tag, for an appropriate end tag in the text states.
  std::optional<std::string> last_start_tag;
  // Drop a leading U+FEFF.
  bool discard_bom = true;
  // CDATA sections are only recognised in foreign content, which tree construction
  // decides; alone, the tokenizer treats them as bogus comments.
  bool cdata_allowed = false;
};

// Tokenizes the whole input, then signals the end of input; every token reaches the sink.
void tokenize(std::string_view input, TokenSink& sink, const TokenizerOptions& options = {});

}  // namespace folioview::quillet::html
