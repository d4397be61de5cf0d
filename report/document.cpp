/*
 * Loads a JSON document from a path and accepts it only if it follows the schema built into the
 * program. read_document goes from cheap tests to costly ones: size, nesting depth, JSON syntax,
 * program name and schema version, then the full schema. That last step is check, which walks the
 * value and the schema node side by side, calling itself for members, items and alternatives, and
 * stops at the first fault. The fault travels up as one sentence in a failure string, which means
 * something only when the function returned false.
 */
#include "report/document.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <vector>

#include "config.h"
#include "core/engine.h"
#include "core/results.h"
#include "core/texts.h"
#include "platform/sweep_services.h"
#include "report/options.h"
#include "report/schema_text.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t SHOWN_VALUE = 40;   // characters of a value a complaint quotes
constexpr size_t SHOWN_MEMBER = 40;  // characters of a member's name a complaint quotes

// Parsed on the first call and kept until the program ends, so the references that resolved and
// check hold into it stay valid.
const Json& schema() {
    static const Json parsed = Json::parse(REPORT_SCHEMA_TEXT);
    return parsed;
}

// A schema, its "$ref" (the only form the report's uses: "#/definitions/x")
// followed.
const Json& resolved(const Json& node) {
    // Calls itself, so a reference to a reference is followed to its end; a circle of references
    // would never return. The name is what follows the last slash, and it must exist under
    // "definitions", as operator[] on a const object does not add a missing key.
    if (!node.is_object() || !node.contains("$ref")) return node;
    const std::string reference = node["$ref"].get<std::string>();
    return resolved(schema()["definitions"][reference.substr(reference.rfind('/') + 1)]);
}

std::string shown(const Json& value) { return terminal_text(cut_text(value.dump(), SHOWN_VALUE)); }

// Only the key is cut and cleaned here, as where was built by earlier calls. With where "a" and
// key "b" the result is "a.b"; at the top level, where where is empty, it is "b" alone.
std::string member(const std::string& where, const std::string& key) {
    const std::string name = terminal_text(cut_text(key, SHOWN_MEMBER));
    return where.empty() ? name : where + "." + name;
}

// A float with no fraction counts too, so 3.0 passes and 3.5 does not. The bound lies just under
// 2^63, about 9.223e18, which keeps such a float within a signed 64-bit integer.
bool is_integer(const Json& value) {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    const double number = value.get<double>();
    return std::floor(number) == number && std::fabs(number) < 9.2e18;
}

// Whether value is of the schema's type name.
bool of_type(const Json& value, const std::string& type) {
    // "number" takes integers as well. A name not listed here falls through to the test for null.
    if (type == "string") return value.is_string();
    if (type == "integer") return is_integer(value);
    if (type == "number") return value.is_number();
    if (type == "boolean") return value.is_boolean();
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    return value.is_null();
}

std::string type_words(const std::string& type) {
    if (type == "integer") return "an integer";
    if (type == "object") return "an object";
    if (type == "array") return "an array";
    if (type == "boolean") return "true or false";
    if (type == "null") return "null";
    return "a " + type;
}

// Returns false so that a caller can set the message and give up in one return statement.
bool fail(std::string* failure, const std::string& text) {
    *failure = text;
    return false;
}

// Whether value follows the schema node; else false with the member at
// fault, where, and what is wrong with it.
bool check(const Json& value, const Json& node, const std::string& where, std::string* failure) {
    const Json& rule = resolved(node);
    const std::string at = where.empty() ? "the document" : where;
    // The first alternative that fits wins; whether a later one fits too is not looked at. Rules
    // beside "oneOf" in the same node are not applied, since each path through this block returns.
    // A failed alternative may leave its text in failure even when a later one succeeds.
    if (rule.contains("oneOf")) {
        std::vector<std::string> kinds;
        for (const Json& choice : rule["oneOf"]) {
            const Json& alternative = resolved(choice);
            if (check(value, alternative, where, failure)) return true;
            // Read as a string, so an alternative must name a single type, not a list. For a
            // number or null with minimum 0, the value -1 reports the broken minimum, while "x"
            // matches neither type and gets "must be a number or null".
            const std::string type = alternative.value("type", "");
            // The alternative of the value's own type says best what is wrong.
            if (of_type(value, type)) return false;
            kinds.push_back(type_words(type));
        }
        std::string words;
        for (size_t k = 0; k < kinds.size(); ++k) words += (k == 0 ? "" : " or ") + kinds[k];
        return fail(failure, at + " must be " + words + ", not " + shown(value));
    }
    if (rule.contains("const") && value != rule["const"])
        return fail(failure, at + " must be " + rule["const"].dump() + ", not " + shown(value));
    if (rule.contains("enum")) {
        bool known = false;
        std::string choices;
        for (const Json& choice : rule["enum"]) {
            known = known || value == choice;
            choices += (choices.empty() ? "" : ", ") + choice.dump();
        }
        if (!known) return fail(failure, at + " must be one of " + choices + ", not " + shown(value));
    }
    if (rule.contains("type")) {
        // One type, or a list of them any of which will do.
        const Json types = rule["type"].is_array() ? rule["type"] : Json::array({rule["type"]});
        bool typed = false;
        std::string words;
        for (const Json& type : types) {
            typed = typed || of_type(value, type.get<std::string>());
            words += (words.empty() ? "" : " or ") + type_words(type.get<std::string>());
        }
        if (!typed) return fail(failure, at + " must be " + words + ", not " + shown(value));
    }
    if (value.is_number()) {
        if (!std::isfinite(value.get<double>())) return fail(failure, at + " must be a finite number");
        if (rule.contains("minimum") && value.get<double>() < rule["minimum"].get<double>())
            return fail(failure, at + " must be at least " + rule["minimum"].dump() + ", not " + shown(value));
    }
    // regex_search is content with a match anywhere in the string, so a pattern must carry its own
    // ^ and $ to bind the whole of it.
    if (value.is_string() && rule.contains("pattern") &&
        !std::regex_search(value.get<std::string>(), std::regex(rule["pattern"].get<std::string>())))
        return fail(failure, at + " is not of the form " + rule["pattern"].get<std::string>() + ": " + shown(value));
    if (value.is_object()) {
        if (rule.contains("required"))
            for (const Json& key : rule["required"])
                if (!value.contains(key.get<std::string>()))
                    return fail(failure, member(where, key.get<std::string>()) + " is missing");
        // A named object rather than a temporary, because properties below is a reference that may
        // point to it throughout the loop.
        const Json none = Json::object();
        const Json& properties = rule.contains("properties") ? rule["properties"] : none;
        for (auto item = value.begin(); item != value.end(); ++item) {
            const std::string name = member(where, item.key());
            // The key is checked as a JSON string value against its own schema. The message from
            // that check would describe the key as if it were the member's value, so it is
            // replaced.
            if (rule.contains("propertyNames") && !check(Json(item.key()), rule["propertyNames"], name, failure)) {
                *failure = name + " is no member a membw-report document has here";
                return false;
            }
            if (properties.contains(item.key())) {
                if (!check(item.value(), properties[item.key()], name, failure)) return false;
            } else if (rule.contains("additionalProperties")) {
                // Reached only for members not listed in "properties". False refuses them, a
                // schema object checks their values, and true lets them pass, as does a rule
                // without this keyword.
                const Json& others = rule["additionalProperties"];
                if (others.is_boolean() && !others.get<bool>())
                    return fail(failure, name + " is not a member of a membw-report document");
                if (others.is_object() && !check(item.value(), others, name, failure)) return false;
            }
        }
    }
    if (value.is_array()) {
        if (rule.contains("minItems") && value.size() < rule["minItems"].get<size_t>())
            return fail(failure, at + " must hold at least " + rule["minItems"].dump() + " item" +
                                     (rule["minItems"] == 1 ? "" : "s") + ", not none");
        if (rule.contains("items"))
            for (size_t i = 0; i < value.size(); ++i)
                if (!check(value[i], rule["items"], at + "[" + std::to_string(i) + "]", failure)) return false;
    }
    return true;
}

