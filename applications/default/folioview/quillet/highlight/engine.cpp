// The TextMate engine: grammars become rule graphs whose patterns Oniguruma compiles on
// first use; a line is tokenized by repeatedly finding the leftmost match among the
// patterns the innermost open rule allows (its end pattern, its patterns with includes
// flattened, the base grammar's injections), the way editors that use these grammars do.

#include <oniguruma.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <deque>
#include <chrono>
#include <map>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "quillet/highlight/assets.hpp"
#include "quillet/highlight/highlight.hpp"
#include "quillet/highlight/internal.hpp"
#include "quillet/highlight/prefilter.hpp"
#include "zorvan/common/logging.hpp"

namespace folioview::quillet::highlight {

namespace {

// The static is set up on the first call, and the language makes that set-up happen once even when
// threads race for it. The returned reference stays valid for later callers.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = zorvan::log::get("folioview::quillet::highlight");
  return log;
}

// A search gives up past this many backtracking steps and counts as no match.
constexpr unsigned long kRetryLimitInMatch = 100'000;
// This bounds the sum over all the starts one search tries, which the limit per match cannot do.
// Seventeen starts of 60'000 steps each stay under 100'000 apiece, but together they reach
// 1'020'000 and end the search.
constexpr unsigned long kRetryLimitInSearch = 1'000'000;

// A cheap clock for weighing a pattern's two ways of searching.
inline std::uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// The static's initializer runs once per process, however many threads compile patterns at the
// same time. compile_one calls this before onig_new, because the library has to know its encodings
// before it compiles a pattern.
void init_oniguruma() {
  static const bool done = [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    return true;
  }();
  (void)done;
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char holds for bytes from 0x80 up. In the C locale those bytes come back unchanged, so
// UTF-8 text survives.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A pattern source compiled once, lazily; sources with \A or \G get the four variants
// in which either anchor may or may not match. Only the first `groups` capture groups
// capture (all when not given): the rest would cost a slot at every place tried.
class Regex {
 public:
  static constexpr std::size_t kAllGroups = static_cast<std::size_t>(-1);

  // Nothing is compiled here; the source is only scanned for the two anchors. The scan steps over
  // both characters of an escape, so an escaped backslash followed by the letter A does not count
  // as an anchor.
  explicit Regex(std::string source, std::size_t groups = kAllGroups)
      : source_(std::move(source)), groups_(groups) {
    for (std::size_t i = 0; i + 1 < source_.size(); ++i) {
      if (source_[i] == '\\') {
        if (source_[i + 1] == 'A' || source_[i + 1] == 'G') {
          anchored_ = true;
        }
        ++i;
      }
    }
  }
  // One compiled pattern can sit in several slots: a source without anchors fills all four with
  // the same pointer, and all_groups_ may be a plain copy of compiled_. The set makes sure that
  // each pointer is freed once.
  ~Regex() {
    std::unordered_set<regex_t*> freed;
    for (const auto* set : {&compiled_, &all_groups_}) {
      for (regex_t* r : *set) {
        if (r != nullptr && freed.insert(r).second) {
          onig_free(r);
        }
      }
    }
  }
  // The object owns raw Oniguruma patterns and frees them in its destructor, so a copy would free
  // them a second time.
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& source() const { return source_; }
  bool anchored() const { return anchored_; }

  // Null when Oniguruma refuses the pattern.
  regex_t* get(bool allow_a, bool allow_g) const {
    // Grammars are shared between sessions, so two threads may ask for the same pattern first.
    // call_once lets one of them compile while the other waits, and afterwards the arrays are only
    // read.
    std::call_once(once_, [this] { compile(); });
    // The index has \A in the high bit and \G in the low one: allowing \A alone gives 2, allowing
    // \G alone gives 1. compile_variants fills its slots by the same numbering, so the two must
    // change together.
    return compiled_[(allow_a ? 2U : 0U) + (allow_g ? 1U : 0U)];
  }
  // The same with every group capturing, for comparing.
  regex_t* get_all_groups(bool allow_a, bool allow_g) const {
    std::call_once(once_, [this] { compile(); });
    // This comes after the first call_once because it reads trimmed_ and compiled_. An untrimmed
    // pattern already captures every group, so its pointers are shared; a trimmed one has its full
    // source compiled here, on the first request.
    std::call_once(all_groups_once_, [this] {
      if (!trimmed_) {
        all_groups_ = compiled_;
      } else {
        compile_variants(source_, all_groups_);
      }
    });
    return all_groups_[(allow_a ? 2U : 0U) + (allow_g ? 1U : 0U)];
  }
  const std::string& error() const {
    std::call_once(once_, [this] { compile(); });
    return error_;
  }
  // Bytes every match reads at or after its start; read with the compiled patterns.
  const std::vector<detail::ByteSet>& required() const {
    std::call_once(once_, [this] { compile(); });
    return required_;
  }
  // Whether every match starts at a line start.
  bool line_start() const {
    std::call_once(once_, [this] { compile(); });
    return line_start_;
  }
  // The bytes a match can start with, and whether it can be empty.
  const std::bitset<256>& first_bytes() const {
    std::call_once(once_, [this] { compile(); });
    return first_bytes_;
  }
  bool may_be_empty() const {
    std::call_once(once_, [this] { compile(); });
    return may_be_empty_;
  }

 private:
  // An anchor that may not match is replaced by a character that ordinary text does not hold, so
  // just the branch that needs the anchor fails. With \G not allowed, "\Gfoo|bar" becomes
  // "\x{FFFF}foo|bar" and can still find "bar". Other escapes are copied as pairs, which keeps an
  // escaped backslash from lending its second half to a following letter.
  static std::string variant(const std::string& source, bool allow_a, bool allow_g) {
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\\' && i + 1 < source.size()) {
        const char next = source[i + 1];
        if ((next == 'A' && !allow_a) || (next == 'G' && !allow_g)) {
          out += "\\x{FFFF}";
        } else {
          out += source[i];
          out += next;
        }
        ++i;
      } else {
        out += source[i];
      }
    }
    return out;
  }

