# tarvo-velmar — build, test and install.
#   make          install missing build dependencies (as root), configure, build
#   make test     the same, then run every test
#   make try      watch the tool work in a private sandbox (root; the real hosts file is never touched)
#   sudo make install

BUILD     ?= build
PREFIX    ?= /usr/local
DESTDIR   ?=
CMAKE_ARGS ?=

# Debian packages the build and the tests need.
DEB_PACKAGES := g++ cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev \
                nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev \
                openssl util-linux iproute2 ca-certificates zlib1g-dev

.PHONY: all deps configure build test try install clean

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

try: build
	@tests/try.sh $(BUILD)/tarvo-velmar

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
