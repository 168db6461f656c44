// Commands and their answers, with the real agent against the real service:
// a command a health check delivered whose answer (a profile upload, a
// payload, a registration) does not come within three periods of the
// server's most frequent run is queued once more by the upkeep, and
// `pg_vardell_central commands SERVER` lists every command's state and
// times. The upkeep pass runs in this process, on a thread of its own (as
// the service runs it), against the service's database; time passing is
// the server's whole history moved an hour back.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "central/admin/upkeep.h"
#include "central/central_service.h"
#include "central/config/context.h"
#include "control/agent_copy.h"
#include "fake_central.h"

namespace {

std::string fileValue(const std::string& text, const std::string& key) {
  size_t at = text.find(key + " = \"");
  if (at == std::string::npos) return "";
  size_t open = text.find('"', at), close = text.find('"', open + 1);
  return text.substr(open + 1, close - open - 1);
}

// One line of the listing, laid out as the service lays it out.
std::string row(const std::string& id, const std::string& word, const std::string& state, bool delivered,
                bool answered, bool expired, const std::string& note) {
  const char* kTime = "YYYY-MM-DDTHH:MM:SSZ";
  std::string l = fmt::format("{:<8} {:<11} {:<10} {:<21} {:<21} {:<21} {:<21} {}", id, word, state, kTime,
                              delivered ? kTime : "-", answered ? kTime : "-", expired ? kTime : "-", note);
  while (l.back() == ' ') l.pop_back();
  return l + "\n";
}

const std::string kHeading =
    "ID       COMMAND     STATE      QUEUED                DELIVERED             ANSWERED              "
    "EXPIRED               NOTE\n";

class CommandAnswersTest : public ServiceTest {
 protected:
  void SetUp() override {
    startService();
    if (IsSkipped()) return;
    metadata_ = std::make_unique<RefusingPort>();
    std::string settings = agentSettingsFor(service_->hostPort(), metadata_->hostPort());
    agent_ = std::make_unique<AgentCopy>(settings);
    writeTestFile(agent_->file("pg_vardell.onconfig"),
                  "[INI-AREA-DE-EXECUCAO]\n[01m]\nuptime\n[FIM-AREA-DE-EXECUCAO]\n");
    BinaryRun first = run({"-freq", "01m", "-region", "br"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    sid_ = fileValue(readTestFile(agent_->file("pg_vardell.toml")), "server_id_ext");
    ASSERT_FALSE(sid_.empty());
  }

  // A run of the agent. "05m" has no section: the run takes its command at
  // the health check and then ends without sending anything.
  BinaryRun run(const std::vector<std::string>& args) {
    return agent_->run(args, {{"SSL_CERT_FILE", certs_->caFile()},
                              {"CONFIG_FILE", agent_->file("pg_vardell.onconfig")}});
  }

  void queue(const std::string& word) { ASSERT_EQ(service_->admin({"command", sid_, word}).status, 0); }

  // One upkeep pass, on a thread of its own: each thread keeps its own connection.
  void upkeep() {
    ServiceContext ctx;
    ctx.settings.database = "dbname=" + db_->name();
    Status done;
    std::thread pass([&] { done = runMaintenance(ctx); });
    pass.join();
    ASSERT_TRUE(done) << done.error().message;
  }

  // An hour passes for this server: everything it did and was given moves back.
  void anHourPasses() {
    const std::string where = " WHERE server_id = '" + sid_ + "'";
    db_->query("UPDATE payload_acks SET received_at = received_at - interval '1 hour'" + where);
    db_->query("UPDATE pg_profiles SET received_at = received_at - interval '1 hour'" + where);
    db_->query("UPDATE servers SET registered_at = registered_at - interval '1 hour'" + where);
    db_->query("UPDATE commands SET queued_at = queued_at - interval '1 hour',"
               " delivered_at = delivered_at - interval '1 hour', answered_at = answered_at - interval '1 hour',"
               " expired_at = expired_at - interval '1 hour'" + where);
  }

  // The listing, its times masked.
  std::string listing() {
    BinaryRun r = service_->admin({"commands", sid_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    static const std::regex kTime("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
    return std::regex_replace(r.out, kTime, "YYYY-MM-DDTHH:MM:SSZ");
  }

  std::string q(const std::string& sql) { return db_->query(sql); }

  std::unique_ptr<RefusingPort> metadata_;
  std::unique_ptr<AgentCopy> agent_;
  std::string sid_;
};

TEST_F(CommandAnswersTest, AnUnansweredCommandIsQueuedOnceMoreAndTheListingTellsEachOnesFate) {
  // "profile" taken by a run that sends nothing: delivered, and waited for
  // three periods of the server's 01m run.
  queue("profile");
  EXPECT_EQ(listing(), kHeading + row("1", "profile", "queued", false, false, false, ""));
  BinaryRun took = run({"-freq", "05m"});
  EXPECT_NE(took.out.find("[CMD] pg_profile upload requested by central\n"), std::string::npos) << took.out;
  upkeep();
  EXPECT_EQ(listing(), kHeading + row("1", "profile", "delivered", true, false, false, ""));
  // Past the three periods it is queued again, and the repeat is answered
  // by the profile its run uploads.
  anHourPasses();
  upkeep();
  EXPECT_EQ(listing(), kHeading + row("1", "profile", "requeued", true, false, true, "queued again as 2") +
                           row("2", "profile", "queued", false, false, false, "repeats 1"));
  BinaryRun answered = run({"-freq", "01m"});
  EXPECT_NE(answered.out.find("[OK] pg_profile enviado com sucesso\n"), std::string::npos) << answered.out;
  std::string profile_rows = kHeading + row("1", "profile", "requeued", true, false, true, "queued again as 2") +
                             row("2", "profile", "answered", true, true, false, "repeats 1");
  // Shown as answered at once, and kept so by the upkeep.
  EXPECT_EQ(listing(), profile_rows);
  upkeep();
  EXPECT_EQ(listing(), profile_rows);
  EXPECT_EQ(q("SELECT count(*) FROM commands WHERE answered_at IS NOT NULL"), "1");

  // "update" taken twice by runs that never report: queued again once, then lost.
  queue("update");
  run({"-freq", "05m"});
  anHourPasses();
  upkeep();
  run({"-freq", "05m"});
  anHourPasses();
  upkeep();
  upkeep();
  // "suspend" has no answer to wait for: never queued again.
  queue("suspend");
  BinaryRun suspended = run({"-freq", "01m"});
  EXPECT_EQ(suspended.status, 0);
  EXPECT_NE(suspended.out.find("  SERVER SUSPENDED BY CENTRAL\n"), std::string::npos) << suspended.out;
  anHourPasses();
  upkeep();
  // "reregister" is answered by the registration its run makes, with no payload.
  queue("reregister");
  BinaryRun rereg = run({"-freq", "05m"});
  EXPECT_NE(rereg.out.find("[INFO] Register: Re-registration detected (id=" + sid_ + ")\n"), std::string::npos)
      << rereg.out;
  upkeep();
  EXPECT_EQ(listing(), profile_rows + row("3", "update", "requeued", true, false, true, "queued again as 4") +
                           row("4", "update", "lost", true, false, true, "repeats 3") +
                           row("5", "suspend", "delivered", true, false, false, "no answer expected") +
                           row("6", "reregister", "answered", true, true, false, ""));
}

TEST_F(CommandAnswersTest, TheDeadlineIsThreePeriodsOfTheServersMostFrequentRun) {
  // Times are moved by hand here; no answer comes (the payloads are a day old).
  db_->query("UPDATE payload_acks SET received_at = received_at - interval '1 day'");
  struct Case {
    const char* runs;  // the server's newest runs by frequency; "" for no payload ever
    const char* delivered_ago;
    const char* state;
  };
  // 01m beside 1h: three minutes. No payload at all: the agent's default
  // period, 03m, so nine minutes.
  const Case cases[] = {
      {R"({"01m": [0, 0], "1h": [0, 0]})", "2 minutes 50 seconds", "delivered"},
      {R"({"01m": [0, 0], "1h": [0, 0]})", "3 minutes 10 seconds", "requeued"},
      {R"({"1h": [0, 0], "all": [0, 0]})", "2 hours 50 minutes", "delivered"},
      {R"({"1h": [0, 0], "all": [0, 0]})", "3 hours 10 minutes", "requeued"},
      {"", "8 minutes 50 seconds", "delivered"},
      {"", "9 minutes 10 seconds", "requeued"},
  };
  for (const Case& c : cases) {
    db_->query("DELETE FROM commands");
    db_->query(std::string(*c.runs ? "UPDATE server_latest SET runs = '" + std::string(c.runs) + "'"
                                   : std::string("DELETE FROM server_latest")));
    queue("full");
    db_->query(std::string("UPDATE commands SET delivered_at = now() - interval '") + c.delivered_ago + "'");
    upkeep();
    EXPECT_EQ(q("SELECT CASE WHEN expired_at IS NULL THEN 'delivered' ELSE 'requeued' END FROM commands"
                " ORDER BY command_id LIMIT 1"),
              c.state)
        << c.runs << " " << c.delivered_ago;
  }
}

TEST_F(CommandAnswersTest, TheListingOfAnUnknownServerAndTheUsageText) {
  BinaryRun unknown = service_->admin({"commands", "srvBnosuchserver"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "pg_vardell_central: commands: no server srvBnosuchserver\n");
  BinaryRun usage = service_->admin({"commands"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("  command SERVER_ID WORD   queue a command for one server\n"
                           "  commands SERVER_ID       list one server's commands: queued, delivered, answered,\n"
                           "                           requeued (unanswered in time, queued once more) or lost\n"),
            std::string::npos)
      << usage.err;
}

}  // namespace