  regex_t* compile_one(const std::string& text) const {
    init_oniguruma();
    regex_t* reg = nullptr;
    OnigErrorInfo info;
    const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
    // Without the capture option, Oniguruma's default syntax stops numbering plain groups as soon
    // as a pattern has a named one. Grammars refer to captures by number, so both kinds must
    // capture.
    const int rc = onig_new(&reg, begin, begin + text.size(), ONIG_OPTION_CAPTURE_GROUP,
                            ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
    if (rc != ONIG_NORMAL) {
      OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(message, rc, &info);
      error_ = reinterpret_cast<const char*>(message);
      return nullptr;
    }
    return reg;
  }

  // Runs once, under once_. The facts are read from the full source, whichever form gets compiled
  // afterwards. The trimmed form is tried first, and the full source is the fallback.
  void compile() const {
    auto facts = detail::read_pattern(source_);
    required_ = std::move(facts.required);
    line_start_ = facts.line_start;
    // Without \A or \G a stand-in character can't take their place at the start.
    if (!anchored_) {
      first_bytes_ = facts.first_bytes;
      may_be_empty_ = facts.may_be_empty;
    }
    if (groups_ != kAllGroups) {
      if (auto fewer = detail::with_groups_up_to(source_, groups_)) {
        std::array<regex_t*, 4> variants{};
        compile_variants(fewer->pattern, variants);
        // Should the reader have misjudged a group, every group it is.
        if (std::ranges::none_of(variants, [](regex_t* r) { return r == nullptr; }) &&
            static_cast<std::size_t>(onig_number_of_captures(variants[0])) == fewer->groups) {
          compiled_ = variants;
          trimmed_ = true;
          return;
        }
        // A source without anchors has one pointer in all four slots, so the rejected variants are
        // freed through a set, as in the destructor.
        std::unordered_set<regex_t*> freed;
        for (regex_t* r : variants) {
          if (r != nullptr && freed.insert(r).second) {
            onig_free(r);
          }
        }
        // A failure of the trimmed form is not the pattern's own failure. Clearing the text leaves
        // error() to report what happens to the full source compiled next.
        error_.clear();
      }
    }
    compile_variants(source_, compiled_);
  }

  void compile_variants(const std::string& source, std::array<regex_t*, 4>& out) const {
    if (!anchored_) {
      out.fill(compile_one(source));
      return;
    }
    // Counting i from 0 to 3 walks through the index that get() computes: i = 2 allows \A and
    // refuses \G. The variants differ just in the replaced anchors, so the first failure ends the
    // loop and leaves the later slots null.
    for (int i = 0; i < 4; ++i) {
      out[static_cast<std::size_t>(i)] = compile_one(variant(source, i >= 2, (i & 1) != 0));
      if (out[static_cast<std::size_t>(i)] == nullptr) {
        break;
      }
    }
  }

  std::string source_;
  std::size_t groups_ = kAllGroups;
  bool anchored_ = false;
  // The fields from here on are mutable because the const getters fill them on first use. Reading
  // one without going through its once_flag first could see it half written or still at its
  // default.
  mutable std::once_flag once_;
  mutable std::array<regex_t*, 4> compiled_{};
  mutable bool trimmed_ = false;  // compiled with groups left out
  mutable std::once_flag all_groups_once_;
  mutable std::array<regex_t*, 4> all_groups_{};
  mutable std::string error_;
  mutable std::vector<detail::ByteSet> required_;
  mutable bool line_start_ = false;
  // The defaults say that a match can start with any byte and can be empty. Patterns with \A or \G
  // keep them, so the first-byte test never rules out a start for such a pattern.
  mutable std::bitset<256> first_bytes_ = std::bitset<256>().set();
  mutable bool may_be_empty_ = true;
};

// Escapes are skipped in pairs, so an escaped backslash followed by 1 is no back-reference while
// \1 is. The answer decides whether a rule's end can be compiled once or has to be built anew from
// the text its begin captured.
bool has_backreference(std::string_view source) {
  for (std::size_t i = 0; i + 1 < source.size(); ++i) {
    if (source[i] == '\\') {
      if (source[i + 1] >= '0' && source[i + 1] <= '9') {
        return true;
      }
      ++i;
    }
  }
  return false;
}

bool has_capture_reference(std::string_view name) {
  return name.find('$') != std::string_view::npos;
}

// The highest group a name takes text from ("$2", "${3:/downcase}").
std::size_t highest_reference(std::string_view name) {
  std::size_t highest = 0;
  for (std::size_t i = name.find('$'); i != std::string_view::npos; i = name.find('$', i + 1)) {
    std::size_t j = i + 1;
    if (j < name.size() && name[j] == '{') {
      ++j;
    }
    std::size_t n = 0;
    // At most four digits are read, which keeps n below 10'000. A "$" with no digit after it gives
    // 0 and raises nothing; "$1.${12:/downcase}" gives 12.
    for (std::size_t k = j; k < name.size() && k < j + 4 && std::isdigit(static_cast<unsigned char>(name[k])); ++k) {
      n = n * 10 + static_cast<std::size_t>(name[k] - '0');
    }
    highest = std::max(highest, n);
  }
  return highest;
}

// The highest group a back-reference of an end pattern takes from its begin ("\\1").
std::size_t highest_backreference(std::string_view source) {
  std::size_t highest = 0;
  for (std::size_t i = 0; i + 1 < source.size(); ++i) {
    if (source[i] == '\\') {
      if (std::isdigit(static_cast<unsigned char>(source[i + 1]))) {
        // One digit is read, so \12 counts as group 1 followed by a literal 2. end_regex
        // substitutes by the same reading, so the group it asks for is one that the begin pattern
        // still captures.
        highest = std::max(highest, static_cast<std::size_t>(source[i + 1] - '0'));
      }
      ++i;
    }
  }
  return highest;
}

struct Rule;

// The rule is set when the capture has patterns of its own and is null when it just names the
// text. The Grammar's rules own it, so a Capture can be moved freely.
struct Capture {
  std::string name;
  std::string content_name;
  Rule* rule = nullptr;  // patterns the captured text is tokenized with
};

// The groups a match's captures read: their numbers and the text their names take.
std::size_t groups_read(const std::vector<std::optional<Capture>>& captures) {
  std::size_t highest = 0;
  for (std::size_t i = 0; i < captures.size(); ++i) {
    if (captures[i]) {
      // The index counts as well as the references, because handle_captures needs the group's own
      // range. Captures at 1 and 3, with "$5" in the first one's name, give 5, and Regex is then
      // told to keep five groups.
      highest = std::max({highest, i, highest_reference(captures[i]->name),
                          highest_reference(captures[i]->content_name)});
    }
  }
  return highest;
}

// Repositories nest, and find() looks from the innermost one outward. A name in a nested
// repository hides the same name further out, and a name found nowhere gives null.
struct Repo {
  const Repo* parent = nullptr;
  std::unordered_map<std::string, Rule*> rules;
  Rule* find(const std::string& name) const {
    for (const Repo* r = this; r != nullptr; r = r->parent) {
      if (const auto it = r->rules.find(name); it != r->rules.end()) {
        return it->second;
      }
    }
    return nullptr;
  }
};

// The kind decides what a match does. Match names its text and leaves the stack alone; BeginEnd
// and BeginWhile open a frame, the first until its end matches, the second for as long as each
// later line continues it. Include and Container never match themselves: collect replaces them by
// what they lead to.
enum class Kind { Match, BeginEnd, BeginWhile, Include, Container };

// Its pointers lead to other rules and repositories of the same Grammar, which owns them all, so a
// Rule is usable for as long as that Grammar lives. A default Rule is a container without
// patterns: it adds nothing to a scan list, which is how malformed JSON entries end up harmless.
struct Rule {
  Kind kind = Kind::Container;
  const Grammar* grammar = nullptr;
  const Repo* repo = nullptr;
  std::string name;
  std::string content_name;
  std::unique_ptr<Regex> match;  // match or begin
  std::unique_ptr<Regex> end;    // end or while, when it has no back-reference
  std::string end_source;
  bool end_backrefs = false;
  bool apply_end_last = false;
  std::vector<std::optional<Capture>> captures;        // match
  std::vector<std::optional<Capture>> begin_captures;  // begin
  std::vector<std::optional<Capture>> end_captures;    // end or while
  std::vector<Rule*> patterns;
  std::string include;
};

// A scope selector as injections use it: alternatives of conjunctions of paths, groups
// and negations, with an optional "L:" or "R:" priority.
class Selector {
 public:
  explicit Selector(std::string_view text) {
    tokenize(text);
    // Each pass takes at least one token, so the loop ends on any input. "L:text.html -comment,
    // source" gives two alternatives: the first asks for left priority and joins a path with a
    // negation, the second is a single path.
    std::size_t at = 0;
    while (at < tokens_.size()) {
      Alternative alt;
      if (tokens_[at] == "L:" || tokens_[at] == "R:") {
        // "R:" and no prefix at all both leave left false. Just "L:" lets an injection win a tie
        // against the open rule's own patterns.
        alt.left = tokens_[at] == "L:";
        ++at;
      }
      alt.node = parse_conjunction(at);
      alternatives_.push_back(std::move(alt));
      while (at < tokens_.size() && (tokens_[at] == "," || tokens_[at] == "|")) {
        ++at;
      }
      if (at < tokens_.size() && alternatives_.back().node == nullptr) {
        ++at;  // a token nothing can start with
      }
    }
  }
  // Whether any alternative matches, and whether the first that does asks for left priority.
  std::optional<bool> match(std::span<const std::string_view> scopes) const {
    for (const auto& alt : alternatives_) {
      if (alt.node != nullptr && eval(*alt.node, scopes)) {
        return alt.left;
      }
    }
    return std::nullopt;
  }

 private:
  struct Node {
    // A Path uses `path` and has no children, a Not has exactly one child, and And and Or hold any
    // number. An Or without children, from an empty pair of parentheses, matches nothing.
    enum class Type { Path, Not, And, Or } type = Type::Path;
    std::vector<std::string> path;
    std::vector<std::unique_ptr<Node>> children;
  };
  struct Alternative {
    bool left = false;
    std::unique_ptr<Node> node;
  };

  void tokenize(std::string_view text) {
    std::size_t i = 0;
    // A dash counts as part of a name once the name has begun, and as a negation when it stands at
    // the start of a token. So "a-b" is one name, while "a -b" is a name and a negated name.
    const auto ident_char = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' ||
             c == '-' || static_cast<unsigned char>(c) >= 0x80;
    };
    while (i < text.size()) {
      const char c = text[i];
      if (c == ' ' || c == '\t' || c == '\n') {
        ++i;
      } else if ((c == 'L' || c == 'R') && i + 1 < text.size() && text[i + 1] == ':') {
        // This is tested before names because ":" is also a name character. In the other order
        // "L:text.html" would become one long name and the priority would be lost.
        tokens_.emplace_back(text.substr(i, 2));
        i += 2;
      } else if (c == ',' || c == '|' || c == '-' || c == '(' || c == ')') {
        tokens_.emplace_back(1, c);
        ++i;
      } else if (ident_char(c)) {
        std::size_t j = i;
        while (j < text.size() && ident_char(text[j])) {
          ++j;
        }
        tokens_.emplace_back(text.substr(i, j - i));
        i = j;
      } else {
        ++i;
      }
    }
  }
  static bool is_ident(const std::string& t) {
    return !t.empty() && t != "," && t != "|" && t != "-" && t != "(" && t != ")" &&
           t != "L:" && t != "R:";
  }
  // Null means that no operand starts here, either at the end of the tokens or at one such as ","
  // or ")", which is left for the caller. Neighbouring names form a single path, so a dash negates
  // the whole path after it: "source -string comment" is source and not "string comment".
  std::unique_ptr<Node> parse_operand(std::size_t& at) {
    if (at >= tokens_.size()) {
      return nullptr;
    }
    if (tokens_[at] == "-") {
      ++at;
      auto inner = parse_operand(at);
      if (!inner) {
        return nullptr;
      }
      auto node = std::make_unique<Node>();
      node->type = Node::Type::Not;
      node->children.push_back(std::move(inner));
      return node;
    }
    if (tokens_[at] == "(") {
      ++at;
      auto node = std::make_unique<Node>();
      node->type = Node::Type::Or;
      // The group is an Or of conjunctions. A missing ")" just lets the group run to the last
      // token.
      while (at < tokens_.size() && tokens_[at] != ")") {
        if (auto conj = parse_conjunction(at)) {
          node->children.push_back(std::move(conj));
        }
        if (at < tokens_.size() && (tokens_[at] == "," || tokens_[at] == "|")) {
          ++at;
        } else if (at < tokens_.size() && tokens_[at] != ")") {
          // A token that fits nowhere, such as a priority inside parentheses, is dropped. Without
          // this step the loop would stand still on it.
          ++at;
        }
      }
      if (at < tokens_.size()) {
        ++at;
      }
      return node;
    }
    if (is_ident(tokens_[at])) {
      auto node = std::make_unique<Node>();
      while (at < tokens_.size() && is_ident(tokens_[at])) {
        node->path.push_back(tokens_[at++]);
      }
      return node;
    }
    return nullptr;
  }
  // Operands side by side must all match. Null stands for "no operand at all", which the
  // constructor needs in order to tell an unusable token from a conjunction and step past it.
  std::unique_ptr<Node> parse_conjunction(std::size_t& at) {
    auto node = std::make_unique<Node>();
    node->type = Node::Type::And;
    while (auto operand = parse_operand(at)) {
      node->children.push_back(std::move(operand));
    }
    if (node->children.empty()) {
      return nullptr;
    }
    return node;
  }
  static bool eval(const Node& node, std::span<const std::string_view> scopes) {
    switch (node.type) {
      case Node::Type::Path: {
        // The index only moves forward, so the parts must match scopes in order from the root
        // inwards, with gaps allowed. If the first part accepts scope 0 and the second scope 2,
        // the path matches; with the parts swapped, the search for the second begins after scope 2
        // and fails.
        std::size_t index = 0;
        for (const auto& part : node.path) {
          bool found = false;
          while (index < scopes.size()) {
            if (detail::scope_matches(scopes[index++], part)) {
              found = true;
              break;
            }
          }
          if (!found) {
            return false;
          }
        }
        return true;
      }
      case Node::Type::Not:
        return !eval(*node.children[0], scopes);
      case Node::Type::And:
        return std::ranges::all_of(node.children, [&](const auto& c) { return eval(*c, scopes); });
      case Node::Type::Or:
        return std::ranges::any_of(node.children, [&](const auto& c) { return eval(*c, scopes); });
    }
    return false;
  }

  std::vector<std::string> tokens_;
  std::vector<Alternative> alternatives_;
};

struct GrammarInjection {
  Selector selector;
  Rule* rule;
};

}  // namespace

