#!/usr/bin/env bash
# The long run of the crash-consistency test: many scenarios of leaders and
# workers whose commands are killed with SIGKILL at random moments, each
# checked against the database invariants and driven to done afterwards.
#
#   bash bench/crash_soak.sh [scenarios] [rounds] [seed]
#
# scenarios  fresh databases and repositories, one after another (default 200)
# rounds     the most rounds of 3 to 5 parallel commands per scenario
#            (default 300); each scenario stops its chaos after a random
#            number of them, or when its run is done, and the leader's loop
#            finishes the rest
# seed       the seed of the random choices (default: from the clock); the
#            test prints it, and CRASH_SEED=<seed> replays the same choices
#
# The same settings as environment variables of the test binary:
# CRASH_SCENARIOS, CRASH_ROUNDS, CRASH_SEED, and CRASH_KILL_MS (the longest
# delay before a kill, default 60). Builds the dev tree first.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset dev >/dev/null
cmake --build --preset dev --target e2e_tests >/dev/null
export CRASH_SCENARIOS=${1:-200} CRASH_ROUNDS=${2:-300}
if [[ -n ${3:-} ]]; then export CRASH_SEED=$3; fi
exec build/dev/e2e_tests --gtest_filter='CrashConsistency.KilledWorkersAndLeadersLeaveARunThatIsConsistentAndStillFinishes'
