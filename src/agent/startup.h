#pragma once
// Start-up: settings from the environment, console colours, deployment settings.

#include <string>

#include "agent/state.h"

// The default when `name` is unset or empty; otherwise true exactly for "1"
// or any letter case of "true".
bool getEnvBool(const char* name, bool fallback);

// Makes the process safe to start children from, before anything else runs:
// opens /dev/null on any of descriptors 0, 1 and 2 that is closed (so no pipe
// ever lands there) and restores the default SIGCHLD disposition (an inherited
// "ignore" makes the kernel reap children before their status is read).
// Returns true when standard output was among them (the run's output is lost).
bool prepareProcess();

// The exit status once standard output is flushed: `status`, or 1 with one
// line on standard error when that output was lost (closed at start-up or a
// failed write, e.g. on a full disk).
int finishOutput(int status, bool stdout_was_closed);

// Fills config_file, local_only, send_to_api, the colours, the host root and
// the deployment settings, and sets the bound of every child from
// `tool_timeout_s`. Fails when the settings file could not be used; the run
// then goes on with the built-in settings and warns.
[[nodiscard]] Status initStartup(AgentState& st);