// A grammar as a graph of rules, built once by parse(). Includes stay as text in the graph and are
// resolved by a Session when it first needs them, so a grammar may name itself, rules that come
// later, or grammars that are not loaded yet. Sessions share the graph and see it as const; the
// patterns in it still compile lazily, behind their own once_flags.
class Grammar {
 public:
  std::string scope_name;
  std::vector<std::string> inject_to;
  std::optional<Selector> injection_selector;
  Rule* root = nullptr;
  Registry* registry = nullptr;
  std::vector<GrammarInjection> injections;
  // Deques, because adding at the end leaves the existing elements where they are. Rule and Repo
  // pointers are handed out while parsing still adds more, and sessions key a cache by the address
  // of a rule's name; a vector would leave them all dangling when it grows.
  std::deque<Rule> rules;
  std::deque<Repo> repos;

  Rule* new_rule() { return &rules.emplace_back(); }

  bool parse(const nlohmann::json& document) {
    // The callers parse the JSON with exceptions turned off, so broken text arrives as a discarded
    // value. That is no object, and it is refused here together with documents that have no scope
    // name.
    if (!document.is_object() || !document.contains("scopeName") ||
        !document["scopeName"].is_string()) {
      return false;
    }
    scope_name = document["scopeName"].get<std::string>();
    if (const auto it = document.find("injectTo"); it != document.end() && it->is_array()) {
      for (const auto& s : *it) {
        if (s.is_string()) {
          inject_to.push_back(s.get<std::string>());
        }
      }
    }
    if (const auto it = document.find("injectionSelector");
        it != document.end() && it->is_string()) {
      injection_selector.emplace(it->get<std::string>());
    }
    // The top repository must be the first one added: resolve_include takes repos.front() when
    // another grammar asks for "scope#name". Nested repositories are appended while the rules are
    // parsed.
    Repo* top = &repos.emplace_back();
    if (const auto it = document.find("repository"); it != document.end()) {
      fill_repo(*top, *it);
    }
    root = new_rule();
    root->grammar = this;
    root->repo = top;
    root->patterns = parse_patterns(document.value("patterns", nlohmann::json::array()), top);
    if (const auto it = document.find("injections"); it != document.end() && it->is_object()) {
      for (const auto& [selector, rule] : it->items()) {
        // An injected rule resolves its "#name" includes from the top repository, as the root's
        // patterns do. Its key in the JSON object is the selector that says where it applies.
        injections.push_back({Selector(selector), parse_rule(rule, top)});
      }
    }
    return true;
  }

 private:
  void fill_repo(Repo& repo, const nlohmann::json& object) {
    if (!object.is_object()) {
      return;
    }
    for (const auto& [name, rule] : object.items()) {
      repo.rules[name] = parse_rule(rule, &repo);
    }
  }

  std::vector<Rule*> parse_patterns(const nlohmann::json& list, const Repo* repo) {
    std::vector<Rule*> out;
    if (!list.is_array()) {
      return out;
    }
    for (const auto& item : list) {
      out.push_back(parse_rule(item, repo));
    }
    return out;
  }

  std::vector<std::optional<Capture>> parse_captures(const nlohmann::json& object,
                                                     const Repo* repo) {
    std::vector<std::optional<Capture>> out;
    const auto add = [&](std::size_t index, const nlohmann::json& value) {
      if (!value.is_object()) {
        return;
      }
      // The vector is indexed by group number, with empty optionals for the groups not mentioned.
      // Keys "1" and "3" give four slots, of which 0 and 2 are empty.
      if (out.size() <= index) {
        out.resize(index + 1);
      }
      Capture capture;
      capture.name = value.value("name", std::string());
      capture.content_name = value.value("contentName", std::string());
      if (value.contains("patterns")) {
        // A capture with patterns is parsed like a rule and then forced to be a container, since
        // its text is scanned with its patterns alone. Its name and contentName are applied by
        // handle_captures, not by a match of the rule.
        capture.rule = parse_rule(value, repo);
        capture.rule->kind = Kind::Container;
      }
      out[index] = std::move(capture);
    };
    if (object.is_object()) {
      for (const auto& [key, value] : object.items()) {
        // At most three digits are accepted, so the number conversion cannot overflow and the
        // vector stays within 1000 slots. The array form below has the same bound. Other keys are
        // ignored.
        if (!key.empty() && key.size() < 4 &&
            std::ranges::all_of(key, [](char c) { return c >= '0' && c <= '9'; })) {
          add(static_cast<std::size_t>(std::stoul(key)), value);
        }
      }
    } else if (object.is_array()) {
      for (std::size_t i = 0; i < object.size() && i < 1000; ++i) {
        add(i, object[i]);
      }
    }
    return out;
  }

  // A value of another type reads as empty, just like a missing key, so one odd entry does not
  // make the whole grammar unreadable.
  static std::string text_of(const nlohmann::json& rule, const char* key) {
    const auto it = rule.find(key);
    return it != rule.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  // The keys are tried in a fixed order: include, match, begin with end or while, and then a plain
  // container. The first that applies returns, so an entry with both "include" and "match" is an
  // include. The result is never null; something that is no object gives an empty container.
  Rule* parse_rule(const nlohmann::json& json, const Repo* repo) {
    Rule* rule = new_rule();
    rule->grammar = this;
    if (!json.is_object()) {
      return rule;
    }
    // This comes before the include test so that an include sees the repository written beside it.
    // Names not found there are looked up in the enclosing one through `parent`.
    if (const auto it = json.find("repository"); it != json.end() && it->is_object()) {
      Repo* nested = &repos.emplace_back();
      nested->parent = repo;
      fill_repo(*nested, *it);
      repo = nested;
    }
    rule->repo = repo;
    rule->name = text_of(json, "name");
    rule->content_name = text_of(json, "contentName");
    if (json.contains("include") && json["include"].is_string()) {
      rule->kind = Kind::Include;
      rule->include = json["include"].get<std::string>();
      return rule;
    }
    const auto captures = json.value("captures", nlohmann::json());
    if (json.contains("match") && json["match"].is_string()) {
      rule->kind = Kind::Match;
      rule->captures = parse_captures(captures, repo);
      // The second argument says how many groups must still capture. A rule with one capture
      // numbered 1 and the name "meta.$2" needs two; leaving its name out of the count would make
      // "$2" come out empty.
      rule->match = std::make_unique<Regex>(
          json["match"].get<std::string>(),
          std::max({groups_read(rule->captures), highest_reference(rule->name),
                    highest_reference(rule->content_name)}));
      return rule;
    }
    const bool has_end = json.contains("end") && json["end"].is_string();
    const bool has_while = json.contains("while") && json["while"].is_string();
    if (json.contains("begin") && json["begin"].is_string() && (has_end || has_while)) {
      // When both keys are present, "while" wins, and the text of "end" is not read.
      rule->kind = has_while ? Kind::BeginWhile : Kind::BeginEnd;
      rule->end_source = json[has_while ? "while" : "end"].get<std::string>();
      rule->end_backrefs = has_backreference(rule->end_source);
      if (const auto last = json.find("applyEndPatternLast"); last != json.end()) {
        rule->apply_end_last = (last->is_boolean() && last->get<bool>()) ||
                               (last->is_number() && last->get<double>() != 0);
      }
      // Plain "captures" stands in where the specific key is missing, so a rule that has just
      // "captures" applies them to its begin and its end alike.
      rule->begin_captures = parse_captures(
          json.contains("beginCaptures") ? json["beginCaptures"] : captures, repo);
      const char* end_key = has_while ? "whileCaptures" : "endCaptures";
      rule->end_captures =
          parse_captures(json.contains(end_key) ? json[end_key] : captures, repo);
      // The begin pattern also keeps the groups its end refers back to, even if no capture names
      // them. end_regex reads their text from the begin's region.
      rule->match = std::make_unique<Regex>(
          json["begin"].get<std::string>(),
          std::max({groups_read(rule->begin_captures), highest_reference(rule->name),
                    highest_reference(rule->content_name),
                    highest_backreference(rule->end_source)}));
      // An end with back-references depends on what the begin captured, so `end` stays null here
      // and end_regex builds a pattern for each different text.
      if (!rule->end_backrefs) {
        rule->end = std::make_unique<Regex>(rule->end_source, groups_read(rule->end_captures));
      }
      rule->patterns = parse_patterns(json.value("patterns", nlohmann::json::array()), repo);
      return rule;
    }
    rule->kind = Kind::Container;
    rule->patterns = parse_patterns(json.value("patterns", nlohmann::json::array()), repo);
    return rule;
  }
};

// One grammar's listing, with the grammar itself filled in on demand. `json` views either `owned`
// or the text built into the program. `tried` separates "not parsed yet" from "parsed and
// refused", since `grammar` is null in both cases.
struct Registry::Entry {
  std::string scope;
  std::vector<std::string> names;  // lower case
  std::vector<std::string> inject_to;
  std::string owned;
  std::string_view json;
  bool tried = false;
  std::unique_ptr<Grammar> grammar;
};

Registry::Registry() = default;
Registry::~Registry() = default;

bool Registry::add_grammar(std::string json, std::vector<std::string> names) {
  auto entry = std::make_unique<Entry>();
  entry->owned = std::move(json);
  // The view is taken after the move into the entry. The entry lives behind a unique_ptr, so its
  // string stays in place when the pointer is moved into the list; a short string held by value
  // would move and leave the view dangling.
  entry->json = entry->owned;
  auto grammar = std::make_unique<Grammar>();
  grammar->registry = this;
  if (!grammar->parse(nlohmann::json::parse(entry->json, nullptr, false))) {
    return false;
  }
  entry->scope = grammar->scope_name;
  entry->inject_to = grammar->inject_to;
  for (auto& name : names) {
    entry->names.push_back(lower(name));
  }
  entry->tried = true;
  entry->grammar = std::move(grammar);
  // Parsing is done by now, so other threads wait just for the append. A grammar that failed to
  // parse returned earlier and left the registry unchanged.
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  return true;
}

// Only the scope, the names and a view of the JSON are recorded; parsing waits for load(). No lock
// is taken: builtin_registry calls this while nobody else can see the registry yet.
void Registry::add_builtin() {
  for (const auto& asset : assets::grammars()) {
    auto entry = std::make_unique<Entry>();
    entry->scope = asset.scope_name;
    for (const auto name : asset.names) {
      entry->names.push_back(lower(name));
    }
    for (const auto scope : asset.inject_to) {
      entry->inject_to.emplace_back(scope);
    }
    entry->json = asset.json;
    entries_.push_back(std::move(entry));
  }
}

Registry& builtin_registry() {
  // The registry is never deleted, so it and the Grammar pointers it gives out stay valid until
  // the process ends, even for code that runs while statics are being destroyed.
  static Registry* registry = [] {
    auto* r = new Registry();
    r->add_builtin();
    return r;
  }();
  return *registry;
}

const Grammar* Registry::load(Entry& entry) {
  // The caller holds the lock.
  if (!entry.tried) {
    // Set before parsing, so an unreadable grammar is logged once and afterwards gives null
    // straight away. parse() stores the registry pointer but calls none of its methods, which
    // matters because the lock is held here.
    entry.tried = true;
    auto grammar = std::make_unique<Grammar>();
    grammar->registry = this;
    if (grammar->parse(nlohmann::json::parse(entry.json, nullptr, false))) {
      entry.grammar = std::move(grammar);
    } else {
      logger()->warn("Unreadable grammar {}", entry.scope);
    }
  }
  return entry.grammar.get();
}

// Names compare in lower case, against names lowered when they were added. If several grammars
// share a name, the one added first wins; an unknown name gives null.
const Grammar* Registry::find(std::string_view name) {
  const std::string key = lower(name);
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (std::ranges::find(entry->names, key) != entry->names.end()) {
      return load(*entry);
    }
  }
  return nullptr;
}

