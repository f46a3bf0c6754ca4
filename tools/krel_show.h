// The two forms of `krel show`: text that a person reads at a glance (a
// heading per instance and per peer, aligned "key: value" lines, durations
// as "12 seconds ago", sizes as "1.21 MiB") and one JSON document for
// scripts (its strings escaped, every count a number, a node id as hex
// text, what is not known yet null).
//
// Both are made from a report (src/krel_report.h) and read nothing else, so
// they are tested from reports built by hand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "krel_report.h"

// The text of one instance: its heading and lines, then a blank line and
// the block of each peer.
std::string krel_show_text(const krel_report &report);

// The JSON object of one instance, on one line without a line break. `krel
// show` puts the objects of the instances it reports into
// {"instances":[...]}.
std::string krel_show_json(const krel_report &report);

// "12 seconds", "1 minute, 5 seconds", "2 days, 3 hours, 1 second"; "0
// seconds" for 0.
std::string krel_show_duration(uint64_t seconds);

// "512 B", "1.21 MiB" (binary prefixes up to TiB, two decimals).
std::string krel_show_size(uint64_t bytes);

// A JSON string literal of text, quotes included: quote, backslash and
// control characters escaped, valid UTF-8 kept, a byte that is no part of
// valid UTF-8 written as U+FFFD.
std::string krel_show_json_string(std::string_view text);
