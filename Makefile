# The README's commands.  PRESET picks the configuration (debug: sanitizers
# on; release; clang-debug); CMAKE_ARGS adds cache settings, e.g.
#   make test CMAKE_ARGS=-DPWD_POLICY_WERROR=ON
PRESET ?= debug
CMAKE_ARGS ?=

.PHONY: all build test clean

all: build

build:
	cmake --preset $(PRESET) $(CMAKE_ARGS)
	cmake --build --preset $(PRESET)

test: build
	ctest --preset $(PRESET)

clean:
	rm -rf build