// Scope names compare exactly, unlike the names in find(). resolve_include comes here for grammars
// embedded in another, so they are parsed when a rule that includes them is first scanned.
const Grammar* Registry::find_scope(std::string_view scope_name) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry->scope == scope_name) {
      return load(*entry);
    }
  }
  return nullptr;
}

std::vector<std::string> Registry::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& entry : entries_) {
    out.push_back(entry->names.empty() ? entry->scope : entry->names.front());
  }
  return out;
}

std::vector<const Grammar*> Registry::injectors_of(std::string_view scope_name) {
  std::lock_guard lock(mutex_);
  std::vector<const Grammar*> out;
  for (auto& entry : entries_) {
    if (std::ranges::find(entry->inject_to, scope_name) != entry->inject_to.end()) {
      // A grammar without a selector is left out, since nothing would say where it applies and
      // Session dereferences the selector unchecked. One that fails to parse is skipped too.
      if (const Grammar* g = load(*entry); g != nullptr && g->injection_selector) {
        out.push_back(g);
      }
    }
  }
  return out;
}

std::string_view scope_name(const Grammar& grammar) { return grammar.scope_name; }

// Forces every pattern to compile and returns the source and message of those Oniguruma refuses.
// Asking for variant 0 is enough, since it is the first one compiled. Ends with back-references
// have no Regex of their own and are not covered.
std::vector<std::string> compile_all(const Grammar& grammar) {
  std::vector<std::string> failures;
  const auto check = [&](const Regex* regex) {
    if (regex != nullptr && regex->get(false, false) == nullptr) {
      failures.push_back(regex->source() + ": " + regex->error());
    }
  };
  for (const auto& rule : grammar.rules) {
    check(rule.match.get());
    check(rule.end.get());
  }
  return failures;
}

namespace {

// A scope list node; its style is the theme's answer for the path from the root to it.
struct Scope {
  const Scope* parent = nullptr;
  // A view into a grammar's string or into the session's names_, so both must outlive the node.
  std::string_view name;
  TokenStyle style;
  std::size_t depth = 0;
};

struct ScanList;
struct InjectionSlot;

// One open rule. Its begin and end text gets name_scopes, and the text between them gets
// content_scopes, which adds the rule's contentName. The bottom frame is the base grammar's root
// and has no end.
struct Frame {
  const Rule* rule = nullptr;
  const Scope* name_scopes = nullptr;
  const Scope* content_scopes = nullptr;
  const Regex* end = nullptr;  // end or while
  // Looked up on the first scan from this frame.
  ScanList* list = nullptr;
  const InjectionSlot* injections = nullptr;
  // The position the scan stood at when the rule was opened, which need not be where its begin
  // matched. Closing a rule at that same position without moving shows that the tokenizer is going
  // in circles.
  std::int64_t enter_pos = -1;
  // The anchor that was in force when the rule was opened; closing the rule puts it back, so that
  // \G means the same to the outer rule as before.
  std::int64_t anchor_pos = -1;
  // The begin ran through the line's end, so the rule's content starts with the next line.
  // tokenize_string then lets \G match at position 0 there.
  bool begin_captured_eol = false;
};

struct ScanEntry {
  const Regex* regex = nullptr;
  const Rule* rule = nullptr;  // null for the end pattern
  // Read from the regex when the list is made, so a search needn't.
  std::array<regex_t*, 4> compiled{};
  bool anchored = false;
  bool line_start = false;
  std::size_t rank = 0;
  // Bytes of which the rest of the line must hold one each (a string's first byte stands
  // for it): a test on the entry itself, before its results or its required sets are read.
  std::array<detail::ByteMask, 3> needs{};
  std::size_t need_count = 0;
  bool may_be_empty = true;
  const std::bitset<256>* first_bytes = nullptr;
  const std::vector<detail::ByteSet>* required = nullptr;
};

// The last search of one compiled pattern on the current line. Every rule list that holds
// the pattern shares it: a search's result depends only on the pattern, the text and the
// start.
struct CachedResult {
  static constexpr std::int64_t kNone = -1;     // no match from searched_from on
  static constexpr std::int64_t kNoneUpTo = -2;  // no match starting before checked_until
  // The session counts its lines from 1, so 0 marks a slot that was never used. Comparing this
  // number is what makes old results stale; nothing is cleared between lines.
  std::uint64_t line = 0;
  // The result holds for positions from here up to the match. Searched from 5 with a match at 12,
  // it answers for 5 to 12; position 13 needs a new search.
  std::int64_t searched_from = -1;
  std::int64_t start = kNone;
  std::int64_t checked_until = -1;
  std::int64_t length = -1;
  OnigRegion* region = nullptr;
};

// What one pattern's searches have cost on this run, per start they passed: searches to the
// line's end, and match attempts start by start.
struct SearchCost {
  std::uint64_t search_ticks = 0;
  std::uint64_t search_starts = 0;
  std::uint64_t searches = 0;
  std::uint64_t match_ticks = 0;
  std::uint64_t matches = 0;

  // A sample this long was interrupted, not slow: it would mislead every later choice.
  static constexpr std::uint64_t kMaxSample = std::uint64_t{1} << 22;

  void add_search(std::uint64_t spent, std::uint64_t starts) {
    if (spent < kMaxSample) {
      search_ticks += spent;
      search_starts += starts;
      ++searches;
    }
  }
  void add_matches(std::uint64_t spent, std::uint64_t count) {
    if (spent < kMaxSample) {
      match_ticks += spent;
      matches += count;
    }
  }

  // Passing `tries` starts one by one is cheaper than searching `rest` starts at once.
  // Until a few searches have been timed, it searches.
  bool stepwise_pays(std::int64_t tries, std::int64_t rest) const {
    // Waiting for four samples also keeps the division below from being one by zero, as each
    // recorded search passed at least one start.
    if (searches < 4) {
      return false;
    }
    const double per_start = static_cast<double>(search_ticks) / static_cast<double>(search_starts);
    // A start tried alone also pays the call's own set-up, guessed until measured.
    const double per_match = matches >= 4 ? static_cast<double>(match_ticks) / static_cast<double>(matches)
                                          : per_start + 400.0;
    // With 10 ticks per start, 1000 starts left and single matches not yet measured, the search
    // costs 10'000. One try is guessed at 410, so 20 tries cost 8'200 and pay, while 25 cost
    // 10'250 and do not.
    return static_cast<double>(tries) * per_match < static_cast<double>(rest) * per_start;
  }
};

// One slot per compiled variant (\A and \G allowed or not).
struct PatternResults {
  std::array<CachedResult, 4> variants;
  SearchCost cost;
  PatternResults() = default;
  // The regions are owned as raw pointers and freed in the destructor, so copying is ruled out.
  // Lists hold pointers to these objects instead.
  PatternResults(const PatternResults&) = delete;
  PatternResults& operator=(const PatternResults&) = delete;
  ~PatternResults() {
    for (auto& c : variants) {
      if (c.region != nullptr) {
        onig_region_free(c.region, 1);
      }
    }
  }
};

// A rule list's patterns, kept by rising cost so the costly ones search only where they
// could still win; each entry's rank is its place in the rule list, which settles ties.
struct ScanList {
  // entries and results run in parallel: the same index means the same pattern in both, and `live`
  // holds such indexes.
  std::vector<ScanEntry> entries;
  std::vector<PatternResults*> results;
  // The entries that may still match on the current line from `live_from` on; one found to
  // have no match there is left out until the next line.
  std::vector<std::uint32_t> live;
  std::uint64_t live_line = 0;
  std::int64_t live_length = -1;
  std::int64_t live_from = -1;
};

// Long patterns are the costly ones to run at a position.
void arrange_by_cost(ScanList& list) {
  std::vector<std::size_t> order(list.entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Source length stands in for cost. Sources of 40, 5 and 12 characters are put in the order 5,
  // 12, 40 and get the ranks 1, 2 and 0, so the long one still wins a tie although it is tried
  // last.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    return list.entries[a].regex->source().size() < list.entries[b].regex->source().size();
  });
  ScanList arranged;
  for (const std::size_t i : order) {
    arranged.entries.push_back(list.entries[i]);
    arranged.entries.back().rank = i;
    // The results move along with the entries so that the indexes keep matching. This has to
    // happen before the list's first search, since `live` refers to the arranged order.
    arranged.results.push_back(list.results[i]);
  }
  list = std::move(arranged);
}

// The region belongs to the pattern's cached result and is overwritten when that pattern is
// searched again. Whoever needs it across further searches must copy it.
struct Match {
  const ScanList* list = nullptr;
  std::size_t index = 0;
  const OnigRegion* region = nullptr;
  std::int64_t start = -1;
  std::int64_t end = -1;
};

// The three vectors run in parallel, in the order the session holds its injections. `computed` is
// needed because a scope to which no injection applies also has empty vectors.
struct InjectionSlot {
  bool computed = false;
  std::vector<const Rule*> rules;
  std::vector<ScanList*> lists;
  std::vector<bool> left;
};

// The end is part of the key because one rule can be open with different ends when its end refers
// back to captured text.
struct ListKey {
  const Rule* rule;
  const Regex* end;
  bool operator==(const ListKey&) const = default;
};
struct ListKeyHash {
  std::size_t operator()(const ListKey& k) const {
    return std::hash<const void*>()(k.rule) * 31 + std::hash<const void*>()(k.end);
  }
};

