#pragma once

#include <chrono>

// Kept apart from daemon_support, which the benchmarks link too: this part needs gtest.
namespace zelk::daemon_test {

// Daemons of other tests on this host find a test's daemons by mDNS. A test that must meet only
// its own daemons calls this first and returns when it answers true: outside, it runs the
// current test again in a network namespace of its own (loopback only, bounded by `limit`) and
// reports that run's outcome, or skips when namespaces are not permitted; inside, it brings
// loopback up and answers false.
bool rerun_in_own_network(std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace zelk::daemon_test
