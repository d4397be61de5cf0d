// A membw-report document as another run wrote it, read through one
// checked layer: bounded in size and depth, then held to the report's JSON
// Schema (built in from membw-report.schema.json), so that what reads it
// after finds every member it needs with its type. And a document's text
// made safe for a terminal.
#ifndef MEMBW_REPORT_DOCUMENT_H
#define MEMBW_REPORT_DOCUMENT_H

#include <nlohmann/json.hpp>

#include <string>

// The document at path, or false with a one-line failure that names path
// and, for a document of the wrong layout, the member at fault
// ("levels[0].name is missing").
bool read_document(const std::string& path, nlohmann::ordered_json* document, std::string* failure);

// text for a terminal: control characters (C0, DEL, C1, the bidirectional
// and line-separating ones) and bytes that are no UTF-8 as \xNN or \uNNNN
// escapes, a backslash as two, so that nothing a document holds moves the
// cursor, retitles a window or forges a line.
std::string terminal_text(const std::string& text);

// text cut to at most width (4 or more) characters, code points, its end
// marked by "..." when cut.
std::string cut_text(const std::string& text, size_t width);

#endif