struct LineTokens {
  // A token stores just its end; it starts where the one before it ended.
  std::vector<std::pair<std::int64_t, const Scope*>> tokens;  // end, scopes
  std::int64_t last = 0;
  void produce(const Scope* scopes, std::int64_t end) {
    // Ends that do not advance are ignored, so callers may report every boundary without checking.
    // The ends 3, 3 and 7 give one token up to 3 and one from 3 to 7, and no token is empty or
    // overlaps another.
    if (end <= last) {
      return;
    }
    tokens.emplace_back(end, scopes);
    last = end;
  }
};

std::string escape_for_regex(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // strchr also finds the terminating zero of its list, so without the second test a zero byte
    // in the text would be taken for a special character. The text "a+b" becomes "a\+b" and then
    // matches just itself.
    if (std::strchr("-\\{}*+?|^$.,[]()# \t\n\r\f\v", c) != nullptr && c != '\0') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// The state of tokenizing one text: the stack of open rules, and caches that live as long as the
// session. Lines must be passed in order, since each starts with the stack the last one left. The
// grammars are shared and the caches are not locked, so a session belongs to one thread at a time.
class Session {
 public:
  Session(const Grammar& base, const HighlightTheme* theme, Registry& registry,
          detail::SearchOptions options = {})
      : base_(base), theme_(theme), registry_(registry), options_(options) {
    param_ = onig_new_match_param();
    onig_initialize_match_param(param_);
    onig_set_retry_limit_in_match_of_match_param(param_, kRetryLimitInMatch);
    onig_set_retry_limit_in_search_of_match_param(param_, kRetryLimitInSearch);
    for (const auto& injection : base.injections) {
      // The grammar's own injections come before those other grammars contribute. The order counts
      // on ties: a later one replaces an earlier one at the same start only when it has left
      // priority.
      injections_.push_back({&injection.selector, injection.rule});
    }
    for (const Grammar* g : registry.injectors_of(base.scope_name)) {
      injections_.push_back({&*g->injection_selector, g->root});
    }
    // The root frame has no end pattern and is never popped, so stack_.back() is valid throughout.
    Frame frame;
    frame.rule = base.root;
    frame.name_scopes = push_scopes(nullptr, base.scope_name);
    frame.content_scopes = frame.name_scopes;
    stack_.push_back(frame);
  }
  ~Session() {
    onig_free_match_param(param_);
    for (OnigRegion* r : regions_) {
      onig_region_free(r, 1);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Tokens of one line (without its "\n"); the state carries over to the next line. The
  // tokens stay until the next line, which reuses their room.
  const LineTokens& tokenize_line(std::string_view line) {
    LineTokens& out = line_tokens_;
    out.tokens.clear();
    out.last = 0;
    // An overlong line becomes one token in the scope that is open. No rule is opened or closed on
    // it, so the next line goes on as if it had not been there.
    if (line.size() > kMaxLineBytes) {
      out.produce(stack_.back().content_scopes, static_cast<std::int64_t>(line.size()));
      first_line_ = false;
      return out;
    }
    buffer_.assign(line);
    // Patterns may match the newline itself, so it is put back. Token ends can therefore lie one
    // past the line's own length, and the callers of tokenize_line cut them back.
    buffer_ += '\n';
    // The new number makes all cached results and live lists of the previous line stale at once.
    ++line_id_;
    // Where a rule was entered and its anchor are places on the line it was entered on; on
    // a later line they would make a rule that ends at the start look stuck.
    for (Frame& frame : stack_) {
      frame.enter_pos = -1;
      frame.anchor_pos = -1;
    }
    if (options_.prefilter) {
      // This must follow the filling of buffer_, since the byte tests in search() and find() ask
      // about this line's text.
      line_bytes_.reset(buffer_);
    }
    tokenize_string(buffer_.size(), first_line_, 0, stack_, out);
    first_line_ = false;
    return out;
  }

 private:
  struct Injection {
    const Selector* selector;
    const Rule* rule;
  };

  const Scope* push_scope(const Scope* parent, std::string_view name) {
    Scope& scope = scopes_.emplace_back();
    scope.parent = parent;
    scope.name = name;
    scope.depth = parent == nullptr ? 1 : parent->depth + 1;
    if (theme_ != nullptr) {
      std::vector<std::string_view> ancestors;
      ancestors.reserve(scope.depth);
      for (const Scope* s = parent; s != nullptr; s = s->parent) {
        ancestors.push_back(s->name);
      }
      std::ranges::reverse(ancestors);
      // A scope starts from its parent's style, the first one from the theme's foreground, and the
      // theme then changes what it has rules for. The ancestors are passed root first, which is
      // why they are reversed above.
      const TokenStyle from = parent == nullptr ? TokenStyle{theme_->foreground()} : parent->style;
      scope.style = detail::apply_scope(*theme_, from, name, ancestors);
    }
    return &scope;
  }

  // Names hold one or more space-separated scopes.
  const Scope* push_scopes(const Scope* parent, std::string_view names) {
    // Nodes are shared: the same name under the same parent gives the same pointer, so other
    // caches can use that pointer as their key. "meta.tag entity.name" gives two nodes, the second
    // a child of the first; repeated spaces give empty pieces, which are skipped.
    std::size_t start = 0;
    while (start < names.size()) {
      std::size_t end = names.find(' ', start);
      if (end == std::string_view::npos) {
        end = names.size();
      }
      if (end > start) {
        // The key keeps a view of the name, so `names` must come from storage that lasts as long
        // as the session: a grammar's own string or an element of names_.
        const auto key = std::make_pair(parent, names.substr(start, end - start));
        if (const auto it = children_.find(key); it != children_.end()) {
          parent = it->second;
        } else {
          const Scope* child = push_scope(parent, key.second);
          children_.emplace(key, child);
          parent = child;
        }
      }
      start = end + 1;
    }
    return parent;
  }

  // A rule's name under a parent, remembered by the name's own address unless the name
  // takes captured text.
  const Scope* scopes_for(const Scope* parent, const std::string& name, const OnigRegion* region) {
    if (name.empty()) {
      return parent;
    }
    // Such a name can resolve to different text at each match, so its address alone says nothing
    // about the result and it bypasses the cache.
    if (has_capture_reference(name)) {
      return push_scopes(parent, resolve_name(name, region));
    }
    auto& slot = named_[{parent, &name}];
    if (slot == nullptr) {
      // The reference into named_ is still good after this call, since push_scopes changes
      // children_ and scopes_ but never named_.
      slot = push_scopes(parent, name);
    }
    return slot;
  }

  struct AddressPairHash {
    std::size_t operator()(const std::pair<const Scope*, const std::string*>& p) const {
      return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
    }
  };

  struct PairHash {
    std::size_t operator()(const std::pair<const Scope*, std::string_view>& p) const {
      return std::hash<const void*>()(p.first) ^ (std::hash<std::string_view>()(p.second) << 1);
    }
  };

  // "$1", "${1:/downcase}" and "${1:/upcase}" take the captured text.
  std::string_view resolve_name(const std::string& name, const OnigRegion* region) {
    // A name without references comes back as a view of the grammar's own string, with nothing
    // stored.
    if (name.empty() || region == nullptr || !has_capture_reference(name)) {
      return name;
    }
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '$' && i + 1 < name.size()) {
        std::size_t j = i + 1;
        bool braced = false;
        if (name[j] == '{') {
          braced = true;
          ++j;
        }
        std::size_t k = j;
        while (k < name.size() && std::isdigit(static_cast<unsigned char>(name[k]))) {
          ++k;
        }
        if (k > j) {
          const int index = std::stoi(name.substr(j, k - j));
          std::string command;
          if (braced) {
            const std::size_t close = name.find('}', k);
            if (close == std::string::npos) {
              // Without a closing brace the "$" is kept as plain text and the scan goes on with
              // the character after it.
              out += name[i];
              continue;
            }
            command = name.substr(k, close - k);
            k = close + 1;
          }
          std::string text;
          // A group that took no part in the match has a negative start and gives empty text, as
          // does a number beyond the region's groups.
          if (index < region->num_regs && region->beg[index] >= 0) {
            text = buffer_.substr(static_cast<std::size_t>(region->beg[index]),
                                  static_cast<std::size_t>(region->end[index] - region->beg[index]));
          }
          // Scope names end at spaces and dots inside captured text would split them.
          while (!text.empty() && text[0] == '.') {
            text.erase(0, 1);
          }
          if (command == ":/downcase") {
            text = lower(text);
          } else if (command == ":/upcase") {
            std::ranges::transform(text, text.begin(),
                                   [](unsigned char c) { return std::toupper(c); });
          }
          out += text;
          // k is the first character after the reference, and the loop adds one itself.
          i = k - 1;
          continue;
        }
      }
      out += name[i];
    }
    // The result is kept in a deque, whose elements stay put, because scope nodes and cache keys
    // hold views of it. With ".Foo" captured, "entity.$1" is stored as "entity.Foo".
    return names_.emplace_back(std::move(out));
  }

  const Rule* resolve_include(const Rule& include) {
    const std::string& target = include.include;
    // "$self" is the grammar the include is written in, "$base" the one the session was started
    // with. They differ when one grammar is embedded in another: its "$base" leads back to the
    // host.
    if (target == "$self") {
      return include.grammar->root;
    }
    if (target == "$base") {
      return base_.root;
    }
    if (target.starts_with('#')) {
      return include.repo != nullptr ? include.repo->find(target.substr(1)) : nullptr;
    }
    const std::size_t hash = target.find('#');
    const std::string scope = target.substr(0, hash);
    // The own scope is answered directly, without the registry's lock and list. Any other scope
    // may cause that grammar to be parsed now; an unknown one gives null, and collect skips the
    // pattern.
    const Grammar* other = scope == include.grammar->scope_name
                               ? include.grammar
                               : include.grammar->registry->find_scope(scope);
    if (other == nullptr) {
      return nullptr;
    }
    if (hash == std::string::npos) {
      return other->root;
    }
    return other->repos.front().find(target.substr(hash + 1));
  }

  void collect(const Rule& container, std::vector<ScanEntry>& out,
               std::unordered_set<const Rule*>& seen) {
    // A container is expanded once per list. That stops the recursion when a grammar includes
    // itself, and a second mention would be pointless anyway, since the first wins every tie.
    if (!seen.insert(&container).second) {
      return;
    }
    for (const Rule* p : container.patterns) {
      const Rule* rule = p;
      if (rule->kind == Kind::Include) {
        rule = resolve_include(*rule);
        if (rule == nullptr) {
          continue;
        }
        // An include that names another include.
        for (int hops = 0; rule != nullptr && rule->kind == Kind::Include && hops < 16; ++hops) {
          // Two repository entries can include each other. The hop limit ends that, and a rule
          // that is still an include afterwards is left out.
          rule = resolve_include(*rule);
        }
        if (rule == nullptr || rule->kind == Kind::Include) {
          continue;
        }
      }
      if (rule->kind == Kind::Container) {
        // The nested patterns land at the place of the include. That order is what settles ties
        // later, so it must follow the grammar's text.
        collect(*rule, out, seen);
      } else if (rule->match != nullptr) {
        // A rule with a begin offers just that pattern here. Its own patterns belong to the list
        // made once it has been opened.
        out.push_back({rule->match.get(), rule});
      }
    }
  }

  ScanList& scan_list(const Rule& rule, const Regex* end) {
    auto& slot = lists_[ListKey{&rule, end}];
    if (!slot) {
      slot = std::make_unique<ScanList>();
      // A rule's own patterns are the same whatever its end; an end with back-references
      // makes a new list for every text it captured.
      auto& patterns = collected_[&rule];
      if (!patterns) {
        patterns = std::make_unique<std::vector<ScanEntry>>();
        std::unordered_set<const Rule*> seen;
        collect(rule, *patterns, seen);
        for (auto& entry : *patterns) {
          prepare(entry);
        }
      }
      // A while pattern is left out because check_while tests it once at the start of a line, not
      // at every position in it.
      const bool with_end = end != nullptr && rule.kind == Kind::BeginEnd;
      slot->entries.reserve(patterns->size() + 1);
      // The end normally goes first, so it beats the rule's patterns at the same start. With
      // applyEndPatternLast it goes behind them, and a pattern that matches at the same place
      // keeps the rule open.
      if (with_end && !rule.apply_end_last) {
        slot->entries.push_back({end, nullptr});
      }
      slot->entries.insert(slot->entries.end(), patterns->begin(), patterns->end());
      if (with_end && rule.apply_end_last) {
        slot->entries.push_back({end, nullptr});
      }
      for (auto& entry : slot->entries) {
        if (entry.rule == nullptr) {
          prepare(entry);
        }
        slot->results.push_back(&results_for(*entry.regex, slot.get()));
      }
      // Until here an entry's index is its place in the grammar's order, and arranging turns it
      // into the rank. Entries added later would have wrong ranks.
      arrange_by_cost(*slot);
    }
    return *slot;
  }

  // The leftmost match in the list from pos (the earlier entry on a tie). A search's result
  // stands for later positions of the same line until they pass its start.
  std::optional<Match> search(ScanList& list, std::size_t length, std::int64_t pos,
                              bool allow_a, bool allow_g) {
    const auto* str = reinterpret_cast<const OnigUChar*>(buffer_.data());
    const auto* end = str + length;
    const auto line_length = static_cast<std::int64_t>(length);
    const std::size_t live = (allow_a ? 2U : 0U) + (allow_g ? 1U : 0U);
    // An entry leaves `live` because it has no match from live_from on, on this line and up to
    // this length. A new line, a capture's shorter length or an earlier position voids that, so
    // all entries return.
    if (list.live_line != line_id_ || list.live_length != line_length || pos < list.live_from) {
      list.live.resize(list.entries.size());
      std::iota(list.live.begin(), list.live.end(), 0U);
      list.live_line = line_id_;
      list.live_length = line_length;
      list.live_from = pos;
    }
    std::optional<Match> best;
    std::size_t best_rank = 0;
    std::size_t kept = 0;
    // A part of the line (a capture tokenized alone) holds no more than the line does.
    const detail::ByteMask* present = options_.prefilter ? &line_bytes_.bytes_from(pos) : nullptr;
    for (const std::uint32_t i : list.live) {
      const ScanEntry& entry = list.entries[i];
      // Only a start that beats the best so far counts: an earlier one, or the same one from
      // an earlier entry.
      std::int64_t last_start = line_length;
      if (best) {
        // With the best match at 10 from rank 3, an entry of rank 1 may still win at 10, while one
        // of rank 5 must start at 9 or before.
        last_start = entry.rank < best_rank ? best->start : best->start - 1;
        if (last_start < pos) {
          // Skipped, not ruled out, so it stays live. Writing into the list being read is fine
          // because `kept` never gets ahead of the reading position.
          list.live[kept++] = i;
          continue;
        }
      }
      if (present != nullptr && !has_needs(entry, *present)) {
        // Nothing from pos on can match; from where the list's starts begin, nothing can.
        if (pos > list.live_from) {
          list.live[kept++] = i;
        }
        continue;
      }
      // A pattern without anchors uses slot 0 whatever is allowed, so one cached result serves all
      // its searches on the line.
      const std::size_t variant = entry.anchored ? live : 0U;
      regex_t* reg = entry.compiled[variant];
      if (reg == nullptr) {
        continue;
      }
      CachedResult& cached = list.results[i]->variants[variant];
      // With \G live a result holds for its own start only, and \G sits at the search's
      // start, so such a pattern is never tried position by position.
      const bool g_live = entry.anchored && allow_g;
      const bool same = cached.line == line_id_ && cached.length == line_length &&
                        (g_live ? cached.searched_from == pos : cached.searched_from <= pos);
      // A stored result is enough in three cases: its match is not yet passed, nothing matches to
      // the line's end, or the starts tried so far cover this question. With checked_until at 8, a
      // limit of 7 is answered and a limit of 8 is not.
      const bool settled = same && (cached.start >= pos || cached.start == CachedResult::kNone ||
                                    (cached.start == CachedResult::kNoneUpTo &&
                                     cached.checked_until > last_start));
      if (!settled) {
        if (cached.region == nullptr) {
          cached.region = onig_region_new();
        }
        find(entry, reg, *list.results[i], cached, str, end, pos, last_start, best.has_value(),
             g_live, same && cached.start == CachedResult::kNoneUpTo);
      }
      // Without \A or \G one variant serves the whole line, so its "no match" stands.
      if (entry.anchored || cached.start != CachedResult::kNone ||
          cached.searched_from > list.live_from) {
        list.live[kept++] = i;
      }
      // Both "no match" values are negative, so they fail the first test. A match after last_start
      // stays in the cache for later positions but cannot win now.
      if (cached.start < pos || cached.start > last_start) {
        continue;
      }
      // Each replacement starts earlier or has a better rank at the same start, so the result is
      // the same as if the list had been tried in the grammar's order.
      best = Match{&list, i, cached.region, cached.start, cached.region->end[0]};
      best_rank = entry.rank;
    }
    list.live.resize(kept);
    return best;
  }

  // False rules out a match, because each of these sets must have a byte in the rest of the line.
  // True proves nothing yet, since the bytes may stand in the wrong order.
  static bool has_needs(const ScanEntry& entry, const detail::ByteMask& present) {
    for (std::size_t k = 0; k < entry.need_count; ++k) {
      if (!entry.needs[k].meets(present)) {
        return false;
      }
    }
    return true;
  }

  // Fills `cached` for a search from pos. A bounded search needs only starts up to
  // last_start; it may try them one call each where that is cheaper than one search to the
  // line's end. A pattern that starts only at line starts tries only those.
  void find(const ScanEntry& entry, regex_t* reg, PatternResults& results, CachedResult& cached,
            const OnigUChar* str, const OnigUChar* end, std::int64_t pos, std::int64_t last_start,
            bool bounded, bool g_live, bool resume) {
    const auto length = static_cast<std::int64_t>(end - str);
    cached.line = line_id_;
    cached.length = length;
    // A line without the bytes the pattern must read can't match. (Oniguruma keeps a
    // match's end inside the search range too, so the range stays the line.)
    const bool possible =
        !options_.prefilter || entry.required->empty() ||
        line_bytes_.may_match(*entry.required, static_cast<std::size_t>(pos),
                              static_cast<std::size_t>(length));
    if (!possible) {
      cached.searched_from = pos;
      cached.start = CachedResult::kNone;
      return;
    }
    // Go on where the last stepwise search stopped, unless starts since then went untried.
    resume = resume && cached.checked_until >= pos;
    std::int64_t at = resume ? cached.checked_until : pos;
    SearchCost& cost = results.cost;
    // \G sits at the search's start, so a live one rules out trying starts one by one.
    const bool line_start = entry.line_start && options_.stepwise && !g_live;
    const bool stepwise = line_start || (bounded && !g_live && options_.stepwise &&
                                         cost.stepwise_pays(last_start - at + 1, length - pos + 1));
    int rc = ONIG_MISMATCH;
    if (!stepwise) {
      cached.searched_from = pos;
      const std::uint64_t before = ticks();
      // The return value is the start of the match, or negative for none and for errors. The
      // search starts at pos, and so that is where a live \G matches.
      rc = onig_search_with_param(reg, str, end, str + pos, end, cached.region, ONIG_OPTION_NONE,
                                  param_);
      cost.add_search(ticks() - before,
                      static_cast<std::uint64_t>((rc >= 0 ? rc : length) - pos + 1));
    } else {
      if (!resume) {
        // A resumed search keeps its older searched_from, since the starts between that and here
        // were already tried without a match.
        cached.searched_from = pos;
      }
      const std::int64_t limit = bounded ? last_start : length;
      const std::uint64_t before = ticks();
      std::uint64_t passed = 0;
      // Starts advance a character at a time, as Oniguruma's own search does.
      for (std::size_t step = 1; at <= limit; at += static_cast<std::int64_t>(step)) {
        ++passed;
        const bool inside = at < length;
        step = inside && str[at] >= 0x80
                   ? static_cast<std::size_t>(ONIGENC_MBC_ENC_LEN(ONIG_ENCODING_UTF8, str + at))
                   : 1;
        // A pattern tied to line starts is tried at 0 and after a newline. Others are tried where
        // the byte can begin a match, and at the very end only when the match may be empty, as
        // there is no byte left to test.
        const bool candidate =
            line_start ? at == 0 || str[at - 1] == '\n'
                       : inside ? entry.first_bytes->test(str[at]) : entry.may_be_empty;
        if (!candidate) {
          continue;
        }
        // With only the groups a rule reads, filling the region costs less than matching
        // twice.
        rc = onig_match_with_param(reg, str, end, str + at, cached.region, ONIG_OPTION_NONE,
                                   param_);
        if (rc >= 0) {
          // The match call returns a length. It is replaced by the start, so that both ways of
          // searching leave the same kind of value in rc.
          rc = static_cast<int>(at);
          break;
        }
        if (rc != ONIG_MISMATCH) {
          break;
        }
      }
      // Tries at line starts pass over most places without a call. Counting them would make a
      // single try look far cheaper than it is and mislead stepwise_pays.
      if (!line_start) {
        cost.add_matches(ticks() - before, passed);
      }
      if (rc == ONIG_MISMATCH && bounded) {
        // Just the starts up to the limit were tried, so this must not be stored as kNone: a match
        // may still follow. A later search goes on from checked_until.
        cached.start = CachedResult::kNoneUpTo;
        cached.checked_until = at;  // the first start not tried
        return;
      }
    }
    cached.start = rc >= 0 ? rc : CachedResult::kNone;
    // A search that gave up counts as no match.
    if (rc < 0 && rc != ONIG_MISMATCH && !warned_limit_) {
      // One warning per session is enough, as a pattern that gives up on one line may well do so
      // on many.
      warned_limit_ = true;
      logger()->warn("Highlighting pattern gave up: {}", entry.regex->source());
    }
  }

  const InjectionSlot& applicable_injections(const Scope* scopes) {
    // The scope's address can be the key because push_scopes gives equal paths the same node.
    // Selectors are thus evaluated once per different path, not at every position.
    auto& slot = injection_cache_[scopes];
    if (!slot.computed) {
      slot.computed = true;
      std::vector<std::string_view> names;
      for (const Scope* s = scopes; s != nullptr; s = s->parent) {
        names.push_back(s->name);
      }
      // The walk goes from the innermost scope to the root, while Selector expects the root first.
      std::ranges::reverse(names);
      for (const auto& injection : injections_) {
        if (const auto priority = injection.selector->match(names)) {
          slot.rules.push_back(injection.rule);
          slot.lists.push_back(&scan_list(*injection.rule, nullptr));
          slot.left.push_back(*priority);
        }
      }
    }
    return slot;
  }

  struct Found {
    Match match;
    const Rule* rule = nullptr;  // null: the end pattern
  };

  std::optional<Found> scan_next(std::vector<Frame>& stack, std::size_t length, std::int64_t pos,
                                 std::int64_t anchor, bool first_line) {
    Frame& top = stack.back();
    const bool allow_a = first_line;
    // \G may match only when the scan stands exactly at the anchor: where the innermost rule's
    // begin or a while pattern ended, for instance.
    const bool allow_g = pos == anchor;
    if (top.list == nullptr) {
      top.list = &scan_list(*top.rule, top.end);
    }
    ScanList& list = *top.list;
    std::optional<Found> result;
    if (auto m = search(list, length, pos, allow_a, allow_g)) {
      result = Found{*m, list.entries[m->index].rule};
    }
    if (!injections_.empty()) {
      if (top.injections == nullptr) {
        top.injections = &applicable_injections(top.content_scopes);
      }
      const InjectionSlot& slot = *top.injections;
      const auto& left = slot.left;
      for (std::size_t i = 0; i < slot.lists.size(); ++i) {
        ScanList& injected = *slot.lists[i];
        auto m = search(injected, length, pos, allow_a, allow_g);
        if (!m) {
          continue;
        }
        // An injection must start earlier than what has been found so far, or have left priority
        // at the same start. Without priority, the open rule's own pattern wins the tie.
        if (!result || m->start < result->match.start ||
            (m->start == result->match.start && left[i])) {
          result = Found{*m, injected.entries[m->index].rule};
          // Nothing can start before pos, so a left match here is final. Stopping also lets the
          // first such injection win over later ones.
          if (m->start == pos && left[i]) {
            break;
          }
        }
      }
    }
    return result;
  }

  const Regex* end_regex(const Rule& rule, const OnigRegion* region) {
    if (!rule.end_backrefs) {
      return rule.end.get();
    }
    std::string source;
    const std::string& s = rule.end_source;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        if (std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
          const int index = s[i + 1] - '0';
          if (index < region->num_regs && region->beg[index] >= 0) {
            // The captured text is escaped so that it matches literally. If a begin captured "EOT"
            // in group 1, the end "^\1$" becomes "^EOT$". A group that did not take part adds
            // nothing.
            source += escape_for_regex(std::string_view(buffer_).substr(
                static_cast<std::size_t>(region->beg[index]),
                static_cast<std::size_t>(region->end[index] - region->beg[index])));
          }
        } else {
          source += s[i];
          source += s[i + 1];
        }
        ++i;
      } else {
        source += s[i];
      }
    }
    // The same text leads to the same Regex, and so to the same scan list and cached results. The
    // session owns these patterns, and its frames and lists refer to them by address.
    auto& slot = dynamic_[source];
    if (!slot) {
      slot = std::make_unique<Regex>(source);
    }
    return slot.get();
  }

  void handle_captures(const std::vector<std::optional<Capture>>& captures,
                       const OnigRegion& region, const Scope* base, std::size_t length,
                       bool first_line, LineTokens& out) {
    if (captures.empty()) {
      return;
    }
    // On one stack kept by the session: a nested run pushes above this call's entries and
    // takes its own off again before returning.
    std::vector<Local>& local = capture_scopes_;
    const std::size_t base_size = local.size();
    const auto limit = std::min<std::size_t>(captures.size(), static_cast<std::size_t>(region.num_regs));
    for (std::size_t i = 0; i < limit; ++i) {
      if (!captures[i]) {
        continue;
      }
      const std::int64_t start = region.beg[i];
      const std::int64_t end = region.end[i];
      // A group outside the match has -1 for its start, and an empty one covers no text; neither
      // gives a token.
      if (start < 0 || end <= start) {
        continue;
      }
      if (start > static_cast<std::int64_t>(length)) {
        break;
      }
      // Captures that end before this one starts are closed first. With group 1 over 0 to 10 and
      // group 2 over 2 to 5, the tokens are 0 to 2 in the first scope, 2 to 5 in both, and 5 to 10
      // in the first again.
      while (local.size() > base_size && local.back().end <= start) {
        out.produce(local.back().scopes, local.back().end);
        local.pop_back();
      }
      const Scope* outer = local.size() > base_size ? local.back().scopes : base;
      out.produce(outer, start);
      const Capture& capture = *captures[i];
      if (capture.rule != nullptr) {
        // The captured text is tokenized on its own with the capture's patterns.
        const Scope* name_scopes = push_scopes(outer, resolve_name(capture.name, &region));
        const Scope* content =
            push_scopes(name_scopes, resolve_name(capture.content_name, &region));
        // The nested run may search again: keep the text of this region.
        std::vector<Frame> nested(1);
        nested[0].rule = capture.rule;
        nested[0].name_scopes = name_scopes;
        nested[0].content_scopes = content;
        nested[0].enter_pos = start;
        nested[0].anchor_pos = start;
        // A capture's patterns can lead back to the same capture. Beyond the depth limit, the text
        // just gets the capture's content scope from the line after the run.
        if (++capture_depth_ < 32) {
          // The capture's end is passed as the length, so patterns cannot match past it. Positions
          // still count from the line's start, which keeps regions and tokens in the same
          // coordinates.
          tokenize_string(static_cast<std::size_t>(end), first_line && start == 0, start, nested,
                          out);
        }
        --capture_depth_;
        out.produce(content, end);
        continue;
      }
      if (!capture.name.empty()) {
        local.push_back({scopes_for(outer, capture.name, &region), end});
      }
    }
    while (local.size() > base_size) {
      out.produce(local.back().scopes, local.back().end);
      local.pop_back();
    }
  }

  // Copies a region: a nested search may overwrite the cached one.
  static OnigRegion* copy_region(OnigRegion* into, const OnigRegion* from) {
    onig_region_copy(into, const_cast<OnigRegion*>(from));
    return into;
  }

  void tokenize_string(std::size_t length, bool first_line, std::int64_t pos,
                       std::vector<Frame>& stack, LineTokens& out) {
    std::int64_t anchor = -1;
    // At the start of a line, the rules that depend on a while pattern are checked before anything
    // is scanned. check_while takes pos and anchor by reference and may move both past the text it
    // matched.
    if (pos == 0) {
      anchor = stack.back().begin_captured_eol ? 0 : -1;
      check_while(stack, length, first_line, pos, anchor, out);
    } else {
      anchor = stack.back().anchor_pos;
    }
    const auto line_length = static_cast<std::int64_t>(length);
    // Every step either advances or ends the line; this only bounds the guards' misses.
    std::int64_t budget = 4 * line_length + 64;
    // One region per nesting level, kept from line to line.
    if (region_depth_ == regions_.size()) {
      regions_.push_back(onig_region_new());
    }
    // Each nesting level has its own region, so a capture's nested run cannot overwrite the one
    // whose groups are still being read. Every way out of the loop leads to the decrement at the
    // end.
    OnigRegion* region = regions_[region_depth_++];
    while (budget-- > 0) {
      const auto found = scan_next(stack, length, pos, anchor, first_line);
      if (!found) {
        out.produce(stack.back().content_scopes, line_length);
        break;
      }
      copy_region(region, found->match.region);
      const std::int64_t start = region->beg[0];
      const std::int64_t end = region->end[0];
      const bool advanced = end > pos;
      if (found->rule == nullptr) {
        // The end pattern of the innermost rule.
        const Frame popped = stack.back();
        // The text before the end gets the content scope, and the end itself gets the rule's name
        // scope without contentName.
        out.produce(popped.content_scopes, start);
        handle_captures(popped.rule->end_captures, *region, popped.name_scopes, length,
                        first_line, out);
        out.produce(popped.name_scopes, end);
        if (stack.size() > 1) {
          stack.pop_back();
        }
        anchor = popped.anchor_pos;
        // A rule opened at this position and closed here with nothing consumed would open again on
        // the next step, without end.
        if (!advanced && popped.enter_pos == pos) {
          // Pushed and popped without moving: keep the rule and end the line.
          stack.push_back(popped);
          out.produce(stack.back().content_scopes, line_length);
          break;
        }
      } else {
        const Rule& rule = *found->rule;
        const Frame& top = stack.back();
        out.produce(top.content_scopes, start);
        const Scope* name_scopes = scopes_for(top.content_scopes, rule.name, region);
        if (rule.kind == Kind::Match) {
          handle_captures(rule.captures, *region, name_scopes, length, first_line, out);
          out.produce(name_scopes, end);
          // An empty match leaves pos where it is, and the next scan would find it again. The rest
          // of the line goes to the open rule instead.
          if (!advanced) {
            out.produce(stack.back().content_scopes, line_length);
            break;
          }
        } else {
          // These are copied because `top` refers into the stack, and the push below may move its
          // storage.
          const Rule* before_rule = top.rule;
          const std::int64_t before_enter = top.enter_pos;
          Frame frame;
          frame.rule = &rule;
          frame.name_scopes = name_scopes;
          frame.enter_pos = pos;
          frame.anchor_pos = anchor;
          frame.begin_captured_eol = end == line_length;
          handle_captures(rule.begin_captures, *region, name_scopes, length, first_line, out);
          out.produce(name_scopes, end);
          // The new rule's \G matches right where its begin ended.
          anchor = end;
          frame.content_scopes = push_scopes(name_scopes, resolve_name(rule.content_name, region));
          // This has to read the begin's region, since the back-references take their text from
          // it. The region is this level's own, so the captures handled above have not changed it.
          frame.end = end_regex(rule, region);
          stack.push_back(frame);
          if (!advanced && before_rule == &rule && before_enter == pos) {
            // The same rule again without moving would never end.
            stack.pop_back();
            out.produce(stack.back().content_scopes, line_length);
            break;
          }
          // Catches several rules that keep opening each other without moving, which the check on
          // a single rule misses. A length of 11 gives a budget of 108, and this applies once
          // fewer than 22 steps are left.
          if (!advanced && stack.size() > 2 && budget < 2 * line_length) {
            stack.pop_back();
            out.produce(stack.back().content_scopes, line_length);
            break;
          }
        }
      }
      if (end > pos) {
        pos = end;
        // Past the first consumed text, \A must not match any more.
        first_line = false;
      }
    }
    // The loop condition leaves -1 behind when the budget runs out, while a break leaves 0 or
    // more. So this runs just for a used-up budget and gives the rest of the line the open scope.
    if (budget < 0) {
      out.produce(stack.back().content_scopes, line_length);
    }
    --region_depth_;
  }

  void check_while(std::vector<Frame>& stack, std::size_t length, bool first_line,
                   std::int64_t& pos, std::int64_t& anchor, LineTokens& out) {
    // The frames are checked from the outside in, starting above the root. In nested quotes that
    // each take one ">" of ">> text", the outer one takes the first and the inner one goes on from
    // there.
    for (std::size_t i = 1; i < stack.size(); ++i) {
      Frame& frame = stack[i];
      if (frame.rule->kind != Kind::BeginWhile) {
        continue;
      }
      ScanList& list = while_list(*frame.end);
      const auto m = search(list, length, pos, first_line, pos == anchor);
      if (!m) {
        // A rule that does not continue is closed along with everything opened inside it, even if
        // an inner while pattern would have matched.
        stack.resize(i);
        break;
      }
      // The match's region is copied because the captures below may search the same pattern again.
      OnigRegion* region = onig_region_new();
      copy_region(region, m->region);
      out.produce(frame.content_scopes, region->beg[0]);
      handle_captures(frame.rule->end_captures, *region, frame.name_scopes, length, first_line,
                      out);
      out.produce(frame.name_scopes, region->end[0]);
      anchor = region->end[0];
      if (region->end[0] > pos) {
        pos = region->end[0];
        first_line = false;
      }
      onig_region_free(region, 1);
    }
  }

  void prepare(ScanEntry& entry) const {
    // Bit 1 of v allows \A and bit 0 allows \G, as in Regex::get. This is where patterns really
    // get compiled, so the first scan from a rule bears that cost.
    for (std::size_t v = 0; v < 4; ++v) {
      entry.compiled[v] = options_.spare_groups
                              ? entry.regex->get((v & 2U) != 0, (v & 1U) != 0)
                              : entry.regex->get_all_groups((v & 2U) != 0, (v & 1U) != 0);
    }
    entry.anchored = entry.regex->anchored();
    entry.required = &entry.regex->required();
    entry.line_start = entry.regex->line_start();
    entry.first_bytes = &entry.regex->first_bytes();
    entry.may_be_empty = entry.regex->may_be_empty();
    entry.need_count = 0;
    for (const auto& set : *entry.required) {
      // Just as many sets as `needs` has room for are kept for the quick test. find() checks all
      // of them before it runs a pattern.
      if (entry.need_count == entry.needs.size()) {
        break;
      }
      detail::ByteMask need = set.mask;
      for (const auto& text : set.strings) {
        if (!text.empty()) {
          // A required string cannot be in the line unless its first byte is, so that byte is
          // enough for a test that must never rule out a real match.
          need.add(static_cast<unsigned char>(text.front()));
        }
      }
      entry.needs[entry.need_count++] = need;
    }
  }

  // Shared by every list unless the options keep them apart.
  PatternResults& results_for(const Regex& regex, const ScanList* list) {
    // A null list in the key means that all lists holding the pattern share one result. With the
    // list in the key, each list has its own.
    auto& slot = results_[{options_.share_results ? nullptr : list, &regex}];
    if (!slot) {
      slot = std::make_unique<PatternResults>();
    }
    return *slot;
  }

  ScanList& while_list(const Regex& regex) {
    auto& slot = while_lists_[&regex];
    if (!slot) {
      slot = std::make_unique<ScanList>();
      // The list has a single entry, so there is nothing to arrange and the default rank of 0 is
      // right. The pattern has no rule, as it opens nothing.
      slot->entries.push_back({&regex, nullptr});
      prepare(slot->entries.back());
      slot->results.push_back(&results_for(regex, slot.get()));
    }
    return *slot;
  }

  const Grammar& base_;
  const HighlightTheme* theme_;
  Registry& registry_;
  detail::SearchOptions options_;
  detail::LineBytes line_bytes_;
  OnigMatchParam* param_ = nullptr;
  std::vector<OnigRegion*> regions_;
  std::size_t region_depth_ = 0;
  std::vector<Injection> injections_;
  std::vector<Frame> stack_;
  // A deque, so that the Scope pointers held by frames, tokens and caches stay valid while new
  // nodes are added.
  std::deque<Scope> scopes_;
  std::deque<std::string> names_;
  std::unordered_map<std::pair<const Scope*, std::string_view>, const Scope*, PairHash> children_;
  std::unordered_map<std::pair<const Scope*, const std::string*>, const Scope*, AddressPairHash>
      named_;
  std::unordered_map<ListKey, std::unique_ptr<ScanList>, ListKeyHash> lists_;
  std::unordered_map<const Rule*, std::unique_ptr<std::vector<ScanEntry>>> collected_;
  std::unordered_map<const Regex*, std::unique_ptr<ScanList>> while_lists_;
  struct ResultsKeyHash {
    std::size_t operator()(const std::pair<const ScanList*, const Regex*>& k) const {
      return std::hash<const void*>()(k.first) * 31 + std::hash<const void*>()(k.second);
    }
  };
  std::unordered_map<std::pair<const ScanList*, const Regex*>, std::unique_ptr<PatternResults>,
                     ResultsKeyHash>
      results_;
  std::map<std::string, std::unique_ptr<Regex>> dynamic_;
  std::unordered_map<const Scope*, InjectionSlot> injection_cache_;
  // A capture's scope and where it ends, while its text is tokenized.
  struct Local {
    const Scope* scopes;
    std::int64_t end;
  };
  std::vector<Local> capture_scopes_;
  LineTokens line_tokens_;
  std::string buffer_;
  std::uint64_t line_id_ = 0;
  bool first_line_ = true;
  bool warned_limit_ = false;
  int capture_depth_ = 0;
};

}  // namespace

