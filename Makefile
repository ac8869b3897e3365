# tarvo-velmar — build, test, install and package.
#   make               the tool alone, build/tarvo-velmar (installs missing build packages as root)
#   make test          the unit and end-to-end tests (their own build, warnings are errors)
#   make check         make test, the block in Debian's Chromium (make check-browser), the Debian
#                      package with lintian and its end-to-end scenario, the units under a real
#                      systemd (make check-systemd), the tests again under ASan+UBSan, a short run
#                      of each fuzzer, and the Mac build's checks that run on Linux, make
#                      check-macos (what CI runs)
#   make check-browser the block in a real browser: Debian's Chromium, headless, in a sandbox (root;
#                      installs chromium, chromium-driver, python3 and libnss3-tools for it alone)
#   make check-macos   the program built with clang and libc++ and the macOS profile, run as on a
#                      Mac in a sandbox; the built-in list assembled for arm64 and x86_64 macOS;
#                      every source, the tests' included, checked as a Mac build compiles it
#   make check-systemd the package, make install, the daily job and the dnsmasq units under a real
#                      systemd, booted in a throw-away container (root; part of make check)
#   make try           watch the tool work in a private sandbox (root; the real hosts file is never touched)
#   make install       the tool, its manual page and the daily update units (root); make uninstall removes them
#   make deb           build/tarvo-velmar_<version>_<arch>.deb, checked with lintian; the version
#                      of a build for the placeholder list host ends in ~nohost
#   make deb-test      that package, and one built for a test host in build-deb-host, installed,
#                      upgraded, used and removed in a sandbox (root)
#   make publish-list  build/tools/publish-list, which makes a list to publish (docs/list-server.md)
#   make install-publish-list   installs it as $(PREFIX)/bin/publish-list, on the list server (root)
#   make builtin-list  data/hosts.txt, the built-in list, made again by publish-list from the filter
#                      lists of Debian's uBlock Origin package (data/README.md; needs apt-get and dpkg-deb)
#   make list-report   how many of the tracker hosts pages load the built-in list blocks, whether it
#                      blocks any host it must not, and its size against the last release's
#   make fuzz          run each fuzzer for FUZZ_SECONDS (default 600; fetches clang 16 as root;
#                      on macOS give LLVM's clang: FUZZ_CC=$(brew --prefix llvm)/bin/clang FUZZ_CXX=...++)
#   make bench         run the benchmarks and the whole-process timings, ending with the table of
#                      the daily state against its floor (root; see docs/performance.md)
#   make bench-lookups what the block costs name lookups: glibc alone, with nscd and with
#                      systemd-resolved, musl and Go, with a stand-in DNS server (root)
#   make bench-browsers what the block does in Debian's Chromium and Firefox ESR and what it costs
#                      Chromium: secure DNS, on and off in running browsers, start-up, the hosts
#                      file's size limit (root; about 25 minutes; not part of make bench)
#
# Settings, on the command line (make VAR=value):
#   TARVO_LIST_HOST  the host the list is fetched from, https://<host>/tarvo-velmar/hosts.txt.
#                    Kept by the build once given; the default is a placeholder that serves
#                    nothing, so updates fail and the daily timer is not enabled.
#   PREFIX           install prefix (/usr/local); with /usr the units go to /usr/lib/systemd/system,
#                    else to /etc/systemd/system. Give the same PREFIX to make uninstall.
#   DESTDIR          staging directory for make install and make uninstall
#   CMAKE_ARGS       more arguments for cmake; a change re-configures
#   TEST_JOBS        how many tests run at once (the machine's cores)
#
# On macOS the packages come from Homebrew (brew install, as the user: Homebrew does not run as
# root, so run make before sudo make install); make check is make test, the sanitizer run and,
# given FUZZ_CXX, the fuzzers.

