#!/bin/sh
# The ten-minute blackout soak: four voice test peers under AddressSanitizer and UBSan, each
# with ZARNU_NET_IMPAIR="loss=10,jitter=50,blackout=120/5,blackout=300/5,blackout=480/5";
# no peer may crash, and within 10 s of each blackout's end every link is connected and
# every sink hears the three other tones. Kept out of CTest (the test is disabled there).
#
#   tests/voice/soak/run_blackout_soak.sh [build directory]
#
# The build directory defaults to build/soak, configured like the test build (Debug, with
# the sanitizers and the tests). Needs pulseaudio and python3 for the loopback server.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$root/build/soak}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARNU_SANITIZE=ON \
  -DZARNU_TESTS=ON >/dev/null
ninja -C "$build" -j "${JOBS:-2}" zarnu_voice_impair_tests voice_peer
cd "$build/tests/voice"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  exec ./zarnu_voice_impair_tests --gtest_also_run_disabled_tests \
  --gtest_filter=VoiceBlackout.DISABLED_ThreeBlackoutsInTenMinutes
