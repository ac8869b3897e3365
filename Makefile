# tarvo-velmar — build, test and install.
#   make          install missing build dependencies (as root), configure, build
#   make test     the same, then run every test; again under ASan+UBSan; a short run of each fuzzer
#   make fuzz     run each fuzzer for FUZZ_SECONDS (default 600; fetches clang 16 as root)
#   make bench    run the benchmarks and the whole-process timings (root; see docs/performance.md)
#   make try      watch the tool work in a private sandbox (root; the real hosts file is never touched)
#   sudo make install

BUILD     ?= build
PREFIX    ?= /usr/local
DESTDIR   ?=
CMAKE_ARGS ?=
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_SMOKE_SECONDS ?= 15
FUZZ_JOBS ?= 2
BENCH_BUILD ?= build-bench
BENCH_ARGS ?=
BENCH_RUNS ?= 30

# Debian packages the build and the tests need.
DEB_PACKAGES := g++ cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev \
                nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev \
                openssl util-linux iproute2 ca-certificates zlib1g-dev acl strace

# The fuzzers' compiler, installed only by the targets that build them:
# libFuzzer comes with clang, and clang 16 is the first in Debian 12 that
# compiles libstdc++'s <expected> (see fuzz/toolchain.cmake).
FUZZ_PACKAGES := clang-16 libclang-rt-16-dev
# What `make bench` runs besides the build: hyperfine for the process timings,
# GNU time for peak memory.
BENCH_PACKAGES := hyperfine time
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: all deps configure build test test-asan fuzz-deps fuzz fuzz-smoke bench try install clean

all: build

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing build dependencies:" $$missing; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	  else \
	    echo "Missing build dependencies:" $$missing; \
	    echo "Install them with: sudo apt-get install" $$missing; \
	    exit 1; \
	  fi; \
	fi

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j2
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory fuzz-smoke

# The unit and end-to-end tests again, built with AddressSanitizer and UBSan;
# any report aborts the test that made it.
$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DTARVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" $(CMAKE_ARGS)

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD)
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j2

fuzz-deps:
	@$(MAKE) --no-print-directory deps DEB_PACKAGES="$(FUZZ_PACKAGES)"

$(FUZZ_BUILD)/build.ninja: | deps fuzz-deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DTARVO_BUILD_FUZZERS=ON \
	  -DTARVO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo

fuzz: deps fuzz-deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) --target fuzzers
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# Inside `make test`: a short run of each fuzzer. Without root and without
# clang 16 it is skipped rather than failed.
fuzz-smoke:
	@if [ "$$(id -u)" = 0 ] || command -v clang++-16 >/dev/null; then \
	  $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS); \
	else \
	  echo "clang++-16 missing: fuzzer smoke run skipped (sudo apt-get install $(FUZZ_PACKAGES))"; \
	fi

$(BENCH_BUILD)/build.ninja: | deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DTARVO_BUILD_BENCHMARKS=ON -DTARVO_BUILD_TESTS=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo

bench: deps $(BENCH_BUILD)/build.ninja
	@$(MAKE) --no-print-directory deps DEB_PACKAGES="$(BENCH_PACKAGES)"
	cmake --build $(BENCH_BUILD) --target tarvo_bench tarvo_parse_peak tarvo-velmar
	$(BENCH_BUILD)/bench/tarvo_bench $(BENCH_ARGS)
	bench/process.sh $(BENCH_BUILD)/tarvo-velmar $(BENCH_RUNS)

try: build
	@tests/try.sh $(BUILD)/tarvo-velmar

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