BUILD       ?= build
TEST_BUILD  ?= build-test
ASAN_BUILD  ?= build-asan
DEB_BUILD   ?= build-deb
DEB_HOST_BUILD ?= build-deb-host
FUZZ_BUILD  ?= build-fuzz
BENCH_BUILD ?= build-bench
MACOS_BUILD ?= build-macos
MACOS_SOURCES_BUILD ?= build-macos-sources
PREFIX      ?= /usr/local
DESTDIR     ?=
TARVO_LIST_HOST ?=
CMAKE_ARGS  ?=
FUZZ_SECONDS ?= 600
FUZZ_SMOKE_SECONDS ?= 15
FUZZ_JOBS ?= 2
BENCH_ARGS ?=
BENCH_RUNS ?= 30
# How many tests ctest runs at once: one per core.
TEST_JOBS ?= $(shell getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

UNAME := $(shell uname -s)

ifeq ($(UNAME),Darwin)
# Homebrew's formulae. libcurl is the system's (the program loads
# the system's libcurl when it runs); the tests' OpenSSL is Homebrew's.
BUILD_PACKAGES := cmake ninja pkg-config nlohmann-json
TEST_PACKAGES := $(BUILD_PACKAGES) googletest openssl@3
BENCH_PACKAGES := $(BUILD_PACKAGES) google-benchmark hyperfine gnu-time
LOOKUP_BENCH_PACKAGES := $(BENCH_PACKAGES)
# Where Homebrew lives, also for root, whose PATH may not lead to it.
BREW_PREFIX := $(shell brew --prefix 2>/dev/null || \
                 for p in /opt/homebrew /usr/local; do [ -x $$p/bin/brew ] && echo $$p && break; done)
PLATFORM_ARGS := $(if $(BREW_PREFIX),-DCMAKE_PREFIX_PATH=$(BREW_PREFIX))
TEST_PLATFORM_ARGS := $(PLATFORM_ARGS) $(if $(BREW_PREFIX),-DOPENSSL_ROOT_DIR=$(BREW_PREFIX)/opt/openssl@3)
# Apple's clang has no leak detector: asking for it stops every test.
SANITIZER_ENV := ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Apple's clang has no libFuzzer: the fuzzers run only with LLVM's clang given.
FUZZ_CC ?=
FUZZ_CXX ?=
else
# Debian packages each kind of target needs; a target installs its own
# (as root) and nothing more.
BUILD_PACKAGES := g++ cmake ninja-build pkg-config libcurl4-openssl-dev nlohmann-json3-dev ca-certificates
# The tests: GoogleTest; OpenSSL's library and command for the test list
# servers, zlib to compress their bodies; util-linux, iproute2, strace, acl,
# attr, e2fsprogs and procps for the sandbox; systemd for systemd-analyze (the
# units' checks); curl and passwd for the list server's refresh as
# docs/list-server.md sets it up, passwd also for the download's account that
# the scenarios make.
TEST_PACKAGES := $(BUILD_PACKAGES) libgtest-dev libgmock-dev libssl-dev openssl zlib1g-dev util-linux \
                 iproute2 strace acl attr e2fsprogs procps systemd curl passwd
# make deb: dpkg-shlibdeps and dpkg-buildflags, and lintian.
PACKAGING_PACKAGES := $(BUILD_PACKAGES) dpkg-dev lintian
# The fuzzers' compiler: libFuzzer comes with clang, and clang 16 is the
# first in Debian 12 that compiles libstdc++'s <expected> (see fuzz/toolchain.cmake).
FUZZ_PACKAGES := $(BUILD_PACKAGES) clang-16 libclang-rt-16-dev
# What `make bench` runs besides the build: hyperfine for the process timings,
# GNU time for peak memory, curl and openssl for the update's yardstick and
# its list server, iproute2 for the sandbox.
BENCH_PACKAGES := $(BUILD_PACKAGES) libbenchmark-dev hyperfine time curl openssl iproute2
# make bench-lookups: Debian's python3 for the stand-in DNS server
# (bench/dns_stand_in.py), and the other readers of the hosts file it
# measures: musl's getaddrinfo (musl-gcc) and Go's own resolver.
LOOKUP_BENCH_PACKAGES := $(BENCH_PACKAGES) python3 musl-tools golang-go
# Name lookups and a whole network: the nscd and dnsmasq scenarios of the
# tests and the lookup benchmark need these, and the list-server guide's run
# its web server (nginx-common holds nginx's units); as root they are
# installed without starting or enabling them (tests/daemon-deps.sh), else
# those scenarios skip.
DAEMON_PACKAGES := nscd dnsmasq-base bind9-dnsutils nginx-common nginx
# make check-browser: Debian's Chromium and its WebDriver, Python for the stand-in web and
# DNS-over-HTTPS servers, and certutil for the test authority in Chromium's certificate store.
BROWSER_PACKAGES := chromium chromium-driver python3 libnss3-tools
# make bench-browsers: the same and Firefox ESR, in the sandbox of the benchmarks (procps for
# the browsers' processes).
BROWSER_BENCH_PACKAGES := $(BENCH_PACKAGES) $(BROWSER_PACKAGES) firefox-esr util-linux iproute2 procps
# make check-systemd: systemd-nspawn, at the version of the machine's systemd (the container
# boots this machine's own systemd), and the dnsmasq that its path unit reloads; installed as
# root without starting them, like DAEMON_PACKAGES.
SYSTEMD_VERSION = $(shell dpkg-query -W -f='$${Version}' systemd 2>/dev/null)
SYSTEMD_CHECK_PACKAGES = systemd-container=$(SYSTEMD_VERSION) dnsmasq
# The lookup benchmark through systemd-resolved: its packages are fetched, not installed, and
# installed only into the benchmark's container, so that the machine keeps its own resolver.
RESOLVED_PACKAGES = systemd-resolved=$(SYSTEMD_VERSION) libnss-resolve=$(SYSTEMD_VERSION)
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
FUZZ_CC ?= clang-16
FUZZ_CXX ?= clang++-16
# make check-macos: clang with LLVM's libc++, which stands in for Xcode's.
MACOS_CHECK_PACKAGES := $(TEST_PACKAGES) clang-16 libc++-16-dev libc++abi-16-dev
PLATFORM_ARGS :=
TEST_PLATFORM_ARGS :=
endif

# $(call list_host,DIR): the list host the build in DIR was configured with,
# as a shell command substitution.
list_host = $$(sed -n 's/^TARVO_LIST_HOST:STRING=//p' $(1)/CMakeCache.txt)

# What every build is configured with: the list host when given (the build
# keeps it otherwise), then the caller's own arguments.
HOST_ARG := $(if $(TARVO_LIST_HOST),-DTARVO_LIST_HOST=$(TARVO_LIST_HOST))
TOOL_ARGS := -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DTARVO_BUILD_TESTS=OFF $(PLATFORM_ARGS) $(HOST_ARG) $(CMAKE_ARGS)
# The test tree at -O1: it compiles in a fifth less time than at -O2 and its
# tests run as fast.
TEST_ARGS := -DTARVO_WERROR=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" $(TEST_PLATFORM_ARGS) $(HOST_ARG) $(CMAKE_ARGS)
ASAN_ARGS := -DTARVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" $(TEST_PLATFORM_ARGS) \
  $(HOST_ARG) $(CMAKE_ARGS)
# The package: installed under /usr, built with Debian's hardening flags.
DEB_BASE_ARGS := -DCMAKE_INSTALL_PREFIX=/usr -DTARVO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=None \
  "-DCMAKE_CXX_FLAGS=$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS) $$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)" \
  "-DCMAKE_C_FLAGS=$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS) $$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)"
# It is built for the list host that the tool's build keeps (make deb
# configures that build first, with the host when one is given).
DEB_ARGS := $(DEB_BASE_ARGS) -DTARVO_LIST_HOST=$(call list_host,$(BUILD)) $(CMAKE_ARGS)
# make deb-test installs over the package a second one, built for a host of
# its own: this one, in the reserved .example domain, where nothing answers.
DEB_TEST_HOST := listas.prueba-tarvo.example
DEB_HOST_ARGS := $(DEB_BASE_ARGS) -DTARVO_LIST_HOST=$(DEB_TEST_HOST) $(CMAKE_ARGS)
FUZZ_ARGS := -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DTARVO_BUILD_FUZZERS=ON \
  -DTARVO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo $(PLATFORM_ARGS)
BENCH_CMAKE_ARGS := -DTARVO_BUILD_BENCHMARKS=ON -DTARVO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  $(PLATFORM_ARGS)
# The Mac's program as far as Linux can build it: clang with libc++, the
# macOS profile, every production file, no tests; unoptimised, for speed.
MACOS_ARGS := -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
  -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DTARVO_PROFILE=macos -DTARVO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug \
  $(HOST_ARG) $(CMAKE_ARGS)
# The compile commands of a Mac's test build, which tests/darwin-sources.sh
# checks without building anything: clang with libc++, the macOS profile,
# the tests, warnings as errors.
MACOS_SOURCES_ARGS := -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
  -DTARVO_PROFILE=macos -DTARVO_BUILD_TESTS=ON -DTARVO_WERROR=ON -DCMAKE_BUILD_TYPE=Debug $(HOST_ARG) $(CMAKE_ARGS)

# $(call package,BUILD_DIR,OUTPUT_DIR): builds the package of BUILD_DIR into
# OUTPUT_DIR (dist/debian/build.sh names it), records its path in
# BUILD_DIR/package-file, and checks it with lintian (dist/debian/lint.sh:
# as the user who asked for root through sudo, when one did).
define package
	cmake --build $(1) --target tarvo-velmar
	@mkdir -p $(2)
	dist/debian/build.sh $(1) $(2) > $(1)/package-file
	dist/debian/lint.sh $$(cat $(1)/package-file)
endef

ifeq ($(UNAME),Darwin)
# $(call packages,LIST,WHAT): installs what LIST lacks with Homebrew, which
# runs only as the user, saying they are for WHAT; as root it checks nothing
# (make, run first as the user, installed them), and without Homebrew it says
# what to install.
define packages
	@if [ "$$(id -u)" != 0 ]; then \
	  if ! command -v brew >/dev/null 2>&1; then \
	    echo "Homebrew not found; install these for $(2):" $(1) "(https://brew.sh, then brew install" $(1)")"; \
	  else \
	    missing=$$(for p in $(1); do brew list --versions $$p >/dev/null 2>&1 || echo $$p; done); \
	    if [ -n "$$missing" ]; then echo "Installing the packages for $(2) with Homebrew:" $$missing; brew install $$missing; fi; \
	  fi; \
	fi
endef
else
# $(call packages,LIST,WHAT): installs what LIST lacks (apt-get, as root),
# saying they are for WHAT and showing apt's own progress, or says how to.
define packages
	@missing=$$(for p in $(1); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing the packages for $(2) with apt-get (a few minutes the first time):" $$missing; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get -o DPkg::Lock::Timeout=600 update && \
	    apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends $$missing; \
	  else \
	    echo "Missing packages for $(2):" $$missing; \
	    echo "Install them as root with: apt-get install" $$missing; \
	    exit 1; \
	  fi; \
	fi
endef
endif

# The last line of make test and make test-asan for an ordinary user.
ifeq ($(UNAME),Darwin)
NOT_ROOT_NOTE := Skipped as an ordinary user: the unit tests of the lock, the data directory, file \
  ownership and the download's account, which need root; run them all as root: sudo make test
else
NOT_ROOT_NOTE := Skipped as an ordinary user: the end-to-end scenarios and the unit tests of the lock, \
  the data directory, file ownership and the download's account, which need root; run them all \
  as root: sudo make test
endif

# $(call scenario,DIR,SCRIPT ARGS): runs an end-to-end scenario with the list
# host of the build in DIR and the cmake that made it. Its status 77 says it
# cannot run here (it needs root): a skip, not a failure.
define scenario
	@TARVO_CMAKE=cmake TARVO_LIST_HOST="$(call list_host,$(1))" bash $(2); rc=$$?; [ $$rc = 0 ] || [ $$rc = 77 ]
endef

# $(call configure,DIR,ARGS): runs cmake for DIR when it has not been
# configured yet or when ARGS differ from the last run's.
define configure
	@mkdir -p $(1); set -- $(2); printf '%s\n' "$$@" > $(1)/.cmake-args.new; \
	if [ -f $(1)/build.ninja ] && cmp -s $(1)/.cmake-args.new $(1)/.cmake-args; then \
	  rm -f $(1)/.cmake-args.new; \
	else \
	  echo "cmake -S . -B $(1) -G Ninja $$*"; \
	  cmake -S . -B $(1) -G Ninja "$$@" && mv $(1)/.cmake-args.new $(1)/.cmake-args; \
	fi
endef

.PHONY: all deps configure build test check test-asan deb deb-test fuzz fuzz-smoke bench try \
        publish-list install-publish-list builtin-list list-report install uninstall clean daemon-deps bench-lookups \
        check-macos check-systemd check-browser bench-browsers

all: build

deps:
	$(call packages,$(BUILD_PACKAGES),the build)

configure: deps
	$(call configure,$(BUILD),$(TOOL_ARGS))

build: configure
	cmake --build $(BUILD) --target tarvo-velmar

publish-list: configure
	cmake --build $(BUILD) --target publish-list

# On the list server (docs/list-server.md): publish-list in $(PREFIX)/bin,
# where the refresh script of that guide runs it. DESTDIR is honoured.
install-publish-list: publish-list
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --component publish-list --strip

# The built-in list: EasyList and EasyPrivacy, and uBlock Origin's own
# filters, privacy and unbreak lists read as a complement to them, from
# Debian's uBlock Origin package, fetched and unpacked in a temporary
# directory that goes away afterwards, with the tracker hosts of
# data/vendor-hosts.txt; made into data/hosts.txt by publish-list, which
# replaces it whole and only with a list the tool accepts (data/README.md).
BUILTIN_LIST_PACKAGE := webext-ublock-origin-firefox

builtin-list: publish-list
	@set -eu; \
	tmp=$$(mktemp -d); trap 'rm -rf "$$tmp"' EXIT; trap 'exit 1' HUP INT TERM; \
	(cd "$$tmp" && apt-get download -q $(BUILTIN_LIST_PACKAGE)); \
	deb=$$(find "$$tmp" -maxdepth 1 -name '$(BUILTIN_LIST_PACKAGE)_*.deb'); \
	echo "$(BUILTIN_LIST_PACKAGE) $$(dpkg-deb -f "$$deb" Version)"; \
	dpkg-deb -x "$$deb" "$$tmp/root"; \
	assets=$$(find "$$tmp/root" -type d -path '*/uBlock0@raymondhill.net/assets' | head -n 1); \
	for list in thirdparties/easylist/easylist.txt thirdparties/easylist/easyprivacy.txt \
	            ublock/filters.min.txt ublock/privacy.min.txt ublock/unbreak.min.txt; do \
	  [ -n "$$assets" ] && [ -f "$$assets/$$list" ] || { echo "$$list not found in $(BUILTIN_LIST_PACKAGE)"; exit 1; }; \
	done; \
	$(BUILD)/tools/publish-list --builtin -o data/hosts.txt \
	  "$$assets/thirdparties/easylist/easylist.txt" "$$assets/thirdparties/easylist/easyprivacy.txt" \
	  --complement "$$assets/ublock/filters.min.txt" --complement "$$assets/ublock/privacy.min.txt" \
	  --complement "$$assets/ublock/unbreak.min.txt"

# What the built-in list blocks of the tracker hosts that pages load and of
# the hosts it must never block, and its size against the last release's
# (tools/list_report.sh; no build, no root, no network).
list-report:
	@tools/list_report.sh .

daemon-deps:
ifneq ($(UNAME),Darwin)
	@tests/daemon-deps.sh --for="the name-lookup, DNS server and list-server scenarios" $(DAEMON_PACKAGES)
endif

test: daemon-deps
	$(call packages,$(TEST_PACKAGES),the tests)
	$(call configure,$(TEST_BUILD),$(TEST_ARGS))
	cmake --build $(TEST_BUILD)
	@echo "cd $(TEST_BUILD) && ctest --output-on-failure -j$(TEST_JOBS)"; \
	cd $(TEST_BUILD) && ctest --output-on-failure -j$(TEST_JOBS); rc=$$?; \
	[ "$$(id -u)" = 0 ] || echo "$(NOT_ROOT_NOTE)"; exit $$rc

check: test
ifneq ($(UNAME),Darwin)
	@$(MAKE) --no-print-directory check-browser
	@$(MAKE) --no-print-directory check-macos
	@$(MAKE) --no-print-directory deb-test
	@$(MAKE) --no-print-directory check-systemd
endif
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory fuzz-smoke

# The block in a real browser (tests/e2e/browser.sh, root): Debian's Chromium, headless, in the
# end-to-end sandbox with stand-in DNS, DNS-over-HTTPS and web servers, through on and off in
# each of its resolver modes. Its packages are installed for this target alone; where they
# cannot be, the scenario skips and says so.
check-browser: daemon-deps
ifneq ($(UNAME),Darwin)
	$(call packages,$(TEST_PACKAGES),the tests)
	-$(call packages,$(BROWSER_PACKAGES),the browser check)
	$(call configure,$(TEST_BUILD),$(TEST_ARGS))
	cmake --build $(TEST_BUILD) --target tarvo-velmar
	$(call scenario,$(TEST_BUILD),tests/e2e/browser.sh $(TEST_BUILD)/tarvo-velmar .)
endif

# The Mac build's checks that run on Linux. Every production file compiled
# and linked with clang and LLVM's libc++, which stands in for Xcode's C++
# library but not for Darwin's C headers (there are none here: Linux's are
# used); that program, built with the macOS profile, installed and run as on
# a Mac in a sandbox (tests/e2e/macos.sh, root only); the built-in list
# assembled for arm64 and x86_64 macOS (tests/mach-o.sh); and every source,
# the tests' included, and the macOS file of what differs, compiled but not
# linked with the test build's warnings as errors, with Darwin's widths of
# mode_t and the other file-status types and stand-ins for the Darwin
# declarations they use, the tests also with __linux__ undefined
# (tests/darwin-sources.sh, which says what it cannot catch).
check-macos:
	$(call packages,$(MACOS_CHECK_PACKAGES),the macOS checks)
	@echo "clang and libc++ with Linux's C headers (Darwin's are not here), the macOS profile:"
	$(call configure,$(MACOS_BUILD),$(MACOS_ARGS))
	cmake --build $(MACOS_BUILD)
	tests/mach-o.sh clang-16 .
	$(call scenario,$(MACOS_BUILD),tests/e2e/macos.sh $(MACOS_BUILD)/tarvo-velmar .)
	$(call configure,$(MACOS_SOURCES_BUILD),$(MACOS_SOURCES_ARGS))
	tests/darwin-sources.sh $(MACOS_SOURCES_BUILD) .

# The unit and end-to-end tests again, built with AddressSanitizer and UBSan;
# any report aborts the test that made it.
test-asan: daemon-deps
	$(call packages,$(TEST_PACKAGES),the tests)
	$(call configure,$(ASAN_BUILD),$(ASAN_ARGS))
	cmake --build $(ASAN_BUILD)
	@echo "cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j$(TEST_JOBS)"; \
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j$(TEST_JOBS); rc=$$?; \
	[ "$$(id -u)" = 0 ] || echo "$(NOT_ROOT_NOTE)"; exit $$rc

deb: configure
	$(call packages,$(PACKAGING_PACKAGES),the Debian package and lintian)
	$(call configure,$(DEB_BUILD),$(DEB_ARGS))
	$(call package,$(DEB_BUILD),$(BUILD))

# The package installed, upgraded, used and removed with dpkg and apt-get in
# a private sandbox; the second package, for a host of its own, is installed
# over it.
deb-test: deb
	$(call packages,$(TEST_PACKAGES),the tests)
	$(call configure,$(DEB_HOST_BUILD),$(DEB_HOST_ARGS))
	$(call package,$(DEB_HOST_BUILD),$(DEB_HOST_BUILD))
	$(call scenario,$(DEB_BUILD),tests/e2e/package.sh $$(cat $(DEB_BUILD)/package-file) . \
	  $$(cat $(DEB_HOST_BUILD)/package-file))

# The package, make install and make uninstall, the daily job under its real hardening and
# the dnsmasq units, each scenario in a container that boots this machine's own systemd on a
# throw-away overlay of its file system (tests/systemd/lib.sh); the machine is left as it was.
# The package is upgraded to the same program built for a list host; make install runs the
# install rules of the test build and of that build. Skipped without root or systemd-nspawn.
check-systemd: deb
ifneq ($(UNAME),Darwin)
	@tests/daemon-deps.sh --for="the scenarios under a real systemd" $(SYSTEMD_CHECK_PACKAGES) $(DAEMON_PACKAGES)
	$(call packages,$(TEST_PACKAGES),the tests)
	$(call configure,$(DEB_HOST_BUILD),$(DEB_HOST_ARGS))
	$(call package,$(DEB_HOST_BUILD),$(DEB_HOST_BUILD))
	$(call configure,$(TEST_BUILD),$(TEST_ARGS))
	cmake --build $(TEST_BUILD) --target tarvo-velmar
	$(call scenario,$(DEB_HOST_BUILD),tests/systemd/package.sh $$(cat $(DEB_BUILD)/package-file) \
	  $$(cat $(DEB_HOST_BUILD)/package-file) .)
	$(call scenario,$(TEST_BUILD),tests/systemd/install.sh $(TEST_BUILD) .)
	$(call scenario,$(DEB_HOST_BUILD),tests/systemd/install.sh $(DEB_HOST_BUILD) .)
	$(call scenario,$(DEB_HOST_BUILD),tests/systemd/dnsmasq.sh $$(cat $(DEB_HOST_BUILD)/package-file) .)
	$(call scenario,$(DEB_HOST_BUILD),tests/systemd/update.sh $$(cat $(DEB_HOST_BUILD)/package-file) .)
endif

fuzz:
ifeq ($(UNAME),Darwin)
	@[ -n "$(FUZZ_CXX)" ] || { echo "Apple's clang has no libFuzzer: brew install llvm, then"; \
	  echo "make fuzz FUZZ_CC=\$$(brew --prefix llvm)/bin/clang FUZZ_CXX=\$$(brew --prefix llvm)/bin/clang++"; exit 1; }
else
	$(call packages,$(FUZZ_PACKAGES),the fuzzers)
endif
	$(call configure,$(FUZZ_BUILD),$(FUZZ_ARGS))
	cmake --build $(FUZZ_BUILD) --target fuzzers
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# Inside `make check`: a short run of each fuzzer. Without root and without
# clang 16 it is skipped rather than failed, and on macOS without FUZZ_CXX.
fuzz-smoke:
ifeq ($(UNAME),Darwin)
	@if [ -n "$(FUZZ_CXX)" ]; then \
	  $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS); \
	else \
	  echo "Apple's clang has no libFuzzer: fuzzer smoke run skipped (brew install llvm and give FUZZ_CC and FUZZ_CXX)"; \
	fi
else
	@if [ "$$(id -u)" = 0 ] || command -v clang++-16 >/dev/null; then \
	  $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS); \
	else \
	  echo "clang++-16 missing: fuzzer smoke run skipped (as root: apt-get install clang-16 libclang-rt-16-dev)"; \
	fi
