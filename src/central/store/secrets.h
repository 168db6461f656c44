#pragma once
// The secrets the service hands out and checks: random tokens, the digests
// it keeps in their place, and a comparison that says nothing about where
// a guess went wrong. One copy of each, so every token, cookie and form
// token is made and checked alike.

#include <cstddef>
#include <string>
#include <string_view>

// What tokens, session cookies and form tokens are made of: safe in a
// header, a cookie and a URL without escaping.
inline constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Random text of `n` characters from `alphabet`, each equally likely, from
// the crypto library's generator; "" when the generator fails.
std::string randomText(size_t n, std::string_view alphabet);

// The SHA-256 of a secret as lower-case hex: all the database keeps of a
// token or a session cookie; "" when the crypto library refuses the digest.
std::string digestOf(std::string_view secret);

// Equal texts, compared in a time that does not depend on where they
// differ, so the time taken says nothing about how much of a guess was right.
bool sameSecret(std::string_view a, std::string_view b);

// HMAC-SHA256 of `text` under `key`, as lower-case hex ("" when the crypto
// library refuses it): what the database keeps to recognise a key without
// holding anything from which the key could be found.
std::string keyedDigest(std::string_view key, std::string_view text);