// How deeply the JSON text nests its arrays and objects, counted up to
// most + 1 (brackets inside strings do not count).
int nesting(const std::string& text, int most) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that the quote in \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Stops at the first bracket too deep: with most 2, "[[[" gives 3 however much text
            // follows.
            if (++depth > most) return depth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return depth;
}

}  // namespace

bool read_document(const std::string& path, Json* document, std::string* failure) {
    // One byte more than the limit, so that a document of exactly the largest size can be told
    // from a longer one: only the latter can yield a length above the limit.
    std::string text(MEMBW_REPORT_LARGEST_DOCUMENT + 1, '\0');
    int error = 0;
    const long length = platform_read_file(path.c_str(), &text[0], text.size(), &error);
    if (length < 0) return fail(failure, "cannot read " + path + ": " + error_text(error));
    if (static_cast<size_t>(length) > MEMBW_REPORT_LARGEST_DOCUMENT)
        return fail(failure, path + ": more than " + std::to_string(MEMBW_REPORT_LARGEST_DOCUMENT >> 20) +
                                 " MiB, which no membw-report document is; not read further");
    text.resize(static_cast<size_t>(length));
    text.shrink_to_fit();
    // Has to come before the parsed value is walked, since check and dump() go one call deeper for
    // each level and a very deep document could exhaust the stack.
    if (nesting(text, MEMBW_REPORT_DEEPEST_DOCUMENT) > MEMBW_REPORT_DEEPEST_DOCUMENT)
        return fail(failure, path + " is not a membw-report document: nested more than " +
                                 std::to_string(MEMBW_REPORT_DEEPEST_DOCUMENT) + " deep");
    // If parsing throws, *document keeps its former value; after a later failure it holds the
    // refused document, so a caller must go by the return value.
    try {
        *document = Json::parse(text);
    } catch (const nlohmann::json::parse_error& wrong) {
        return fail(failure, path + " is not a JSON document (not JSON at byte " + std::to_string(wrong.byte) + ")");
    } catch (const nlohmann::json::out_of_range&) {
        // The parser throws this for a number such as 1e999, which is valid JSON syntax but
        // overflows a double.
        return fail(failure, path + " is not a membw-report document: it holds a number beyond any a double holds");
    }
    if (!document->is_object()) return fail(failure, path + " is not a membw-report document: not a JSON object");
    const Json& doc = *document;
    // Program and version are tested ahead of the schema, so that a document of another version is
    // told so instead of being faulted for some member that differs. The version must be written
    // as an integer: a float such as 1.0 is refused here, though is_integer would take it.
    if (!doc.contains("program") || doc["program"] != REPORT_PROGRAM || !doc.contains("schema_version") ||
        !doc["schema_version"].is_number_integer())
        return fail(failure, path + " is not a membw-report document");
    if (doc["schema_version"] != RESULTS_SCHEMA_VERSION)
        return fail(failure, path + " has schema version " + shown(doc["schema_version"]) +
                                 "; this membw-report reads " + std::to_string(RESULTS_SCHEMA_VERSION));
    // The empty path makes check speak of "the document" at the top level and name its members
    // without a leading dot.
    std::string wrong;
    if (!check(doc, schema(), "", &wrong)) return fail(failure, path + ": " + wrong);
    return true;
}