endif

# The lookup benchmark runs first (docs/performance.md has its figures).
bench: bench-lookups
	$(call packages,$(BENCH_PACKAGES),the benchmarks)
	$(call configure,$(BENCH_BUILD),$(BENCH_CMAKE_ARGS))
	cmake --build $(BENCH_BUILD) --target tarvo_bench tarvo_parse_peak tarvo-velmar
	$(BENCH_BUILD)/bench/tarvo_bench $(BENCH_ARGS)
	bench/process.sh $(BENCH_BUILD)/tarvo-velmar $(BENCH_RUNS)
	bench/floor.sh $(BENCH_BUILD)/tarvo-velmar $(BENCH_RUNS)

# The lookup programs for musl and Go go to $(BENCH_BUILD)/lookups, with Go's
# build cache; resolved's packages to $(BENCH_BUILD)/resolved, which apt's own
# user, _apt, may write, since apt fetches as that user.
LOOKUP_HELPERS = $(abspath $(BENCH_BUILD))/lookups

bench-lookups: daemon-deps
	$(call packages,$(LOOKUP_BENCH_PACKAGES),the lookup benchmark)
	$(call configure,$(BENCH_BUILD),$(BENCH_CMAKE_ARGS))
	cmake --build $(BENCH_BUILD) --target tarvo-velmar
