#include "update/canonical_json.h"

#include "update/update_errors.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace fotaro::update {
namespace {

[[noreturn]] void cannot_encode(const std::string& detail) {
    throw ManifestValidationError("manifest cannot be encoded as canonical JSON: " + detail);
}

// Accepts "0", "-0" and "-12"; refuses "", "-", "007" and "+5".
bool is_integer_text(std::string_view digits) {
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || (digits.front() == '0' && digits.size() > 1)) return false;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void write_string(std::string& out, std::string_view text) {
    if (!detail::is_valid_utf8(text)) cannot_encode("text is not valid UTF-8");
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Canonical form: members sorted, compact. Stored form: document order, each
// member and element on a line of its own, indented by `indent` spaces.
struct Layout {
    // The defaults are the canonical form. An indent of 0 also drops line breaks and the space
    // after the colon.
    bool sorted = true;
    int indent = 0;
};

void write_value(std::string& out, const ManifestJson& value, const Layout& layout, int depth);

void new_line(std::string& out, const Layout& layout, int depth) {
    if (layout.indent == 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(layout.indent * depth), ' ');
}

void write_object(std::string& out, const ManifestJson::Object& members, const Layout& layout, int depth) {
    std::vector<const JsonMember*> order;
    order.reserve(members.size());
    for (const auto& member : members) order.push_back(&member);
    // Byte order of UTF-8 is code-point order; a stable sort keeps repeated
    // keys in their order, so the last of each run is the one that counts.
    if (layout.sorted) std::stable_sort(order.begin(), order.end(), [](auto a, auto b) { return a->key < b->key; });
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (layout.sorted && i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
        if (!first) out += ',';
        first = false;
        new_line(out, layout, depth + 1);
        write_string(out, order[i]->key);
        out += layout.indent == 0 ? ":" : ": ";
        write_value(out, order[i]->value, layout, depth + 1);
    }
    if (!first) new_line(out, layout, depth);
    out += '}';
}

void write_value(std::string& out, const ManifestJson& value, const Layout& layout, int depth) {
    if (value.get_if<std::nullptr_t>()) {
        out += "null";
    } else if (const bool* flag = value.get_if<bool>()) {
        out += *flag ? "true" : "false";
    } else if (const JsonInteger* integer = value.get_if<JsonInteger>()) {
        if (!is_integer_text(integer->digits)) cannot_encode("malformed integer " + integer->digits);
        out += integer->digits == "-0" ? "0" : integer->digits;
    } else if (const double* number = value.get_if<double>()) {
        if (!std::isfinite(*number)) cannot_encode("Out of range float values are not JSON compliant");
        out += canonical_double_text(*number);
    } else if (const std::string* text = value.get_if<std::string>()) {
        write_string(out, *text);
    } else if (const ManifestJson::Array* elements = value.get_if<ManifestJson::Array>()) {
        out += '[';
        for (std::size_t i = 0; i < elements->size(); ++i) {
            if (i > 0) out += ',';
            new_line(out, layout, depth + 1);
            write_value(out, (*elements)[i], layout, depth + 1);
        }
        if (!elements->empty()) new_line(out, layout, depth);
        out += ']';
    } else {
        write_object(out, *value.get_if<ManifestJson::Object>(), layout, depth);
    }
}

}  // namespace

std::string canonical_double_text(double value) {
    // The shortest round-trip digits in scientific form, e.g. "-1.5e+20".
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::size_t e_at = scientific.find('e');
    int exponent = 0;
    std::from_chars(scientific.data() + e_at + (scientific[e_at + 1] == '+' ? 2 : 1),
                    scientific.data() + scientific.size(), exponent);
    if (exponent < -4 || exponent >= 16) return std::string(scientific);

    std::string_view mantissa = scientific.substr(0, e_at);
    std::string sign(mantissa.front() == '-' ? "-" : "");
    if (!sign.empty()) mantissa.remove_prefix(1);
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    std::size_t integer_length = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_length) return sign + digits + std::string(integer_length - digits.size(), '0') + ".0";
    return sign + digits.substr(0, integer_length) + "." + digits.substr(integer_length);
}

std::string canonical_manifest_bytes(const ManifestJson& document) {
    std::string out;
    write_value(out, document, Layout{}, 0);
    return out;
}

std::string stored_manifest_text(const ManifestJson& document) {
    std::string out;
    write_value(out, document, Layout{.sorted = false, .indent = 2}, 0);
    return out;
}

}  // namespace fotaro::update
