/*
 * Runs pgBackRest and common shell tools and turns their output into "name|value" lines. The
 * settings are read first, and a host other than the configured one returns before any command
 * runs. A failed command puts ERROR in its own line and the rest still run.
 */
#include "metrics/backup.h"

#include "base/text.h"
#include "collect/host.h"

BackupSettings readBackupSettings(const CollectContext& st) {
  BackupSettings s;
  s.host = trimSpace(st.settings.get(kBackupHostKey, kDefaultBackupHost));
  for (const std::string& name :
       splitString(st.settings.get(kBackupStanzasKey, kDefaultBackupStanzas), ",")) {
    std::string stanza = trimSpace(name);
    if (!stanza.empty()) s.stanzas.push_back(stanza);
  }
  s.repo_dir = trimSpace(st.settings.get(kBackupRepoDirKey, kDefaultBackupRepoDir));
  return s;
}

std::string parseStanzaStatus(std::string_view info) {
  auto has = [&](std::string_view part) { return info.find(part) != std::string_view::npos; };
  // "ok" is tested first and wins over an error elsewhere in the text; "status: ok (backup/expire
  // running)" gives "running".
  if (has("status: ok")) return has("running") ? "running" : "ok";
  if (has("status: error")) return "error";
  return "unknown";
}

// Setting values are quoted for the shell so that they stay plain arguments.
Lines getCorvailMetrics(const CollectContext& st) {
  BackupSettings cfg = readBackupSettings(st);
  if (cfg.host.empty() || hostNameOrUnknown(*st.env) != cfg.host) return {};
  std::string dir = shellSingleQuote(cfg.repo_dir);

  Lines lines;
  for (const std::string& stanza : cfg.stanzas) {
    auto info = runCommand("pgbackrest --stanza=" + shellSingleQuote(stanza) + " info");
    // Upper-case ERROR means the command failed; lower-case "error" is a status read from its
    // output.
    lines.push_back("backup_stanza_" + stanza + "|" +
                    (info ? parseStanzaStatus(*info) : std::string("ERROR")));
  }

  // The star stays outside the quotes so that the shell expands it.
  auto du = runCommand("du -sh " + dir + "/*");
  // Keeps several directories on one report line: "4K a\n8K b\n" becomes "4K a|8K b|".
  lines.push_back("backup_disk_usage|" + (du ? replaceAll(*du, "\n", "|") : "ERROR"));

  auto trimmedLine = [&](const std::string& key, const std::string& command) {
    auto out = runCommand(command);
    lines.push_back(key + "|" + (out ? trimSpace(*out) : "ERROR"));
  };
  trimmedLine("backup_processes", "ps aux | grep pgbackrest | grep -v grep | wc -l");
  trimmedLine("backup_locks", "ls -la /tmp/pgbackrest* 2>/dev/null | wc -l");
  trimmedLine("backup_repo_space",
              "df -h " + dir + " | tail -1 | awk '{print $2\"|\"$3\"|\"$4\"|\"$5}'");
  return lines;
}

Result<Lines> collectCorvailBackup(const CollectContext& st) { return getCorvailMetrics(st); }
