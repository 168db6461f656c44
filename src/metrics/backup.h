#pragma once
// The pgBackRest backup report, produced on the one host that holds the
// backup repository.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// Settings file keys of the backup report and their defaults. An empty host
// name matches no host, so the report stays off until the host is named.
inline constexpr const char* kBackupHostKey = "backup_host";
inline constexpr const char* kBackupStanzasKey = "backup_stanzas";
inline constexpr const char* kBackupRepoDirKey = "backup_repo_dir";
inline constexpr const char* kDefaultBackupHost = "";
inline constexpr const char* kDefaultBackupStanzas = "main,replica,archive,reports";
inline constexpr const char* kDefaultBackupRepoDir = "/var/lib/pgbackrest";

struct BackupSettings {
  std::string host;
  std::vector<std::string> stanzas;
  std::string repo_dir;
};

// The three backup settings, defaults filled in; stanzas are the
// comma-separated names of `backup_stanzas`, blanks trimmed, empties dropped.
[[nodiscard]] BackupSettings readBackupSettings(const CollectContext& st);

// "ok", "running", "error" or "unknown" from one `pgbackrest info` output.
[[nodiscard]] std::string parseStanzaStatus(std::string_view info);

// The backup report lines; none unless this host's name equals the backup host.
[[nodiscard]] Lines getCorvailMetrics(const CollectContext& st);

// corvail_backup: the backup report; never an error.
[[nodiscard]] Result<Lines> collectCorvailBackup(const CollectContext& st);
