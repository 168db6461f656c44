#pragma once
// Base64 in the two alphabets the central service expects.

#include <string>
#include <string_view>

// Standard alphabet with "=" padding, on one line.
std::string base64Encode(std::string_view data);

// URL-safe alphabet ("-" and "_"), no padding.
std::string base64UrlEncodeNoPad(std::string_view data);
