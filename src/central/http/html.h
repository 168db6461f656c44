#pragma once
// The one place that writes HTML. Text from anywhere else (host names,
// values an agent sent, addresses) enters a page only as Html::text, which
// escapes it; markup is built from the fixed templates and fragments of the
// pages and carried as Html, so escaped text is never escaped twice and raw
// text is never written.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

class Html {
 public:
  Html() = default;
  // Text shown as text: & < > " ' become entities.
  static Html text(std::string_view s);
  // Markup of the service's own, fixed at compile time.
  template <size_t N>
  static Html markup(const char (&fixed)[N]) {
    return Html(std::string(fixed, N - 1));
  }
  // Fills the {{name}} slots of a fixed template with fragments.
  template <size_t N>
  static Html fill(const char (&tpl)[N], std::initializer_list<std::pair<std::string_view, Html>> slots) {
    return fillTemplate(std::string_view(tpl, N - 1), slots);
  }

  Html& operator+=(const Html& more) {
    html_ += more.html_;
    return *this;
  }
  const std::string& str() const { return html_; }
  bool empty() const { return html_.empty(); }

 private:
  explicit Html(std::string s) : html_(std::move(s)) {}
  static Html fillTemplate(std::string_view tpl, std::initializer_list<std::pair<std::string_view, Html>> slots);
  // Numbers the service computed itself (plot coordinates).
  friend Html svgNumber(double v);
  std::string html_;
};

// A coordinate for an SVG attribute, two decimals.
Html svgNumber(double v);
