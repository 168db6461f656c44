/*
 * Builds the agent's console lines and writes them to stdout. The format functions return text
 * without a line end; the log and say functions add it and pass the line to printText, through
 * which all output here goes. Column-aligned lines are cut by byte length, then padded, so the
 * fields after them line up. Nothing is kept between calls: colours come from the caller's
 * AgentState.
 */
#include "agent/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "base/text.h"

namespace {

// Trailing spaces bring OK and N/D to the four characters of ERRO, so the time after a collection
// mark starts in the same column.
constexpr const char* kMarkCollectOk = "✅ OK  ";
constexpr const char* kMarkFail = "❌ ERRO";
constexpr const char* kMarkNotApplicable = "⚫ N/D ";
constexpr const char* kMarkProgressOk = "✅ OK";

bool isCompactLabel(std::string_view label) {
  return label == "🌐 API" || label.starts_with("📊");
}

// A label's field: 15 columns, plus what its wide characters take beyond one.
size_t labelWidth(std::string_view label) { return 15 + wideCharacterExtra(label); }

// Nine columns hold times up to "(99.999s)"; a longer one widens the line.
std::string timeField(double seconds) { return padLeft(fmt::format("({:.3f}s)", seconds), 9); }

}  // namespace

bool isTerminal() {
  struct stat sb;
  if (fstat(STDOUT_FILENO, &sb) != 0) return false;
  return S_ISCHR(sb.st_mode);
}

// Writes by length, since a string_view need not end in NUL. The flush makes each line appear at
// once even when stdout is a pipe, which is otherwise block-buffered.
void printText(std::string_view text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

// Compact labels take the padded, uncoloured layout and ignore st; other labels are coloured and
// neither padded nor cut.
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
  // A 37-byte name plus the dots fills the 40 exactly and stays whole; a 38-byte one makes 41 and
  // is cut.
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
  // Title, space and fill add up to the 93 of the untitled rule. The test keeps the unsigned
  // subtraction from wrapping on titles over 92 bytes.
  size_t fill = title.size() < 92 ? 92 - title.size() : 0;
  return fmt::format("[INFO] {} {}", title, std::string(fill, '='));
}

std::string formatBytes(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  // q only picks the unit; the printed value divides the original bytes, keeping the fraction:
  // 1536 gives q 1 and "1.50 KB". The largest uint64_t stops at index 5, E, so kUnits is never
  // overrun.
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

std::string_view tagText(ConsoleTag tag) {
  switch (tag) {
    case ConsoleTag::kInfo: return "[INFO]";
    case ConsoleTag::kWarn: return "[WARN]";
    case ConsoleTag::kOk: return "[OK]";
    case ConsoleTag::kCommand: return "[CMD]";
    case ConsoleTag::kUpdate: return "[UPDT]";
    case ConsoleTag::kRereg: return "[REREG]";
    case ConsoleTag::kAutoUpdate: return "[AUTO-UPDATE]";
  }
  // Reached only by a value outside the enumerators; formatTagged then starts with a bare space.
  return "";
}

std::string formatTagged(ConsoleTag tag, std::string_view text) {
  std::string line(tagText(tag));
  line += ' ';
  line += text;
  return line;
}

void say(ConsoleTag tag, std::string_view text) { printText(formatTagged(tag, text) + "\n"); }

// count is repetitions, not bytes, so a multibyte piece stays whole.
std::string ruleOf(std::string_view piece, size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

void sayRule(ConsoleTag tag, std::string_view piece, size_t count) { say(tag, ruleOf(piece, count)); }

void printHeader(const AgentState& st) {
  printText("\n[INFO] Starting " + std::string(84, '='));
  printText(fmt::format("\n{}       TARVEX v{} - PostgreSQL Metrics Collector\n", st.color_cyan,
                        kAgentVersion));
  printText(st.color_reset + "\n");
}
