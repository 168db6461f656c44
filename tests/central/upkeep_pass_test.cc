// One pass of the upkeep in process, against a store that records its
// steps: their order, the orphans expired a batch at a time, and which step
// a failure is told of. What each step does to PostgreSQL is pinned by
// command_answers_test.cc and fleet_hygiene_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "central/admin/upkeep.h"
#include "central/config/context.h"

namespace {

// Records each step; `orphans` servers wait to expire, and the step named
// `failing` fails.
class RecordingUpkeepStore final : public UpkeepStore {
 public:
  int orphans = 0;
  std::string failing;
  std::vector<std::string> steps;

  Status maintainPartitions(int retention_days) override {
    steps.push_back("partitions " + std::to_string(retention_days));
    if (failing == "partitions") return fail("no partition");
    return {};
  }
  Result<CommandSweep> settleCommands(int periods, int default_minutes) override {
    steps.push_back("commands " + std::to_string(periods) + " " + std::to_string(default_minutes));
    if (failing == "commands") return fail("no commands");
    return CommandSweep{};
  }
  Result<int> expireOrphans(int orphan_days, int limit) override {
    steps.push_back("orphans " + std::to_string(orphan_days) + " " + std::to_string(limit));
    if (failing == "orphans") return fail("no orphans");
    int gone = std::min(orphans, limit);
    orphans -= gone;
    return gone;
  }
  Result<int> decodeSamples(int max_hours) override {
    steps.push_back("samples " + std::to_string(max_hours));
    if (failing == "samples") return fail("no samples");
    return 0;
  }
};

TEST(UpkeepPassTest, StepsRunInOrderOrphansGoInBatchesAndAFailureSaysWhere) {
  ServiceContext ctx;
  ctx.settings.retention_days = 30;
  ctx.settings.orphan_days = 7;
  struct Case {
    const char* name;
    int orphans;
    std::string failing;
    std::vector<std::string> steps;
    std::string error;  // "" when the pass succeeds
  };
  const Case cases[] = {
      {"nothing to expire", 0, "", {"partitions 30", "commands 3 3", "orphans 7 100", "samples 6"}, ""},
      {"two full batches and the rest",
       250,
       "",
       {"partitions 30", "commands 3 3", "orphans 7 100", "orphans 7 100", "orphans 7 100", "samples 6"},
       ""},
      {"exactly one batch", 100, "", {"partitions 30", "commands 3 3", "orphans 7 100", "orphans 7 100", "samples 6"},
       ""},
      {"partitions fail", 0, "partitions", {"partitions 30"}, "no partition"},
      {"commands fail", 0, "commands", {"partitions 30", "commands 3 3"}, "settling commands: no commands"},
      {"orphans fail", 0, "orphans", {"partitions 30", "commands 3 3", "orphans 7 100"},
       "expiring unclaimed servers: no orphans"},
      {"samples fail", 0, "samples", {"partitions 30", "commands 3 3", "orphans 7 100", "samples 6"},
       "decoding samples: no samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingUpkeepStore store;
    store.orphans = c.orphans;
    store.failing = c.failing;
    Status done = runMaintenance(ctx, store);
    EXPECT_EQ(store.steps, c.steps);
    EXPECT_EQ(done ? "" : done.error().message, c.error);
  }
}

}  // namespace
