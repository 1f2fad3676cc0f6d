# The README's commands.  PRESET picks the configuration (debug: sanitizers
# on; release; clang-debug); CMAKE_ARGS adds cache settings, e.g.
#   make test CMAKE_ARGS=-DPWD_POLICY_WERROR=ON
# LABEL runs one area of the suite (msg client server platform tools state
# service ecosystem faults), e.g. make test LABEL=server.
# Each target first installs the Debian packages its purposes need
# (deps/debian-packages.txt, through deps/install.sh).
PRESET ?= debug
CMAKE_ARGS ?=
LABEL ?=
DEPS = bash deps/install.sh

.PHONY: all build test test-long demo fuzz clean deps-build deps-test

all: build

deps-build:
	$(DEPS) build

deps-test:
	$(DEPS) build test deb systemd-test

build: deps-build
	cmake --preset $(PRESET) $(CMAKE_ARGS)
	cmake --build --preset $(PRESET)

LONG_HINT = the full-scale fault tests are not part of this run: make test-long runs them (build/long)

# JOBS=N runs N tests at a time (default: the CPUs this process may use);
# the heavy tests each count for two CPUs (tests/CMakeLists.txt), so on a
# two-CPU machine they run one at a time.  After the run, no process the
# suite started may be left (tests/support/check_no_leftovers.sh).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SUITE_RUN := $(shell echo $$$$-$$(date +%s%N))

test: deps-test
	cmake --preset $(PRESET) $(CMAKE_ARGS)
	cmake --build --preset $(PRESET)
	@status=0; PWD_POLICY_SUITE_RUN=$(SUITE_RUN) ctest --preset $(PRESET) -j $(JOBS) \
	  $(if $(LABEL),-L '^($(LABEL))$$') || status=$$?; \
	  sh tests/support/check_no_leftovers.sh $(SUITE_RUN) || status=1; \
	  echo "$(LONG_HINT)"; exit $$status

# The fault tests at full scale, in a build tree of their own; figures in
# docs/reliability.md.
test-long: deps-test
	cmake --preset long $(CMAKE_ARGS)
	cmake --build --preset long
	ctest --preset long

demo: deps-build
	cmake --preset release $(CMAKE_ARGS)
	cmake --build --preset release --target pwd-policy-server pwd-policy-client
	bash tools/demo.sh build/release/bin

# FUZZ_SECONDS=N make fuzz runs each target N seconds (default 60).
fuzz:
	$(DEPS) build fuzz
	cmake --preset fuzz $(CMAKE_ARGS)
	cmake --build --preset fuzz --target fuzz_codecs fuzz_server_read fuzz_client_read fuzz_transport \
	  fuzz_state_load
	bash fuzz/run.sh

# The full comparison, the scale test and the system-call counts, built as
# released.  BENCH_ARGS replaces the options, e.g. the short run of CI:
#   make bench BENCH_ARGS="--round-trips 2000 --clients 1,8 --repeats 1"
BENCH_ARGS ?= --repeats 7 --scale 10000 --syscalls \
              --systems pwd_policy,raw_uds,zeromq,nng,raw_uds_epoll
.PHONY: bench
bench:
	$(DEPS) build bench bench-peers
	cmake --preset release $(CMAKE_ARGS)
	cmake --build --preset release --target pwd-policy-bench pwd-policy-bench-registrations
	build/release/bin/pwd-policy-bench $(BENCH_ARGS)

# The suite for a device's CPU, built with Debian's cross compilers and run
# under qemu-user:  make cross ARCH=armhf   (ARCH: the toolchain files'
# names, cmake/toolchains/<arch>.cmake).  tools/cross/prepare_host.sh first
# installs and sets up what is missing.
CROSS_ARCHES := $(filter-out debian_cross,$(basename $(notdir $(wildcard cmake/toolchains/*.cmake))))
.PHONY: cross
cross:
	@if [ -z "$(filter $(CROSS_ARCHES),$(ARCH))" ] || [ "$(words $(ARCH))" != 1 ]; then \
	  echo "make cross: ARCH='$(ARCH)' has no toolchain file; supported: $(CROSS_ARCHES)" >&2; exit 2; fi
	bash tools/cross/prepare_host.sh $(ARCH)
	cmake --preset cross-$(ARCH) $(CMAKE_ARGS)
	cmake --build --preset cross-$(ARCH)
	ctest --preset cross-$(ARCH) -j $(JOBS)

clean:
	rm -rf build

# Debian packages (debian/), built from a copy of this tree into
# build/deb[-ARCH]/: `make deb`, or `make deb ARCH=armhf` with Debian's
# cross compilers.  A missing build dependency stops the build at once,
# named by dpkg-checkbuilddeps.
ARCH ?=
DEB_DIR = build/deb$(if $(ARCH),-$(ARCH))
.PHONY: deb
deb:
	bash debian/build_packages.sh $(DEB_DIR) $(ARCH)
