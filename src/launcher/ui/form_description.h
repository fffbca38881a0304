#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// A window description in the class library's text form:
//
//   object frmMain: TfrmMain
//     ClientWidth = 703
//     Caption = 'frmMain'
//     Font.Name = #23435#20307        (UTF-16 code units, as the designer writes them)
//     Font.Style = []
//     object imgTavi: TImage
//       Picture.Resource = 'background.jpg'
//       OnMouseDown = imgTaviMouseDown
//     end
//   end
//
// Pictures are not stored inline: a `.Resource` property names a picture
// embedded in the program.
struct PropertyValue {
  enum class Kind { Integer, Identifier, String, Set };
  Kind kind = Kind::Integer;
  long long integer = 0;
  std::string text;               // identifier, or the string in UTF-8
  std::vector<std::string> set;   // the identifiers of a set
};

struct Property {
  std::string name;  // may be dotted: "Font.Name"
  PropertyValue value;
  int line = 0;
};

struct ObjectDescription {
  std::string name;
  std::string class_name;
  std::vector<Property> properties;
  std::vector<std::unique_ptr<ObjectDescription>> children;
  int line = 0;
};

// Throws std::runtime_error with the line number on malformed text.
std::unique_ptr<ObjectDescription> parse_form_description(std::string_view text);

}  // namespace ui