ifneq ($(UNAME),Darwin)
	@mkdir -p $(LOOKUP_HELPERS)
	musl-gcc -static -O2 -Wall -Wextra -o $(LOOKUP_HELPERS)/lookup-musl bench/lookup.c
	cd bench && CGO_ENABLED=0 GOENV=off GOCACHE=$(LOOKUP_HELPERS)/go-cache GOPATH=$(LOOKUP_HELPERS)/go \
	  go build -o $(LOOKUP_HELPERS)/lookup-go lookup.go
endif
	bench/lookups.sh $(BENCH_BUILD)/tarvo-velmar $(BENCH_RUNS) $(LOOKUP_HELPERS)
ifneq ($(UNAME),Darwin)
	@tests/daemon-deps.sh --for="the lookup benchmark under a real systemd" $(SYSTEMD_CHECK_PACKAGES)
	rm -rf $(BENCH_BUILD)/resolved && mkdir -p $(BENCH_BUILD)/resolved && \
	  { ! id -u _apt > /dev/null 2>&1 || chown _apt $(BENCH_BUILD)/resolved; } && \
	  cd $(BENCH_BUILD)/resolved && apt-get download -q $(RESOLVED_PACKAGES)
	bench/resolved.sh $(BENCH_BUILD)/tarvo-velmar $(BENCH_BUILD)/resolved $(BENCH_RUNS)