std::vector<std::vector<Token>> tokenize(const Grammar& grammar, std::string_view text,
                                         const HighlightTheme* theme, Registry& registry) {
  return detail::tokenize_with(grammar, text, theme, registry, {});
}

namespace detail {

std::vector<std::vector<Token>> tokenize_with(const Grammar& grammar, std::string_view text,
                                              const HighlightTheme* theme, Registry& registry,
                                              SearchOptions options) {
  Session session(grammar, theme, registry, options);
  std::vector<std::vector<Token>> lines;
  std::size_t start = 0;
  // The comparison includes the end, so text that ends in a newline gets a last empty line: "a\n"
  // gives two lines and empty text gives one. The break below stops after the last line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(start, end - start);
    const LineTokens& tokens = session.tokenize_line(line);
    std::vector<Token> out;
    std::int64_t from = 0;
    for (const auto& [until, scopes] : tokens.tokens) {
      // Tokens also cover the newline that tokenize_line added. Cutting them at the line's length
      // removes it, and a token that held nothing else becomes empty and is dropped.
      const std::int64_t stop = std::min<std::int64_t>(until, static_cast<std::int64_t>(line.size()));
      if (stop > from) {
        Token token;
        token.begin = static_cast<std::size_t>(from);
        token.end = static_cast<std::size_t>(stop);
        for (const Scope* s = scopes; s != nullptr; s = s->parent) {
          token.scopes.emplace_back(s->name);
        }
        std::ranges::reverse(token.scopes);
        token.style = scopes != nullptr ? scopes->style : TokenStyle{};
        out.push_back(std::move(token));
      }
      from = std::max(from, until);
    }
    lines.push_back(std::move(out));
    if (end == text.size()) {
      break;
    }
    start = end + 1;
  }
  return lines;
}

