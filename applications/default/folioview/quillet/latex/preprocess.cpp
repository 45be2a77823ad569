/*
 * Replaces math in markdown text by markdown images, in two passes. Scanner walks the text once,
 * keeping track of backtick code, and cuts it into pieces that are either plain text or an index
 * into its list of expressions. preprocess_latex then hands the expressions to the renderer in one
 * call and joins the pieces in order, putting an image where a result is usable and the delimited
 * LaTeX where it isn't. Results are matched to expressions by position, so the renderer has to
 * keep their order.
 */
#include "quillet/latex/preprocess.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "zorvan/common/logging.hpp"

namespace folioview::quillet::latex {
namespace {

const auto& logger() {
  static const auto log = zorvan::log::get("folioview::markdown_parser");
  return log;
}

// A step is one character or one escaped bracket pair. The 2000th step gives up, so an opener
// without a closer can't drag the scan through a whole document.
constexpr std::size_t kBracketMaxSteps = 2000;
// In bytes, measured before the white space at both ends is cut off.
constexpr std::size_t kBracketMaxContent = 1499;
constexpr std::size_t kBracketMaxUri = 100000;
constexpr std::size_t kPreviewBytes = 50;

// The scan only finds the expressions; rendering happens afterwards for all of them at
// once, which is possible because what follows an expression never depends on whether
// it rendered.
struct Found {
  MathExpression expression;
  bool dollar = false;
  std::string opener;
  std::string closer;
};

struct Piece {
  std::string text;
  std::optional<std::size_t> found;  // index into the expressions
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void run() {
    std::size_t i = 0;
    const std::size_t n = text_.size();
    while (i < n) {
      char c = text_[i];
      // Backtick runs come before the code check: the run that ends a code span has to be seen
      // while the scanner is still inside it.
      if (c == '`') {
        std::size_t run = 1;
        while (i + run < n && text_[i + run] == '`') ++run;
        out().append(text_.substr(i, run));
        i += run;
        update_code_state(run);
        continue;
      }
      if (in_inline_code_ || in_fenced_code_) {
        out() += c;
        ++i;
        continue;
      }
      if (c == '$') {
        if (!dollar_math(i)) return;  // an unmatched "$" handed the rest through
        continue;
      }
      if (c == '\\' && i + 1 < n && (text_[i + 1] == '(' || text_[i + 1] == '[')) {
        i = bracket_math(i);
        continue;
      }
      out() += c;
      ++i;
    }
  }

  std::vector<Piece> pieces;
  std::vector<Found> found;

 private:
  // Starts a new text piece after an expression, so text never lands in an expression's piece. The
  // reference holds only until the next piece is added.
  std::string& out() {
    if (pieces.empty() || pieces.back().found) pieces.emplace_back();
    return pieces.back().text;
  }

  void add_expression(Found expression) {
    found.push_back(std::move(expression));
    pieces.push_back(Piece{{}, found.size() - 1});
  }

  // A run of three or more toggles the fence, whatever its length, and drops an open inline span;
  // shorter runs mean nothing inside a fence. Inline code ends only at a run as long as its
  // opener: after an opening run of two, a single backtick is content and the next run of two
  // closes.
  void update_code_state(std::size_t run) {
    if (run >= 3) {
      in_fenced_code_ = !in_fenced_code_;
      in_inline_code_ = false;
      inline_run_ = 0;
    } else if (in_fenced_code_) {
    } else if (in_inline_code_) {
      if (run == inline_run_) {
        in_inline_code_ = false;
        inline_run_ = 0;
      }
    } else {
      in_inline_code_ = true;
      inline_run_ = run;
    }
  }

  // Handles the "$" at `i` and moves `i` past what it consumed; false when the text
  // ended before the closing delimiter (everything from `i` on was copied).
  bool dollar_math(std::size_t& i) {
    const bool display = i + 1 < text_.size() && text_[i + 1] == '$';
    const std::string_view delimiter = display ? "$$" : "$";
    const std::size_t start = i + delimiter.size();
    // The first matching delimiter closes the expression, even if backticks or line breaks lie in
    // between.
    const std::size_t end = text_.find(delimiter, start);
    if (end == std::string_view::npos) {
      out().append(text_.substr(i));
      i = text_.size();
      return false;
    }
    const auto content = text_.substr(start, end - start);
    if (content.empty()) {
      out() += "$$";
      i = end + 2;
      return true;
    }
    ++count_;
    logger()->info("Found LaTeX #{}: '{}' (display={}, style=$)", count_, content, display);
    add_expression(Found{{std::string(content), !display},
                         true,
                         std::string(delimiter),
                         std::string(delimiter)});
    i = end + delimiter.size();
    return true;
  }

