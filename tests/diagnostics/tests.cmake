# The connection diagnostics core, against the kernel's own ICMP and routing in network
# namespaces the tests build (root; they skip where namespaces cannot be made), with
# tracepath as the oracle of the route. The script runs on a worker: ThreadSanitizer runs
# them too.
kalvo_test(diagnostics_tests
  SOURCES ${KALVO_TEST_DIR}/DiagnosticTest.cpp
  LIBS support
  LABELS threads
  TIMEOUT 180)
