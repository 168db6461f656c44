#pragma once
// What the statements that read a server's newest values share.

// A server's newest values as readers parse them (parseLatest): a JSON
// array of its failures and of each frequency's lines and kept lines, for
// the server_latest row `l` (NULL when there is no such row).
inline constexpr const char* kLatestMetrics =
    "'[' || l.failures::text || coalesce((SELECT string_agg(',' || f.metrics || ',' || f.kept::text, '')"
    " FROM latest_lines f WHERE f.server_id = l.server_id), '') || ']'";