  // Handles the "\(" or "\[" at `i`; returns where scanning goes on.
  std::size_t bracket_math(std::size_t i) {
    const char open = text_[i + 1];
    const char close = open == '(' ? ')' : ']';
    const std::size_t n = text_.size();
    // Giving up copies just the two opener bytes and resumes behind them, so backticks, dollars
    // and further openers in the text already looked at are still handled by run().
    const auto abandon = [&] {
      out().append(text_.substr(i, 2));
      return i + 2;
    };
    std::string content;
    std::size_t depth = 0;
    std::size_t steps = 0;
    std::size_t j = i + 2;
    const auto step = [&] { return ++steps >= kBracketMaxSteps; };
    for (;;) {
      if (j >= n) return abandon();
      const char c = text_[j];
      // Only a closer at depth 0 ends the expression, so depth is at least 1 whenever a closer
      // reaches the subtraction below. In \(a\(b\)c\) the depth goes 0, 1, 0 and the content is
      // a\(b\)c.
      if (c == '\\' && j + 1 < n && text_[j + 1] == close && depth == 0) break;
      if (c == '\\' && j + 1 < n && (text_[j + 1] == open || text_[j + 1] == close)) {
        depth = text_[j + 1] == open ? depth + 1 : depth - 1;
        content.append(text_.substr(j, 2));
        j += 2;
        if (step()) return abandon();
        continue;
      }
      if (c == '\n') {
        // A next line that opens a fence, a heading of level one or two, or a quote is a new
        // markdown block, which an expression may not run into.
        const auto next = text_.substr(j + 1, 5);
        if (next.starts_with("```") || next.starts_with("# ") || next.starts_with("## ") ||
            next.starts_with("> ")) {
          return abandon();
        }
      }
      content += c;
      ++j;
      // A step is one character: continuation bytes belong to the step of their lead.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && step()) return abandon();
    }
    const std::size_t after = j + 2;
    if (content.empty() || content.size() > kBracketMaxContent) return abandon();

    const auto is_space = [](char ch) {
      return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
    };
    std::size_t first = 0;
    std::size_t last = content.size();
    while (first < last && is_space(content[first])) ++first;
    while (last > first && is_space(content[last - 1])) --last;
    if (first == last) {
      out().append(text_.substr(i, after - i));
      return after;
    }
    // The trimmed text is rendered and is also what gets written back on failure, so "\( x \)"
    // then comes out as "\(x\)".
    std::string trimmed = content.substr(first, last - first);
    ++count_;
    logger()->info("Found LaTeX #{}: '{}' (display={}, length={})", count_, preview(trimmed),
                   open == '[', trimmed.size());
    add_expression(Found{{trimmed, open == '('},
                         false,
                         std::string{'\\', open},
                         std::string{'\\', close}});
    return after;
  }

  static std::string preview(const std::string& text) {
    if (text.size() <= kPreviewBytes) return text;
    // text[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut moves
    // back, so no character is split.
    std::size_t cut = kPreviewBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...";
  }

  std::string_view text_;
  bool in_inline_code_ = false;
  std::size_t inline_run_ = 0;
  bool in_fenced_code_ = false;
  std::uint32_t count_ = 0;
};

}  // namespace

std::string preprocess_latex(std::string_view text, const MathSettings& settings) {
  return preprocess_latex(text, [&settings](const std::vector<MathExpression>& expressions) {
    return render_latex_all(expressions, settings);
  });
}

std::string preprocess_latex(std::string_view text, const MathRenderer& render) {
  logger()->debug("Starting LaTeX preprocessing on {} bytes", text.size());
  Scanner scanner(text);
  scanner.run();

  std::vector<MathResult> results;
  if (!scanner.found.empty()) {
    std::vector<MathExpression> expressions;
    expressions.reserve(scanner.found.size());
    for (const auto& f : scanner.found) expressions.push_back(f.expression);
    results = render(expressions);
  }

  std::string output;
  output.reserve(text.size());
  for (const auto& piece : scanner.pieces) {
    if (!piece.found) {
      output += piece.text;
      continue;
    }
    const auto& f = scanner.found[*piece.found];
    const auto as_text = [&] { return f.opener + f.expression.latex + f.closer; };
    // A renderer that returns too few results costs only the last expressions, which stay as text.
    if (*piece.found >= results.size()) {
      logger()->warn("Failed to render LaTeX '{}': {}", f.expression.latex, "no result");
      output += as_text();
      continue;
    }
    const auto& result = results[*piece.found];
    if (f.dollar) {
      if (result) {
        logger()->info("Successfully converted LaTeX to data URI (length={})", result->size());
        output += "![math](" + *result + ")";
      } else {
        logger()->warn("Failed to render LaTeX '{}': {}", f.expression.latex, result.error());
        output += as_text();
      }
    } else if (!result) {
      logger()->warn("Failed to render LaTeX: {}", result.error());
      output += as_text();
    } else if (result->size() > kBracketMaxUri) {
      logger()->warn("LaTeX produced very large data URI ({} bytes), keeping as text",
                     result->size());
      output += as_text();
    } else {
      logger()->info("Successfully converted LaTeX to data URI ({} bytes)", result->size());
      output += "![math](" + *result + ")";
    }
  }
  logger()->debug("LaTeX preprocessing complete: found {} expressions", scanner.found.size());
  return output;
}

}  // namespace folioview::quillet::latex
