# Read by ctest after the discovered GoogleTest cases (vardell_tests_TESTS),
# so that the suite can run in parallel (ctest -j): every test makes its own
# temporary directories, loopback ports, databases and binary copies, except
# the few below, which use something the machine has only once.

# Run alone, with no other test beside them:
# - Patroni's REST API is always 127.0.0.1:8008 for the agent, so these tests
#   hold that port (a fake or a real Patroni), and NoListener needs it free;
#   meanwhile any agent run of the default 03m section would reach it.
# - The SQL collector tests load one schema fixture (schema, replication slot,
#   database, extensions) into the shared cluster and compare cluster-wide
#   answers (databases and their owners, roles) between passes: databases and
#   roles that other tests create for themselves would show up in them.
# - The psqlrc test writes the postgres account's ~/.psqlrc, which every psql
#   started as that account reads.
set(vardell_serial_tests
  "^PatroniApiTest\\."
  "^PatroniLiveTest\\."
  "^PgCollectorsPostgresTest\\."
  "^PgLockWaitsPostgresTest\\."
  "^PsqlPostgresTest\\.PsqlrcOfThePostgresAccountChangesNothing$"
)

foreach(test IN LISTS vardell_tests_TESTS)
  foreach(pattern IN LISTS vardell_serial_tests)
    if(test MATCHES "${pattern}")
      set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
endforeach()
