/*
 * Checks the text drawing of QR codes in two ways: by its shape, and by turning it back into an
 * image that the external zbarimg program decodes. drawingCells strips the margin and cuts each
 * line into characters, and drawingToPbm builds on it to recover the pixels. The decoding test
 * needs zbarimg on the machine: if it can't run, the test fails and isn't skipped.
 */
#include "enroll/claim.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "test_support.h"

namespace {

const std::string kClaimURL = "https://panel.example.test/tvx/server/srvB8f2k3LqZ";

// The drawing's lines without their four-blank margin, each as code points.
std::vector<std::vector<std::string>> drawingCells(const std::string& drawing) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : splitString(drawing, "\n")) {
    if (line.empty()) continue;
    EXPECT_TRUE(line.starts_with("    ")) << line;
    std::vector<std::string> cells;
    std::string_view rest = std::string_view(line).substr(4);
    while (!rest.empty()) {
      // The full and half blocks take three bytes each in UTF-8 and a blank takes one, so the
      // first byte decides the length.
      size_t len = (static_cast<unsigned char>(rest[0]) < 0x80) ? 1 : 3;  // blank or a block
      cells.emplace_back(rest.substr(0, len));
      rest.remove_prefix(len);
    }
    rows.push_back(cells);
  }
  return rows;
}

// Turns the half-block drawing back into a bitmap (two pixel rows per line,
// light drawn as white), scaled up, as a plain PBM image.
std::string drawingToPbm(const std::string& drawing, int scale) {
  auto rows = drawingCells(drawing);
  std::vector<std::vector<int>> pixels;  // 1 = black (dark module)
  for (const auto& cells : rows) {
    std::vector<int> upper, lower;
    for (const std::string& c : cells) {
      upper.push_back(c == "█" || c == "▀" ? 0 : 1);
      lower.push_back(c == "█" || c == "▄" ? 0 : 1);
    }
    pixels.push_back(upper);
    // With an odd module count the last line's lower half is blank, which reads here as one extra
    // dark row below the quiet zone.
    pixels.push_back(lower);
  }
  size_t width = pixels.front().size();
  std::string pbm = "P1\n" + std::to_string(width * scale) + " " +
                    std::to_string(pixels.size() * scale) + "\n";
  for (const auto& row : pixels) {
    std::string line;
    for (int px : row) {
      for (int i = 0; i < scale; ++i) line += px ? "1 " : "0 ";
    }
    for (int i = 0; i < scale; ++i) pbm += line + "\n";
  }
  return pbm;
}

TEST(QRCodeDrawing, ShapeOfTheHalfBlockRendering) {
  std::string drawing = generateQRCodeSimple(kClaimURL);
  ASSERT_TRUE(drawing.ends_with("\n"));
  auto rows = drawingCells(drawing);
  size_t n = rows.front().size();  // modules per row, quiet zone included
  EXPECT_EQ(n % 2, 1u);
  // A symbol is 4 x version + 17 modules wide and the quiet zone adds 4 on either side: version 1
  // gives 29 across and 15 lines.
  EXPECT_EQ((n - 25) % 4, 0u);  // 4 x version + 25
  EXPECT_EQ(rows.size(), (n + 1) / 2);
  for (const auto& r : rows) EXPECT_EQ(r.size(), n);
  for (size_t i : {size_t{0}, size_t{1}}) {
    for (const std::string& c : rows[i]) EXPECT_EQ(c, "█");
  }
  for (const std::string& c : rows.back()) EXPECT_EQ(c, "▀");
}

TEST(QRCodeDrawing, DecodesBackToTheClaimAddress) {
  for (const std::string& text : {kClaimURL, std::string("/tvx/server/srvE42")}) {
    TempDir dir;
    writeTestFile(dir.file("qr.pbm"), drawingToPbm(generateQRCodeSimple(text), 8));
    auto decoded = runProgram({"zbarimg", "--raw", "-q", dir.file("qr.pbm")});
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, text + "\n");
  }
}

TEST(QRCodeDrawing, TextTooLongForAnySymbol) {
  // 3000 bytes exceed the 2953 that the largest symbol holds at the lowest correction level.
  EXPECT_EQ(generateQRCodeSimple(std::string(3000, 'x')), "    [Error generating QR Code]\n");
}

}  // namespace