endif

# What the block does in real browsers and what it costs Chromium (bench/browsers.sh; the
# figures are in docs/performance.md). BROWSER_PARTS names some of its parts.
BROWSER_PARTS ?= secure,start,size,timing

bench-browsers:
ifneq ($(UNAME),Darwin)
	$(call packages,$(BROWSER_BENCH_PACKAGES),the browser benchmark)
	$(call configure,$(BENCH_BUILD),$(BENCH_CMAKE_ARGS))
	cmake --build $(BENCH_BUILD) --target tarvo-velmar
	bench/browsers.sh $(BENCH_BUILD)/tarvo-velmar $(BROWSER_PARTS)
endif

# The demo publishes a list with publish-list and updates from it, so it
# needs the list host the tool was built for.
try: build
	cmake --build $(BUILD) --target publish-list
	@tests/try.sh $(BUILD)/tarvo-velmar $(BUILD)/tools/publish-list \
	  "$(call list_host,$(BUILD))"

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --strip

# Removes what `make install` with the same PREFIX and DESTDIR put down.
uninstall: configure
	DESTDIR=$(DESTDIR) cmake -P $(BUILD)/uninstall.cmake

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(ASAN_BUILD) $(DEB_BUILD) $(DEB_HOST_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) \
	  $(MACOS_BUILD) $(MACOS_SOURCES_BUILD)
