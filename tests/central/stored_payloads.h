#pragma once
// The value lines of a server's stored payloads as payload_values() splits
// them, for tests: each payload is read back as the store reads it (its
// exact text, whatever its codec) and its text given to the SQL function,
// which the view over the payloads table only can for those stored as text.

#include <optional>
#include <string>

#include "central/store/db.h"
#include "central/store/store.h"

// What `query` answers for each of the server's stored payloads, oldest
// collected first, with the payload's text as $1 (bytea): the answers that
// are not empty, one per line.
inline std::string overStoredValues(const std::string& db_name, const std::string& server_id,
                                    const std::string& query) {
  auto conn = Db::connect("dbname=" + db_name);
  if (!conn) return "connect: " + conn.error().message;
  auto payloads = payloadsReceivedIn(**conn, server_id, 0, std::nullopt);
  if (!payloads) return "read: " + payloads.error().message;
  std::string out;
  for (const CollectedPayload& p : *payloads) {
    auto r = (*conn)->exec(query.c_str(), {SqlParam::bytes(p.text)});
    if (!r) return "query: " + r.error().message;
    for (int i = 0; i < r->size(); ++i) {
      if (r->isNull(i, 0) || r->text(i, 0).empty()) continue;
      if (!out.empty()) out += '\n';
      out += r->text(i, 0);
    }
  }
  return out;
}

// The server's newest stored payload as the store reads it back ("" when
// it has none).
inline std::string newestStoredPayload(const std::string& db_name, const std::string& server_id) {
  auto conn = Db::connect("dbname=" + db_name);
  if (!conn) return "connect: " + conn.error().message;
  auto newest = newestPayload(**conn, server_id);
  if (!newest) return "read: " + newest.error().message;
  return newest->value_or("");
}
