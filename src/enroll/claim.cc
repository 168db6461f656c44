/*
 * Links a registered server to a tenant, either by posting an owner's e-mail address with the
 * primary token or by printing a notice with a link the owner opens. The notice draws st.claim_url
 * as a QR code, so that address must be set before printOrphanClaimInfo runs.
 */
#include "enroll/claim.h"

#include <qrencode.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "agent/console.h"
#include "base/http.h"
#include "base/text.h"
#include "collect/host.h"
#include "enroll/regions.h"
#include "enroll/registration.h"
#include "protocol/messages.h"
#include "protocol/wire.h"

namespace {

constexpr std::chrono::milliseconds kAssociateLimit{10000};
constexpr int kQuietZone = 4;

}  // namespace

Status associateAgent(AgentState& st, const std::string& token, const std::string& email) {
  std::string url = apiBase(currentRegion(st)) + kAssociatePath;
  std::string body = associateRequestJson({email});
  HttpExchange ex = httpExchange(
      "POST", url,
      {{"Content-Type", "application/json"}, {kHeaderAuthorization, kBearerPrefix + token}}, body,
      kAssociateLimit);
  // The transport error comes first, as there is no status to read without a reply.
  if (!ex.error.empty()) return fail(ex.error);
  if (ex.reply.status == 404) return fail("Email not registered");
  if (ex.reply.status != 200) return fail(fmt::format("HTTP error {}", ex.reply.status));
  return {};
}

std::string generateQRCodeSimple(const std::string& text) {
  // Version 0 lets the library pick the smallest symbol that fits, and the last argument keeps
  // upper and lower case apart. Text too long for a symbol yields null, which becomes the error
  // line below.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), QRcode_free);
  if (!qr) return "    [Error generating QR Code]\n";
  const int width = qr->width;
  const int n = width + 2 * kQuietZone;
  // Takes coordinates that include the quiet zone. What falls outside the symbol counts as light,
  // which draws the border; inside, the lowest bit of a module's byte is its colour.
  auto dark = [&](int row, int col) {
    row -= kQuietZone;
    col -= kQuietZone;
    if (row < 0 || col < 0 || row >= width || col >= width) return false;
    return (qr->data[row * width + col] & 1) != 0;
  };
  std::string out;
  for (int row = 0; row < n; row += 2) {
    std::string line;
    for (int col = 0; col < n; ++col) {
      bool upper = dark(row, col);
      // A symbol's width is odd, so n is odd too and the last row has no partner. The smallest has
      // 21 modules: n = 29, printed as 15 lines, the last with upper halves only.
      if (row + 1 == n) {
        line += upper ? " " : "▀";
        continue;
      }
      bool lower = dark(row + 1, col);
      if (!upper && !lower) line += "█";
      else if (upper && lower) line += " ";
      else if (!upper) line += "▀";
      else line += "▄";
    }
    out += "    " + line + "\n";
  }
  return out;
}

void printOrphanClaimInfo(AgentState& st) {
  Result<std::string> ip = runCommand("hostname -I | awk '{print $1}'");
  std::string address = ip ? trimSpace(*ip) : "";
  SystemInfo info = getSystemInfo(st);
  const std::string heavy = ruleOf("═", 60);
  const std::string light = ruleOf("─", 60);
  std::string out;
  out += "\n\n" + heavy + "\n";
  out += "⏳ ORPHAN SERVER - ASSOCIATE WITH YOUR TENANT\n";
  out += heavy + "\n\n";
  out += "🔗 SCAN THE QR CODE OR OPEN THE URL:\n\n";
  out += generateQRCodeSimple(st.claim_url) + "\n";
  out += fmt::format("🌐 Dashboard: {}/tvx/server/{}\n\n", currentRegion(st).panel_url, st.server_id_ext);
  out += light + "\n";
  out += fmt::format("📋 Host: {} ({})\n", st.hostname, address);
  out += fmt::format("💻 System: {}\n", info.os);
  out += fmt::format("🐘 PostgreSQL: {}\n", info.pg_version);
  out += light + "\n\n";
  out += "📱 STEPS:\n";
  out += "   1. Open the URL above or scan the QR code\n";
  out += "   2. Log in with your account\n";
  out += "   3. Associate this server with your tenant\n\n";
  out += "After association, future collections will be linked to your tenant.\n";
  out += heavy + "\n\n";
  printText(out);
}
