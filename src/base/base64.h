#pragma once
// Base64 in the two alphabets the central service expects.

#include <optional>
#include <string>
#include <string_view>

// Standard alphabet with "=" padding, on one line.
std::string base64Encode(std::string_view data);

// URL-safe alphabet ("-" and "_"), no padding.
std::string base64UrlEncodeNoPad(std::string_view data);

// Decodes standard Base64 with "=" padding, strictly: a length that is a
// multiple of four, no blanks or line breaks, padding only at the end and
// unused bits zero. nullopt for anything else.
std::optional<std::string> base64Decode(std::string_view text);
