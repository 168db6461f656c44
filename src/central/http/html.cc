/*
 * Builds Html by escaping foreign text or filling template slots, each in one forward pass over
 * its input.
 */
#include "central/http/html.h"

#include <fmt/format.h>

Html Html::text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return Html(std::move(out));
}

Html Html::fillTemplate(std::string_view tpl, std::initializer_list<std::pair<std::string_view, Html>> slots) {
  std::string out;
  size_t at = 0;
  while (at < tpl.size()) {
    size_t open = tpl.find("{{", at);
    if (open == std::string_view::npos) break;
    size_t close = tpl.find("}}", open);
    if (close == std::string_view::npos) break;
    out.append(tpl.substr(at, open - at));
    std::string_view name = tpl.substr(open + 2, close - open - 2);
    // The first slot of that name wins; a name not in the list leaves nothing in the output.
    for (const auto& [slot, value] : slots) {
      if (slot == name) {
        out += value.html_;
        break;
      }
    }
    // Resumes in the template, so a "{{" inside an inserted value is never expanded.
    at = close + 2;
  }
  // The text after the last slot, including an unclosed "{{", is copied as it stands.
  out.append(tpl.substr(std::min(at, tpl.size())));
  return Html(std::move(out));
}

Html svgNumber(double v) { return Html(fmt::format("{:.2f}", v)); }
