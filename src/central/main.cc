// pg_vardell_central: the reference central service for pg_vardell agents.
//   pg_vardell_central -config PATH init-db | serve | tenant add|passwd EMAIL |
//     tenant list | tenant remove EMAIL | command SERVER_ID WORD | commands SERVER_ID |
//     release FILE VERSION [--allow-downgrade] | servers | token add|list|revoke
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "central/admin/admin.h"
#include "central/admin/alert_commands.h"
#include "central/admin/upkeep.h"
#include "central/alerts/runner.h"
#include "central/config/context.h"
#include "central/config/settings.h"
#include "central/http/http_server.h"
#include "central/routes/routes.h"
#include "protocol/metric_catalogue.h"

namespace {

constexpr const char* kUsage =
    "usage: pg_vardell_central -config PATH COMMAND\n"
    "  init-db                  create or migrate the schema\n"
    "  serve                    answer agents\n"
    "  tenant add EMAIL         add a tenant; its password is read from standard input\n"
    "  tenant passwd EMAIL      change a tenant's password (read from standard input)\n"
    "                           and end all of its page sessions\n"
    "  tenant list              list the tenants with their servers, tokens and sessions\n"
    "  tenant remove EMAIL      remove a tenant with its sessions and API tokens; its\n"
    "                           servers are taken out of service (tokens revoked, deleted\n"
    "                           with their data after orphan_days)\n"
    "  command SERVER_ID WORD   queue a command for one server\n"
    "  commands SERVER_ID       list one server's commands: queued, delivered, answered,\n"
    "                           requeued (unanswered in time, queued once more) or lost\n"
    "  release FILE VERSION     publish an agent build; a version lower than the current\n"
    "                           one needs --allow-downgrade\n"
    "  servers                  list the servers\n"
    "  token add EMAIL NAME     make a read-only API token for a tenant (printed once)\n"
    "  token list EMAIL         list a tenant's API tokens\n"
    "  token revoke EMAIL NAME  revoke one\n"
    "  alert list EMAIL         list the tenant's rules, alerts and silences\n"
    "  alert add EMAIL --metric M --field F [--label K=V] --op OP --value X [--for 5m]\n"
    "            [--severity critical|warning|info] [--server ID | --tag TAG]   add a rule\n"
    "  alert remove EMAIL ID    remove a rule\n"
    "  alert silence EMAIL --server ID --for 2h --comment TEXT [--start 1h]\n"
    "                           silence a server (from --start on: a mute window)\n"
    "  alert threshold EMAIL NAME --value X [--for 5m]  change a built-in rule\n"
    "  notify add EMAIL webhook URL   add a webhook (its signing secret printed once)\n"
    "  notify add EMAIL email ADDRESS add an e-mail address\n"
    "  notify list EMAIL        list the tenant's notification targets\n"
    "  notify remove EMAIL ID   remove one\n"
    "  --json after a listing (tenant list, commands, servers, token list, alert list,\n"
    "                           notify list) prints it as JSON\n"
    "pg_vardell_central metrics [--json]\n"
    "  print the metric catalogue: every metric, its fields and units (Markdown, or JSON)\n";

// Takes `flag` out of `args`; true when it was there.
bool takeFlag(std::vector<std::string>& args, std::string_view flag) {
  // Only the first occurrence is removed. A flag given twice leaves its second copy among the
  // arguments, where the count checks see it as one more word.
  auto at = std::find(args.begin(), args.end(), flag);
  if (at == args.end()) return false;
  args.erase(at);
  return true;
}

// The first line of standard input, without its line end; "" at once when
// standard input is closed or empty. A password never goes on the command
// line, where other users can read it.
std::string readPasswordLine() {
  // The prompt goes to standard error and only when a person is typing, so piped input gets no
  // prompt and standard output stays free for results.
  if (isatty(STDIN_FILENO)) std::fputs("password: ", stderr);
  std::string line;
  // Reading one byte at a time takes nothing from standard input beyond the line end. The loop
  // also stops at 1024 bytes, at end of input and on a read error, and whatever was gathered until
  // then is returned.
  char c;
  while (line.size() < 1024 && read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line += c;
  // Input with CRLF line ends would otherwise leave a carriage return as the last character of the
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Gives exit status 1 for a command that was understood but failed; wrong usage exits with 2 in
// main.
int failWith(const Error& e) {
  std::fprintf(stderr, "pg_vardell_central: %s\n", e.message.c_str());
  return 1;
}

// Does the checks that can refuse a start first, then starts the alert threads, then runs the
// server and returns its status. The handlers and the upkeep callback hold references to locals of
// this function, so those must be declared before the call to runHttpServer and stay alive until
// it returns.
Status serve(const CentralSettings& settings) {
  if (auto s = checkSchemaCurrent(settings); !s) return s;
  ServiceContext ctx;
  ctx.settings = settings;
  auto key = envelopeKey(settings.envelope_passphrase);
  if (!key) return wrap("envelope_passphrase", key.error());
  // The key has to be in the context before the check below, and before notifyConfig and the
  // stores, which are all given it through ctx or directly.
  ctx.key = *key;
  // An instance with another passphrase would refuse every upload it got.
  if (auto s = checkEnvelopeKey(settings, ctx.key); !s) return s;
  HttpServerConfig config;
  config.https_listen = settings.listen;
  config.http_listen = settings.http_listen;
  config.tls_cert = settings.tls_cert;
  config.tls_key = settings.tls_key;
  config.max_body_bytes = settings.max_body_bytes;
  config.workers = settings.workers;
  // Readers get a quarter of the agents' connections, at least two: a
  // crowd on the pages cannot take the connections agents upload with.
  config.reader_workers = std::max(2, settings.workers / 4);
  config.request_time_limit = std::chrono::seconds(settings.request_time_limit_s);
  config.max_connections = settings.max_connections;
  config.max_inflight_bytes = settings.max_inflight_bytes;
  auto notify = notifyConfig(settings, ctx.key);
  // A bad notification setting ends the start here, before any alert thread is running.
  if (!notify) return std::unexpected(notify.error());
  // Alerts on threads of their own, beside the listeners.
  AlertService alerts(ctx, std::move(*notify));
  // The service was built on ctx, which is declared earlier and so is destroyed after it. Keep
  // that order when moving these lines.
  alerts.start();
  // The stores every request and the upkeep reach the database through,
  // each call on its thread's own connection.
  PostgresStores postgres(ctx);
  ServiceStores stores = postgres.all();
  PostgresUpkeepStore upkeep(ctx);
  RequestHandlers handlers;
  handlers.plan = planRequest;
  // Both lambdas capture by reference, so every request works on the one context and the one set
  // of stores made above.
  handlers.precheck = [&ctx, &stores](const HttpRequest& head) { return precheckRequest(ctx, stores, head); };
  handlers.handle = [&ctx, &stores](const HttpRequest& req) { return dispatch(ctx, stores, req); };
  // A failed upkeep run is only printed: the callback returns nothing, so the error does not reach
  // the server's status.
  return runHttpServer(config, handlers, [&ctx, &upkeep] {
    if (auto s = runMaintenance(ctx, upkeep); !s) printLine("upkeep: " + s.error().message);
  });
}

}  // namespace

// Strips the config path and the flags, picks a command by its words and their exact count, and
// runs it with settings loaded for that use. Exit status is 0 for success, 1 for a failed command
// and 2 for wrong usage.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string config;
  // The option is recognised only in front of the command; elsewhere it stays in the list as
  // ordinary words.
  if (args.size() >= 2 && (args[0] == "-config" || args[0] == "--config")) {
    config = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  // Flags go anywhere after the command; only the subcommands that know
  // them take them.
  bool json = takeFlag(args, "--json");
  bool allow_downgrade = takeFlag(args, "--allow-downgrade");
  // The catalogue needs no settings, so it is answered before the check that demands a config
  // path.
  if (args.size() == 1 && args[0] == "metrics" && !allow_downgrade) {
    std::fputs(json ? listingJson(metricsTable()).c_str() : catalogueMarkdown().c_str(), stdout);
    return 0;
  }
  if (args.empty() || config.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // This is a reference into args, so args must not be changed from here on.
  const std::string& cmd = args[0];
  // The exact shapes that print a table. The same value decides whether --json is allowed and
  // which branch below runs, so a new listing has to be added here as well as to its branch.
  bool listing = (cmd == "servers" && args.size() == 1) || (cmd == "commands" && args.size() == 2) ||
                 (cmd == "tenant" && args.size() == 2 && args[1] == "list") ||
                 (cmd == "token" && args.size() == 3 && args[1] == "list") ||
                 ((cmd == "alert" || cmd == "notify") && args.size() == 3 && args[1] == "list");
  // A flag the command would ignore is refused rather than dropped without a word.
  if ((json && !listing) || (allow_downgrade && !(cmd == "release" && args.size() == 3))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto settingsFor = [&](SettingsUse use) { return loadCentralSettings(config, use); };
  // The common frame of the commands: load the settings for the given use, print their warning if
  // there is one, run the body and turn its Status into an exit status. The body is not called
  // when loading fails.
  auto run = [&](SettingsUse use, auto&& body) -> int {
    auto s = settingsFor(use);
    if (!s) return failWith(s.error());
    if (!s->exposure_warning.empty()) {
      std::fprintf(stderr, "pg_vardell_central: warning: %s\n", s->exposure_warning.c_str());
    }
    Status done = body(*s);
    return done ? 0 : failWith(done.error());
  };
  if (cmd == "init-db" && args.size() == 1) {
    return run(SettingsUse::kDatabase, [](const CentralSettings& s) { return initDatabase(s); });
  }
  if (cmd == "serve" && args.size() == 1) {
    return run(SettingsUse::kServe, [](const CentralSettings& s) { return serve(s); });
  }
  if (cmd == "tenant" && args.size() == 3 && args[1] == "add") {
    // The password is read inside the body, after the settings have loaded, so a broken config
    // file is reported before anyone is asked to type.
    return run(SettingsUse::kDatabase, [&](const CentralSettings& s) { return addTenantCommand(s, args[2], readPasswordLine()); });
  }
  if (cmd == "tenant" && args.size() == 3 && args[1] == "passwd") {
    return run(SettingsUse::kDatabase,
               [&](const CentralSettings& s) { return changePasswordCommand(s, args[2], readPasswordLine()); });
  }
  if (cmd == "tenant" && args.size() == 3 && args[1] == "remove") {
    return run(SettingsUse::kDatabase, [&](const CentralSettings& s) { return removeTenantCommand(s, args[2]); });
  }
  if (cmd == "command" && args.size() == 3) {
    return run(SettingsUse::kDatabase,
               [&](const CentralSettings& s) { return queueCommandFor(s, args[1], args[2]); });
  }
  if (cmd == "release" && args.size() == 3) {
    return run(SettingsUse::kRelease,
               [&](const CentralSettings& s) { return publishRelease(s, args[1], args[2], allow_downgrade); });
  }
  // Listing tokens has three words and is not matched here; it goes through the table branch
  // further down.
  bool token_args = cmd == "token" && args.size() == 4 && (args[1] == "add" || args[1] == "revoke");
  if (token_args) {
    return run(SettingsUse::kDatabase, [&](const CentralSettings& s) {
      // The leading "token" is dropped, so tokenCommand sees the subcommand as its first element.
      return tokenCommand(s, std::vector<std::string>(args.begin() + 1, args.end()));
    });
  }
  // Alerts have their own listing type and printers. This branch must come before the general one,
  // whose choice of table has no case for "alert" and would end at the token table.
  if (listing && cmd == "alert") {
    return run(SettingsUse::kDatabase, [&](const CentralSettings& s) -> Status {
      auto l = alertListing(s, args[2]);
      if (!l) return std::unexpected(l.error());
      std::fputs((json ? alertListingJson(*l) : alertListingText(*l)).c_str(), stdout);
      return {};
    });
  }
  // Leaving out listings lets "notify list EMAIL" through to the table branch. Other subcommand
  // words are not checked here but handed on to alertCommand or notifyCommand.
  if ((cmd == "alert" || cmd == "notify") && args.size() >= 3 && !listing) {
    return run(SettingsUse::kDatabase, [&](const CentralSettings& s) {
      std::vector<std::string> rest(args.begin() + 1, args.end());
      return cmd == "alert" ? alertCommand(s, rest) : notifyCommand(s, rest);
    });
  }
  if (listing) {
    return run(SettingsUse::kDatabase, [&](const CentralSettings& s) -> Status {
      // The last case stands for "token" without testing it. That holds because listing admits
      // five commands and "alert" has returned above.
      Result<Listing> table = cmd == "servers"    ? serversTable(s)
                              : cmd == "commands" ? commandsTable(s, args[1])
                              : cmd == "tenant"   ? tenantsTable(s)
                              : cmd == "notify"   ? notifyListing(s, args[2])
                                                  : tokenTable(s, args[2]);
      if (!table) return std::unexpected(table.error());
      std::fputs((json ? listingJson(*table) : listingText(*table)).c_str(), stdout);
      return {};
    });
  }
  // Reached by unknown commands and by known ones with the wrong number of words.
  std::fputs(kUsage, stderr);
  return 2;
}
