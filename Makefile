# The README's commands.  PRESET picks the configuration (debug: sanitizers
# on; release; clang-debug); CMAKE_ARGS adds cache settings, e.g.
#   make test CMAKE_ARGS=-DPWD_POLICY_WERROR=ON
PRESET ?= debug
CMAKE_ARGS ?=

.PHONY: all build test demo fuzz clean

all: build

build:
	cmake --preset $(PRESET) $(CMAKE_ARGS)
	cmake --build --preset $(PRESET)

test: build
	ctest --preset $(PRESET)

demo:
	cmake --preset release $(CMAKE_ARGS)
	cmake --build --preset release --target pwd-policy-server pwd-policy-client
	bash tools/demo.sh build/release/bin

# FUZZ_SECONDS=N make fuzz runs each target N seconds (default 60).
fuzz:
	cmake --preset fuzz $(CMAKE_ARGS)
	cmake --build --preset fuzz --target fuzz_codecs fuzz_server_read fuzz_client_read
	bash fuzz/run.sh

clean:
	rm -rf build
