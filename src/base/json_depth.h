#pragma once
// A guard for JSON from peers, checked before any parser sees the text.

#include <cstddef>
#include <string_view>

// True when no array or object of JSON `text` nests deeper than `limit`,
// brackets inside strings not counted. Copying or writing a parsed document
// recurses once per level, so a body nested thousands deep is refused with
// this check before it is parsed.
bool jsonNestingWithin(std::string_view text, size_t limit);
