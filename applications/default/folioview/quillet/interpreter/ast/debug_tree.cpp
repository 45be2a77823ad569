/*
 * Renders an element list as indented text, two spaces for each level. The public overloads hand
 * top-level elements to write_element, which recurses through rows and sections and passes text
 * boxes and table cells to write_box. Most properties are printed only when set or different from
 * the value tested for, so a plain box is a bare "TextBox" line. The output is built by appending
 * to one string passed down by reference.
 */
#include <cmath>

#include <fmt/format.h>

#include "quillet/interpreter/ast/ast.hpp"

namespace folioview::quillet::interpreter {

namespace {

// Colours read back as 8-bit components; for the non-sRGB surfaces tests use.
std::string hex_colour(const Rgba& c) {
  // Components are expected in the range 0 to 1: 0.5 gives 127.5, which lround takes away from
  // zero to 128, printed as 80. Alpha is not printed.
  auto byte = [](float v) { return static_cast<unsigned>(std::lround(v * 255.0F)); };
  return fmt::format("#{:02x}{:02x}{:02x}", byte(c.r), byte(c.g), byte(c.b));
}

// Escaping keeps a run on one output line. The backslash is escaped too, so a real newline and the
// two characters \n in the text read differently.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

const char* align_name(Align align) {
  switch (align) {
    case Align::Left:
      return "left";
    case Align::Center:
      return "center";
    case Align::Right:
      return "right";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

// The g format drops trailing zeros: 14.0 prints as 14 and 0.5 stays 0.5.
std::string number(float v) { return fmt::format("{:g}", v); }

// Declared ahead because write_element, defined first, calls it.
void write_box(const TextBox& box, int depth, std::string& out);

void write_element(const Element& element, int depth, std::string& out) {
  const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
  if (const auto* box = std::get_if<TextBox>(&element)) {
    write_box(*box, depth, out);
  } else if (const auto* spacer = std::get_if<Spacer>(&element)) {
    out += pad + "Spacer " + number(spacer->space) + (spacer->visible ? " visible" : "") + "\n";
  } else if (const auto* image = std::get_if<Image>(&element)) {
    out += pad + "Image";
    if (image->align != Align::Left) {
      out += std::string(" align=") + align_name(image->align);
    }
    if (image->size) {
      out += (image->size->kind == ImageSize::Kind::PxWidth ? " width=" : " height=") +
             std::to_string(image->size->value);
    }
    if (image->link) {
      out += " link=" + quoted(*image->link);
    }
    out += "\n";
  } else if (const auto* table = std::get_if<Table>(&element)) {
    out += pad + "Table\n";
    // The "Row" label takes the level below the table, so the cells go two levels down.
    for (const auto& row : table->rows) {
      out += pad + "  Row\n";
      for (const auto& cell : row) {
        write_box(cell, depth + 2, out);
      }
    }
  } else if (const auto* row = std::get_if<Row>(&element)) {
    out += pad + "Row\n";
    for (const auto& child : row->elements) {
      write_element(child.element, depth + 1, out);
    }
  } else if (const auto* section = std::get_if<Section>(&element)) {
    // A hidden section still has its summary and children written, so the dump shows the whole
    // tree whatever is folded.
    out += pad + "Section" + (section->hidden() ? " hidden" : "") + "\n";
    if (section->summary) {
      out += pad + "  summary:\n";
      write_element(section->summary->element, depth + 2, out);
    }
    for (const auto& child : section->elements) {
      write_element(child.element, depth + 1, out);
    }
  }
}

void write_box(const TextBox& box, int depth, std::string& out) {
  const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
  out += pad + "TextBox";
  // The comparison is exact: any other size, however close to 14, is printed.
  if (box.font_size != 14.0F) {
    out += " size=" + number(box.font_size);
  }
  if (box.indent != 0.0F) {
    out += " indent=" + number(box.indent);
  }
  if (box.align != Align::Left) {
    out += std::string(" align=") + align_name(box.align);
  }
  if (box.anchor) {
    out += " anchor=" + quoted(*box.anchor);
  }
  // Presence is what counts, so a nesting of 0 that is set still prints as quote=0.
  if (box.quote_nesting) {
    out += " quote=" + std::to_string(*box.quote_nesting);
  }
  if (box.is_code_block) {
    out += " code-block";
  }
  if (box.background_color) {
    out += " background=" + hex_colour(*box.background_color);
  }
  // Three states: no checkbox prints nothing, a present one prints its value.
  if (box.checkbox) {
    out += *box.checkbox ? " checked" : " unchecked";
  }
  out += "\n";
  // Runs sit one level below their box, in text order, with flags after the quoted text.
  for (const auto& run : box.texts) {
    out += pad + "  " + quoted(run.text);
    if (run.family.kind == FontFamily::Kind::Monospace) {
      out += " mono";
    }
    if (run.bold) {
      out += " bold";
    }
    if (run.italic) {
      out += " italic";
    }
    if (run.underline) {
      out += " underline";
    }
    if (run.strikethrough) {
      out += " strike";
    }
    if (run.link) {
      out += " link=" + quoted(*run.link);
    }
    if (run.color_override) {
      out += " color=" + hex_colour(*run.color_override);
    }
    out += "\n";
  }
}

}  // namespace

std::string debug_tree(const std::vector<Element>& elements) {
  std::string out;
  for (const auto& element : elements) {
    write_element(element, 0, out);
  }
  return out;
}

// Only the element is read, so both overloads print the same text for equal elements.
std::string debug_tree(const std::vector<PositionedElement>& elements) {
  std::string out;
  for (const auto& element : elements) {
    write_element(element.element, 0, out);
  }
  return out;
}

}  // namespace folioview::quillet::interpreter
