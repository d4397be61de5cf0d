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

#endif
