// A small JSON reader for the result files Google Benchmark writes: enough
// of the grammar for objects, arrays, strings, numbers, booleans and null.
#pragma once

#include <string>
#include <vector>

struct json_value {
    enum kind_t { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<json_value> items; // ARRAY elements, or OBJECT member values in file order
    std::vector<std::string> keys; // OBJECT member names, parallel to items

    // The member named key, or null when this is not an object or has none.
    const json_value *get(const std::string &key) const;
    // The member as a number or a string, with a fallback.
    double num(const std::string &key, double fallback) const;
    std::string str(const std::string &key, const std::string &fallback) const;
};

// Parses text into *out. false (with a message in *error) on a syntax error.
bool json_parse(const std::string &text, json_value *out, std::string *error);
