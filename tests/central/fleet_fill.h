#pragma once
// A tenant's fleet written straight into the database, for pages tested at
// a scale no number of agent runs would reach in a test: server i
// (srvF0001 ... ) is host "fleet-NNNN" in region eu, us or ap (i % 3),
// tagged env=prod (even i) or env=test, and "special" when i % 100 == 7;
// every tenth is stale (its 03m run an hour old), every fiftieth has never
// sent a payload, i % 25 == 3 has 2 failed metrics, its CPU is i * 37 % 100.
// Servers 1 and 2 are both host "vm", server 1 with the alias "vm-alias".
#include <string>

#include "central/central_service.h"

inline void fillFleet(TestDatabase& db, const std::string& email, int servers) {
  std::string n = std::to_string(servers);
  db.query(
      "INSERT INTO servers (server_id, region, hostname, ip_address, os, pg_version, fingerprint, machine_id,"
      " claim_code_digest, system_profile, tenant_email, alias, tags)"
      " SELECT 'srvF' || lpad(i::text, 4, '0'), (ARRAY['eu', 'us', 'ap'])[1 + i % 3],"
      "  CASE WHEN i <= 2 THEN 'vm' ELSE 'fleet-' || lpad(i::text, 4, '0') END, '10.0.0.1', 'Debian 12', '15',"
      "  'fill' || i, 'fill' || i, md5('fill' || i), '{}', '" + email + "',"
      "  CASE WHEN i = 1 THEN 'vm-alias' ELSE '' END,"
      "  ARRAY['env=' || CASE WHEN i % 2 = 0 THEN 'prod' ELSE 'test' END]"
      "   || CASE WHEN i % 100 = 7 THEN ARRAY['special'] ELSE '{}'::text[] END"
      " FROM generate_series(1, " + n + ") i;"
      "INSERT INTO server_latest (server_id, received_at, collected_at, runs, failed_metrics, cpu_pct,"
      " memory_pct, disk_pct, disk_mount)"
      " SELECT 'srvF' || lpad(i::text, 4, '0'), t, t, jsonb_build_object('03m', jsonb_build_array("
      "  extract(epoch FROM t), extract(epoch FROM t), 10, 10, 0, 0.5)),"
      "  CASE WHEN i % 25 = 3 THEN 2 ELSE 0 END, i * 37 % 100, 40, 50, '/'"
      " FROM generate_series(1, " + n + ") i,"
      "  LATERAL (SELECT now() - CASE WHEN i % 10 = 0 THEN interval '1 hour' ELSE interval '1 minute' END AS t) x"
      " WHERE i % 50 <> 0");
}
