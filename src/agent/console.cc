#include "agent/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "base/text.h"

namespace {

constexpr const char* kMarkCollectOk = "✅ OK  ";
constexpr const char* kMarkFail = "❌ ERRO";
constexpr const char* kMarkNotApplicable = "⚫ N/D ";
constexpr const char* kMarkProgressOk = "✅ OK";

bool isCompactLabel(std::string_view label) {
  return label == "🌐 API" || label.starts_with("📊");
}

// Extra columns a label needs so that wide characters still line up.
size_t labelWidth(std::string_view label) {
  size_t width = 15;
  size_t i = 0;
  while (i < label.size()) {
    unsigned char c = static_cast<unsigned char>(label[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && i + len <= label.size();
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(label[i + k]) & 0xC0) == 0x80;
    }
    if (!valid) {
      width += 1;  // stands for U+FFFD, a 3-byte character above 0x2000
      i += 1;
      continue;
    }
    if (len == 4) {
      width += 2;
    } else if (len == 3) {
      unsigned cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(label[i + 1]) & 0x3F) << 6) |
                    (static_cast<unsigned char>(label[i + 2]) & 0x3F);
      if (cp > 0x2000) width += 1;
    }
    i += len;
  }
  return width;
}

std::string timeField(double seconds) { return padLeft(fmt::format("({:.3f}s)", seconds), 9); }

}  // namespace

bool isTerminal() {
  struct stat sb;
  if (fstat(STDOUT_FILENO, &sb) != 0) return false;
  return S_ISCHR(sb.st_mode);
}

void printText(std::string_view text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

void logInfo(const AgentState& st, std::string_view label, std::string_view message) {
  if (isCompactLabel(label)) {
    printText(formatInfoLine(label, message) + "\n");
    return;
  }
  printText(fmt::format("{}[INFO]{} {}: {}\n", st.color_green, st.color_reset, label, message));
}

void logWarn(const AgentState& st, std::string_view label, std::string_view message) {
  printText(fmt::format("{}[WARN]{} {}: {}\n", st.color_yellow, st.color_reset, label, message));
}

void logError(const AgentState& st, std::string_view label, std::string_view message) {
  printText(fmt::format("{}[ERROR]{} {}: {}\n", st.color_red, st.color_reset, label, message));
}

void logProgress(std::string_view label, std::string_view message, bool success, double seconds) {
  printText(formatPrereqLine(fmt::format("{}: {}", label, message), success, seconds) + "\n");
}

std::string formatInfoLine(std::string_view label, std::string_view message) {
  std::string shown = label.size() > 15 ? cutBytes(label, 12) + "..." : std::string(label);
  return fmt::format("[INFO] {} {}", padRight(shown, labelWidth(shown)), message);
}

std::string formatPrereqLine(std::string_view text, bool success, double seconds) {
  std::string shown = text.size() > 50 ? cutBytes(text, 47) + "..." : std::string(text);
  return fmt::format("[INFO] {} {} {}", padRight(shown, 50), success ? kMarkProgressOk : kMarkFail,
                     timeField(seconds));
}

static std::string collectionLine(int index, int total, std::string_view name, const char* mark,
                                  double seconds) {
  std::string counter = fmt::format("[{:03d}/{:03d}]", index, total);
  std::string name_text = std::string(name) + "...";
  if (name_text.size() > 40) name_text = cutBytes(name_text, 37) + "...";
  return fmt::format("[INFO] {} {} {} {}", padRight(counter, 9), padRight(name_text, 40), mark,
                     timeField(seconds));
}

std::string formatCollectionLine(int index, int total, std::string_view name, bool success,
                                 double seconds) {
  return collectionLine(index, total, name, success ? kMarkCollectOk : kMarkFail, seconds);
}

std::string formatCollectionLineND(int index, int total, std::string_view name, double seconds) {
  return collectionLine(index, total, name, kMarkNotApplicable, seconds);
}

std::string formatSeparator(std::string_view title) {
  if (title.empty()) return "[INFO] " + std::string(93, '=');
  size_t fill = title.size() < 92 ? 92 - title.size() : 0;
  return fmt::format("[INFO] {} {}", title, std::string(fill, '='));
}

std::string formatBytes(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  uint64_t q = bytes / 1024, divisor = 1024;
  int index = 0;
  while (q >= 1024) {
    q /= 1024;
    divisor *= 1024;
    ++index;
  }
  static constexpr char kUnits[] = "KMGTPE";
  return fmt::format("{:.2f} {}B", static_cast<double>(bytes) / static_cast<double>(divisor),
                     kUnits[index]);
}

void printHeader(const AgentState& st) {
  printText("\n[INFO] Starting " + std::string(84, '='));
  printText(fmt::format("\n{}       TARVEX v{} - PostgreSQL Metrics Collector\n", st.color_cyan,
                        kAgentVersion));
  printText(st.color_reset + "\n");
}
