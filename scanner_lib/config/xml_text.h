// Text at the XML wrapper's boundary: callers hand over and receive narrow
// Windows-1252 text, libxml2 holds UTF-8.
#pragma once

#include <string>
#include <string_view>

// Every byte maps to one character (the five bytes that Windows-1252 leaves
// undefined map to the control characters of the same value, as Windows
// converts them).
std::string xmltext_Utf8FromNarrow(std::string_view narrow);

// A character Windows-1252 cannot show becomes '?'; so does a broken UTF-8
// sequence.
std::string xmltext_NarrowFromUtf8(std::string_view utf8);

// Whether every character may stand in an XML 1.0 document (no control
// characters other than tab, line feed and carriage return).
bool xmltext_IsXmlText(std::string_view narrow);
