#pragma once
// Every tagged or aligned console line goes through here. Widths count code
// points; cuts count bytes. Nothing here writes to standard error.

#include <string>
#include <string_view>

#include "agent/state.h"

// Colours are emptied when stdout is not a terminal.
bool isTerminal();

void logInfo(const AgentState& st, std::string_view label, std::string_view message);
void logWarn(const AgentState& st, std::string_view label, std::string_view message);
void logError(const AgentState& st, std::string_view label, std::string_view message);
void logProgress(std::string_view label, std::string_view message, bool success, double seconds);

// Writes text to stdout unchanged.
void printText(std::string_view text);

std::string formatInfoLine(std::string_view label, std::string_view message);
std::string formatPrereqLine(std::string_view text, bool success, double seconds);
std::string formatCollectionLine(int index, int total, std::string_view name, bool success,
                                 double seconds);
std::string formatCollectionLineND(int index, int total, std::string_view name, double seconds);
std::string formatSeparator(std::string_view title);
std::string formatBytes(uint64_t bytes);

// The tags of plain (uncoloured) console lines.
enum class ConsoleTag { kInfo, kWarn, kOk, kCommand, kUpdate, kRereg, kAutoUpdate };

// "[INFO]", "[CMD]", ... of `tag`.
std::string_view tagText(ConsoleTag tag);

// "<tag> <text>", without a line break.
std::string formatTagged(ConsoleTag tag, std::string_view text);

// Prints "<tag> <text>" and a line break.
void say(ConsoleTag tag, std::string_view text);

// `piece` repeated `count` times: the rules between console sections.
std::string ruleOf(std::string_view piece, size_t count);

// Prints a tagged rule of `count` pieces.
void sayRule(ConsoleTag tag, std::string_view piece, size_t count);

// The start banner.
void printHeader(const AgentState& st);
