# The two commands: `make run` and `make test` (see README.md).
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# A developer's machine with ccache rebuilds faster; CI has none and is unaffected.
ifneq ($(shell command -v ccache 2>/dev/null),)
CMAKE_FLAGS += -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
endif
ifeq ($(CI),true)
CMAKE_FLAGS += -DKORVANE_WERROR=ON
endif

.PHONY: run test setup frontend configure build bench clean

setup:
	@scripts/setup

# The interface is built first: the executable embeds whatever frontend/dist holds.
frontend: setup
	@if [ -f frontend/package.json ]; then cd frontend && npm run --silent build; fi

configure: frontend
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS) -- --no-print-directory

run: configure
	@cmake --build $(BUILD) -j$(JOBS) --target korvane -- --no-print-directory
	@$(BUILD)/korvane

test: build
	@ctest --test-dir $(BUILD) -j$(JOBS) --output-on-failure --timeout 600
	@KORVANE_BIN=$(abspath $(BUILD))/korvane node --test tests/node/
	@cd frontend && npx --no-install vitest run
	@KORVANE_BIN=$(abspath $(BUILD))/korvane node --test e2e/

bench: build
	@bench/run $(abspath $(BUILD))/korvane

clean:
	rm -rf $(BUILD)
