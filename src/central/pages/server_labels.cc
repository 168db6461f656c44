/*
 * Checks, saves and shows the alias and tags a tenant gives a server. A posted body is decoded
 * into fields and parsed as a whole before the store is touched, so a bad alias or tag leaves the
 * saved labels as they were. The same form builder serves the server page, filled from the store,
 * and the refused post, filled with the text as typed. The store gets the signed-in email with
 * each read and write.
 */
#include "central/pages/server_labels.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "central/http/http_types.h"

namespace {

// The maxlength values only guide the browser; parseServerLabels is what enforces the limits. 16
// tags of 32 characters joined by ", " take 16 * 32 + 15 * 2 = 542 characters, which fits in 600.
constexpr char kFormTemplate[] =
    "<section id=\"labels-section\"><h2>Alias and tags</h2>{{message}}"
    "<form method=\"post\" action=\"/tvx/server/{{sid}}/labels\" id=\"labels\" class=\"labels\">"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">"
    "<p><label for=\"alias\">Alias</label><input type=\"text\" id=\"alias\" name=\"alias\" value=\"{{alias}}\" "
    "maxlength=\"64\" autocomplete=\"off\"></p>"
    "<p><label for=\"tags\">Tags</label><input type=\"text\" id=\"tags\" name=\"tags\" value=\"{{tags}}\" "
    "maxlength=\"600\" autocomplete=\"off\" aria-describedby=\"tags-hint\"></p>"
    "<p id=\"tags-hint\" class=\"hint\">Apart by commas or blanks; each up to 32 of a-z, 0-9 and . _ - : = /</p>"
    "<p><button type=\"submit\" id=\"labels-button\">Save alias and tags</button></p></form></section>";

// The code point at `at` of valid UTF-8 (its length in `len`); nullopt for
// a malformed, overlong or surrogate sequence.
std::optional<char32_t> codePointAt(std::string_view s, size_t at, size_t& len) {
  // The caller must pass `at` below the size. `len` is set only on success, and is then 1 to 4, so
  // a loop that steps by it moves on.
  unsigned char b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  // 0xC0 and 0xC1 could only start overlong forms and bytes above 0xF4 lie past the last code
  // point, so they are refused along with stray continuation bytes.
  int more = b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : -1;
  if (more < 0 || at + static_cast<size_t>(more) >= s.size()) return std::nullopt;
  // The mask drops the length bits of the first byte. For C3 A9, `more` is 1 and the mask 0x1F,
  // which leaves 3; then 3 << 6 | 0x29 gives 0xE9.
  char32_t cp = b & (0x3F >> more);
  for (int i = 1; i <= more; ++i) {
    unsigned char c = static_cast<unsigned char>(s[at + i]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Least code point for each count of further bytes: E0 9F BF decodes to 0x7FF, below 0x800, and
  // is refused as overlong.
  static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  len = static_cast<size_t>(more) + 1;
  return cp;
}

// Characters an alias never holds: controls, and those that turn the
// direction of the text around it (a name that reads as another).
bool forbidden(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F || cp == 0xFEFF;
}

Html formOf(const PageSession& s, const std::string& server_id, const std::string& alias, const std::string& tags,
            const std::string& note) {
  Html msg = note.empty() ? Html()
                          : Html::fill("<p class=\"msg\" id=\"labels-message\">{{m}}</p>", {{"m", Html::text(note)}});
  return Html::fill(kFormTemplate, {{"message", msg},
                                    {"sid", Html::text(server_id)},
                                    {"csrf", Html::text(s.csrf)},
                                    {"alias", Html::text(alias)},
                                    {"tags", Html::text(tags)}});
}

std::string joinTags(const std::vector<std::string>& tags) {
  std::string out;
  // parseServerLabels reads this text back to the same words, since it skips the empty word
  // between the comma and the blank.
  for (const std::string& t : tags) out += (out.empty() ? "" : ", ") + t;
  return out;
}

}  // namespace

Result<ServerLabels> parseServerLabels(std::string_view alias, std::string_view tags) {
  ServerLabels out;
  out.alias = trimSpace(alias);
  size_t chars = 0;
  // Code points are counted, not bytes: 64 times "é" is 128 bytes and still passes. An empty alias
  // passes too.
  for (size_t at = 0, len = 0; at < out.alias.size(); at += len) {
    auto cp = codePointAt(out.alias, at, len);
    if (!cp) return fail("The alias is not valid UTF-8.");
    if (forbidden(*cp)) return fail("The alias holds a control character.");
    ++chars;
  }
  if (chars > kMaxAliasChars) return fail(fmt::format("The alias is longer than {} characters.", kMaxAliasChars));
  std::string words(tags);
  std::replace_if(words.begin(), words.end(), [](char c) { return c == ',' || c == '\t' || c == '\r' || c == '\n'; }, ' ');
  for (const std::string& word : splitString(words, " ")) {
    if (word.empty()) continue;
    auto tag = parseTag(word);
    if (!tag) return std::unexpected(tag.error());
    // Duplicates are dropped before the limit is checked, so 20 words naming 10 different tags are
    // accepted.
    if (std::find(out.tags.begin(), out.tags.end(), *tag) == out.tags.end()) out.tags.push_back(*tag);
  }
  if (out.tags.size() > kMaxTags) return fail(fmt::format("A server has at most {} tags.", kMaxTags));
  return out;
}

Step<Html> serverLabelsForm(TenantStore& store, const PageSession& s, const std::string& server_id) {
  auto labels = store.serverLabels(server_id, s.email);
  if (!labels) return std::unexpected(labels.error());
  // A store answer without labels is no failure: the page simply gets no form.
  if (!*labels) return Html();
  return formOf(s, server_id, (*labels)->alias, joinTags((*labels)->tags), "");
}

Step<PageBody> saveServerLabels(TenantStore& store, const PageSession& s, const std::string& server_id,
                                const std::string& form_body) {
  std::map<std::string, std::string> form;
  // Of a field sent twice the last value wins, and a missing field reads as empty below.
  for (auto& [name, value] : decodeForm(form_body)) form[name] = std::move(value);
  auto labels = parseServerLabels(form["alias"], form["tags"]);
  if (!labels) {
    // Shown as typed (escaped), so it can be put right.
    return PageBody{400, "Alias and tags",
                    Html::fill("<h1>Alias and tags</h1>{{f}}<p><a href=\"/tvx/server/{{sid}}\">Back to the server</a></p>",
                               {{"f", formOf(s, server_id, form["alias"], form["tags"], labels.error().message)},
                                {"sid", Html::text(server_id)}}),
                    ""};
  }
  auto saved = store.setServerLabels(server_id, s.email, *labels);
  if (!saved) return std::unexpected(saved.error());
  if (!*saved) return PageBody{404, "No such server", Html::markup("<h1>No such server</h1>"), ""};
  // 303 makes the browser fetch the server page with GET, so reloading it does not post the form
  // again.
  return PageBody{303, "", Html(), "/tvx/server/" + server_id};
}
