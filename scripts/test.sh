#!/bin/sh
# scripts/test.sh: the whole test run, on a fresh Debian machine as in CI.
#   1. installs the missing Debian packages (apt-get; sudo only when not root)
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build, every test through ctest
#      (skip with PZ_SKIP_ASAN=1, for local runs of the later steps only)
#   3. ThreadSanitizer build of the threaded tests (skip with PZ_SKIP_TSAN=1)
#   4. libFuzzer build with clang, each fuzz/*_fuzz target run for PZ_FUZZ_SECONDS (15) seconds
#      from its corpus fuzz/corpus/<name>/ when present (skip with PZ_SKIP_FUZZ=1)
# Fails on the first failing step. Build folders: build-asan, build-tsan, build-fuzz.
# PZ_JOBS=N limits the parallel build and test jobs (default: all cores).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${PZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
FUZZ_SECONDS=${PZ_FUZZ_SECONDS:-15}
# The suites whose tests run several threads of the server against each other.
TSAN_SUITES="BindFixture|Ring|RingTest|OsaThr|OsaMutex|StreamPort|RecWriter|PushTest|Db|LogTest|WsLoginTest|Mp4LoginTest|Mp4FanOut"
# One line per module that adds threaded suites.
TSAN_SUITES="$TSAN_SUITES|AppSession|AppDispatchTest|RecordQuery|RegistryEdit|AppSlowClient|AppIdle|AppOutput|AppPayload" # command service
TSAN_SUITES="$TSAN_SUITES|Ddns|EventPoll|TalkRelay|KlspReporter|SearcherReply|UdpServiceIdle" # network services
TSAN_SUITES="$TSAN_SUITES|ToneSim"                                                   # live audio
TSAN_SUITES="$TSAN_SUITES|EventTest|FenceTest|RouteTest|CoverRecv|CoverListener"      # alarms, monitors, uploads
TSAN_SUITES="$TSAN_SUITES|RmpTest|Kinds/RmpSlowReceiver"                             # playback
TSAN_SUITES="$TSAN_SUITES|StreamDoor|StreamDoorBound|StreamSlowViewers|StreamStaleViewer|RtspSlotTest" # stream delivery
TSAN_SUITES="$TSAN_SUITES|WebApi"                                                     # web console and API
TSAN_REGEX=${PZ_TSAN_REGEX:-^($TSAN_SUITES)\.}

step() {
    printf '\n==== %s\n' "$*"
}

# ---- 1. packages -------------------------------------------------------------------------------
PACKAGES="cmake make g++ clang libclang-rt-dev libgtest-dev libgmock-dev libbenchmark-dev \
libsqlite3-dev sqlite3 libopus-dev pkg-config ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base \
gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav python3 python3-websockets \
nlohmann-json3-dev python3-prometheus-client \
chromium dnsutils"

install_missing() {
    command -v dpkg-query >/dev/null 2>&1 || return 0
    missing=""
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing="$missing $p"
        fi
    done
    [ -n "$missing" ] || return 0
    SUDO=""
    [ "$(id -u)" = 0 ] || SUDO=sudo
    step "installing:$missing"
    $SUDO apt-get update
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
}

# shellcheck disable=SC2086
install_missing $PACKAGES

# ---- 2. ASan + UBSan ---------------------------------------------------------------------------
if [ "${PZ_SKIP_ASAN:-0}" != 1 ]; then
    step "ASan+UBSan build"
    # The default build type, as every developer builds (the warnings -Werror sees are the same).
    cmake -S "$ROOT" -B "$ROOT/build-asan" -DPZ_SANITIZE=ON
    cmake --build "$ROOT/build-asan" -j"$JOBS"

    step "tests (ASan+UBSan)"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ctest --test-dir "$ROOT/build-asan" -j"$JOBS" --output-on-failure --timeout 300
fi

# ---- 3. TSan -----------------------------------------------------------------------------------
# Some kernels randomise mappings more than TSan allows; setarch -R turns that off for the run.
NORAND=""
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
    NORAND="setarch $(uname -m) -R"
fi
if [ "${PZ_SKIP_TSAN:-0}" != 1 ]; then
    step "TSan build"
    cmake -S "$ROOT" -B "$ROOT/build-tsan" -DPZ_TSAN=ON
    cmake --build "$ROOT/build-tsan" -j"$JOBS"
    step "threaded tests (TSan): $TSAN_REGEX"
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    # ctest starts each test program itself; the wrapper applies to all of them.
    $NORAND ctest --test-dir "$ROOT/build-tsan" -j"$JOBS" --output-on-failure --timeout 300 \
        -R "$TSAN_REGEX"
fi

# ---- 4. fuzz -----------------------------------------------------------------------------------
if [ "${PZ_SKIP_FUZZ:-0}" != 1 ]; then
    step "fuzz build (clang)"
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$ROOT/build-fuzz" -DPZ_FUZZ=ON -DPZ_TESTS=OFF \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$ROOT/build-fuzz" -j"$JOBS"
    mkdir -p "$ROOT/build-fuzz/artifacts"
    for src in "$ROOT"/fuzz/*_fuzz.cpp; do
        [ -f "$src" ] || continue
        name=$(basename "$src" .cpp)
        bin="$ROOT/build-fuzz/fuzz/$name"
        if [ ! -x "$bin" ]; then
            echo "fuzz target $name was not built" >&2
            exit 1
        fi
        # The run's own corpus folder, seeded from the committed one, so the tree stays clean.
        work="$ROOT/build-fuzz/corpus/$name"
        mkdir -p "$work"
        if [ -d "$ROOT/fuzz/corpus/$name" ]; then
            cp -R "$ROOT/fuzz/corpus/$name/." "$work/"
        fi
        step "fuzz $name (${FUZZ_SECONDS}s)"
        "$bin" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="$ROOT/build-fuzz/artifacts/$name-" -print_final_stats=1 "$work"
    done
fi

step "all tests passed"
