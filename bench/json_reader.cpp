/*
 * Parses JSON text by recursive descent into a tree of json_value nodes and looks members up in
 * it. json_parse starts one parser at offset 0; value picks a routine from the first character,
 * and array and object call back into value for their contents. The routines share the offset pos,
 * which moves forward as input is consumed, and report failure by returning false, which ends the
 * whole parse.
 */
#include "json_reader.h"

#include <cstdlib>
#include <cstring>

const json_value *json_value::get(const std::string &key) const {
    if (kind != OBJECT) return nullptr;
    // A linear search in file order, so with duplicate names the first one wins: {"a":1,"a":2}
    // gives 1.
    for (size_t i = 0; i < keys.size(); i++)
        if (keys[i] == key) return &items[i];
    return nullptr;
}

double json_value::num(const std::string &key, double fallback) const {
    const json_value *v = get(key);
    // A member of another kind counts as missing: the string "5" yields the fallback, not 5.
    return v != nullptr && v->kind == NUMBER ? v->number : fallback;
}

std::string json_value::str(const std::string &key, const std::string &fallback) const {
    const json_value *v = get(key);
    return v != nullptr && v->kind == STRING ? v->text : fallback;
}

namespace {

struct parser {
    const std::string &s;
    size_t pos = 0;
    std::string error;

    void skip_ws() {
        while (pos < s.size() && std::strchr(" \t\r\n", s[pos]) != nullptr)
            pos++;
    }
    bool fail(const char *what) {
        // The first message is kept because it is the most precise: when a member name is
        // unterminated, string reports that, and the later "expected a member name" from object is
        // dropped. Returning false lets callers write return fail(...).
        if (error.empty()) error = std::string(what) + " at offset " + std::to_string(pos);
        return false;
    }
    bool literal(const char *word) {
        size_t n = std::strlen(word);
        // compare stops at the end of the text, so a cut-off "tru" is a mismatch and not a read
        // past the end.
        if (s.compare(pos, n, word) != 0) return fail("unknown literal");
        pos += n;
        return true;
    }
    // Appends cp as one, two or three UTF-8 bytes. Three are enough because four hex digits reach
    // 0xFFFF at most. For 0xE9, cp >> 6 is 3 and the low six bits are 0x29, giving the bytes C3
    // A9.
    static void put_utf8(std::string *out, unsigned cp) {
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    // Expects pos on the opening quote and leaves it just after the closing one. Text is appended
    // to *out, so callers pass an empty string.
    bool string(std::string *out) {
        if (s[pos] != '"') return fail("expected a string");
        pos++;
        while (pos < s.size() && s[pos] != '"') {
            char c = s[pos++];
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            // A backslash as the last character leaves the loop and ends as an unterminated
            // string.
            if (pos >= s.size()) break;
            char e = s[pos++];
            // from and to are parallel: n is at index 5 of from, and index 5 of to is the newline.
            static const char from[] = "\"\\/bfnrt";
            static const char to[] = "\"\\/\b\f\n\r\t";
            // strchr also finds the terminating zero, so a zero byte after the backslash has to be
            // excluded explicitly.
            if (const char *hit = std::strchr(from, e); hit != nullptr && e != '\0') {
                out->push_back(to[hit - from]);
            } else if (e == 'u' && pos + 4 <= s.size()) {
                put_utf8(out, static_cast<unsigned>(
                                  std::strtoul(s.substr(pos, 4).c_str(), nullptr, 16)));
                pos += 4;
            } else {
                return fail("bad escape");
            }
        }
        if (pos >= s.size()) return fail("unterminated string");
        pos++;
        return true;
    }
    bool number(json_value *v) {
        // strtod needs a terminated string, which c_str provides; the distance it advanced is
        // added to pos below.
        const char *start = s.c_str() + pos;
        char *end = nullptr;
        v->number = std::strtod(start, &end);
        if (end == start) return fail("expected a value");
        v->kind = json_value::NUMBER;
        pos += static_cast<size_t>(end - start);
        return true;
    }
    // The elements after an opening bracket, each read by `element`,
    // separated by commas, up to the closing bracket `close`.
    template <typename Element>
    bool elements(char close, const char *expected, Element element) {
        // pos is on the opening bracket here. The empty list is handled before the loop, so a
        // comma must be followed by another element: [1,] fails with "expected a value".
        pos++;
        skip_ws();
        if (pos < s.size() && s[pos] == close) return ++pos, true;
        for (;;) {
            if (!element()) return false;
            skip_ws();
            if (pos < s.size() && s[pos] == ',') {
                pos++;
                continue;
            }
            if (pos < s.size() && s[pos] == close) return ++pos, true;
            return fail(expected);
        }
    }
    bool array(json_value *v) {
        v->kind = json_value::ARRAY;
        return elements(']', "expected , or ]", [&] {
            // The element is parsed in place. The pointer stays valid because nested calls append
            // only to the new element's own items, never to this vector.
            v->items.emplace_back();
            return value(&v->items.back());
        });
    }
    bool object(json_value *v) {
        v->kind = json_value::OBJECT;
        return elements('}', "expected , or }", [&] {
            skip_ws();
            std::string key;
            if (pos >= s.size() || !string(&key)) return fail("expected a member name");
            skip_ws();
            if (pos >= s.size() || s[pos] != ':') return fail("expected :");
            pos++;
            // Name and value slot are added together, before the value is parsed, to keep both
            // vectors the same length.
            v->keys.push_back(key);
            v->items.emplace_back();
            return value(&v->items.back());
        });
    }
    // Expects a freshly constructed *v: null leaves kind at its default NUL, and false leaves
    // boolean at its default.
    bool value(json_value *v) {
        skip_ws();
        if (pos >= s.size()) return fail("unexpected end");
        switch (s[pos]) {
        case '{':
            return object(v);
        case '[':
            return array(v);
        case '"':
            v->kind = json_value::STRING;
            return string(&v->text);
        case 't':
            v->kind = json_value::BOOL;
            v->boolean = true;
            return literal("true");
        case 'f':
            v->kind = json_value::BOOL;
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number(v);
        }
    }
};

} // namespace

bool json_parse(const std::string &text, json_value *out, std::string *error) {
    parser p{text};
    *out = json_value();
    bool ok = p.value(out);
    if (ok) {
        p.skip_ws();
        // One value must fill the whole text apart from white space, so "1 2" is refused at offset
        // 2.
        if (p.pos != text.size()) ok = p.fail("trailing characters");
    }
    // On failure *out keeps whatever was parsed up to the error; error may be null when no message
    // is wanted.
    if (!ok && error != nullptr) *error = p.error;
    return ok;
}