// Styled runs of each line, for the HTML writer.
std::vector<std::vector<std::pair<std::size_t, TokenStyle>>> style_runs(
    const Grammar& grammar, std::string_view text, const HighlightTheme& theme,
    Registry& registry) {
  Session session(grammar, &theme, registry);
  std::vector<std::vector<std::pair<std::size_t, TokenStyle>>> lines;
  std::size_t start = 0;
  // Unlike in tokenize_with, the comparison leaves out the end: "a\n" gives one line, and empty
  // text gives none.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(start, end - start);
    // The reference is to the session's own buffer, which the next call to tokenize_line reuses,
    // so the runs are built before that.
    const LineTokens& tokens = session.tokenize_line(line);
    std::vector<std::pair<std::size_t, TokenStyle>> runs;
    for (const auto& [until, scopes] : tokens.tokens) {
      const auto stop = static_cast<std::size_t>(std::min<std::int64_t>(until, static_cast<std::int64_t>(line.size())));
      const TokenStyle style = scopes != nullptr ? scopes->style : TokenStyle{theme.foreground()};
      // Skips a token that held just the newline, since its cut end equals the previous one. On an
      // empty line no run comes before it, so that line gets one run ending at 0.
      if (!runs.empty() && runs.back().first >= stop) {
        continue;
      }
      runs.emplace_back(stop, style);
    }
    lines.push_back(std::move(runs));
    start = end + 1;
  }
  return lines;
}

}  // namespace detail

}  // namespace folioview::quillet::highlight
