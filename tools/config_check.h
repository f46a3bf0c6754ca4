// Strict check of a configuration file: reads it with the parser's own line
// reader and value forms, then reports what the parser accepts leniently or
// ignores without a word. Never writes the file; prints nothing of the
// library's own on standard output.
#pragma once

#include <cstdio>

// Most problems reported for one file; the check of that file stops there.
inline constexpr int CHECK_PROBLEM_LIMIT = 20;

// What one check found.
struct check_result_t {
    int problems;        // lines written, the stop line not counted
    int unprovisionable; // problems that provisioning does not mend
    int unforceable;     // of those, the ones that make provisioning fail even with --force
    bool unreadable;     // the file could not be opened or read at all
};

// Checks `filename` and writes one line per problem to `out`:
// "FILE:LINE: [section] key=value: reason" (a private key's value is never
// written), or "FILE: reason" for the file as a whole; control bytes of the
// file are shown as \xNN. Missing or empty keys and node identifier are
// problems that provisioning mends; every other problem counts in
// unprovisionable, and those that --force does not get past either (no
// global section, a bad private key, a public key of another private key, a
// file that is not a regular file of at most 1 MiB) also in unforceable. After CHECK_PROBLEM_LIMIT problems a
// line "FILE: stopped after 20 problems" ends the file's check.
check_result_t check_config_file(const char *filename, FILE *out);
