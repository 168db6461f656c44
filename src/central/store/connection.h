#pragma once
// How a request, and the upkeep, reach the database: the calling thread's
// own connection. Each worker thread holds one, opened on first use and
// again after it broke, so no two threads ever share one and no request
// waits for another's.

#include "base/error.h"
#include "central/http/fault.h"

class Db;
struct ServiceContext;

// The calling thread's connection; a fault (503, counted as a database
// error) when the database cannot be reached.
Step<Db*> workerDb(const ServiceContext& ctx);

// The fault a failed statement is answered with (503, "database error"),
// counted as a database error.
Fault databaseFault(const Error& e);
