#pragma once
// PostgreSQL collectors: locks, waits, buffers, checkpoints, temporary files, uptime, settings.

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// "mode|count" per lock mode with ungranted requests.
[[nodiscard]] Result<Lines> collectPGLocks(const CollectContext& st);

// "pid|user|wait type|wait event" per user process showing a wait event.
[[nodiscard]] Result<Lines> collectBlockedQueries(const CollectContext& st);

// Per lock request and another process's lock on its object: blocked and blocking sides.
[[nodiscard]] Result<Lines> collectLockWaits(const CollectContext& st);

// Up to 10 pairs: blocked pid|user|blocking pid|user|blocked query start|blocking query start.
[[nodiscard]] Result<Lines> collectSessionLockWaits(const CollectContext& st);

// "locktype|mode|total|G_granted|W_waiting" per lock type and mode, most locks first.
[[nodiscard]] Result<Lines> collectLockQueueAnalysis(const CollectContext& st);

// "type|event|count" per wait event, most frequent first.
[[nodiscard]] Result<Lines> collectLockWaitEvents(const CollectContext& st);

// Up to 10 wait events: type:event, count and share of waiting processes.
[[nodiscard]] Result<Lines> collectWaitEvents(const CollectContext& st);

// The deadlock counter of the connected database.
[[nodiscard]] Result<Lines> collectDeadlocks(const CollectContext& st);

// Buffer hit percentage over databases that read a block; no line when none did.
[[nodiscard]] Result<Lines> collectCacheHit(const CollectContext& st);

// "name|read|hit|P%" per non-template database that read a block.
[[nodiscard]] Result<Lines> collectCacheHitDetailed(const CollectContext& st);

// Per non-template database: name, hits, reads, hit percentage (empty when nothing read).
[[nodiscard]] Result<Lines> collectBufferHitRatio(const CollectContext& st);

// "P%_used|N_buffers|S_total" from pg_buffercache (error without it).
[[nodiscard]] Result<Lines> collectSharedBufferUsage(const CollectContext& st);

// "timed|requested|write ms|sync ms" from pg_stat_bgwriter.
[[nodiscard]] Result<Lines> collectCheckpoints(const CollectContext& st);

// "timed|requested|F%_forced|Ws_write|Ss_sync|B_buffers" from pg_stat_bgwriter.
[[nodiscard]] Result<Lines> collectCheckpointPerformance(const CollectContext& st);

// The seven pg_stat_bgwriter counters joined by "|".
[[nodiscard]] Result<Lines> collectBgwriterStats(const CollectContext& st);

// Buffers written by the background writer and by backends, and the backends' share.
[[nodiscard]] Result<Lines> collectBgwriterPressure(const CollectContext& st);

// "name|files|pretty size" per database with temporary files, cumulative, largest first.
[[nodiscard]] Result<Lines> collectTempFiles(const CollectContext& st);

// The same lines as collectTempFiles; no rate is computed.
[[nodiscard]] Result<Lines> collectTempFilesRate(const CollectContext& st);

// The same lines as collectTempFiles; no rate is computed.
[[nodiscard]] Result<Lines> collectTempFileRate(const CollectContext& st);

// Time since the server started, in whole seconds, as an interval; "00:00:00" when empty.
[[nodiscard]] Result<Lines> collectPGUptime(const CollectContext& st);

// "name|setting|unit" for five memory and connection settings.
[[nodiscard]] Result<Lines> collectPGConfigCritical(const CollectContext& st);

// "work_mem kB|shared_buffers|effective_cache_size|work_mem".
[[nodiscard]] Result<Lines> collectMemoryDetail(const CollectContext& st);

// "work_mem|maintenance_work_mem|max_parallel_workers_per_gather".
[[nodiscard]] Result<Lines> collectConfigVsWorkload(const CollectContext& st);
