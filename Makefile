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

# The C++ suite built again with AddressSanitizer and UndefinedBehaviorSanitizer.
SAN_BUILD ?= build-san
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
          UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
          LSAN_OPTIONS=suppressions=$(abspath tests/sanitizer/lsan.supp)

.PHONY: run test sanitize setup frontend configure build bench clean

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

# Every runner runs even after one fails, so one report shows all that failed.
test: build
	@status=0; \
	ctest --test-dir $(BUILD) -j$(JOBS) --output-on-failure --timeout 600 || status=1; \
	KORVANE_BIN=$(abspath $(BUILD))/korvane node --test tests/node/ || status=1; \
	(cd frontend && npx --no-install vitest run) || status=1; \
	KORVANE_BIN=$(abspath $(BUILD))/korvane node --test e2e/ || status=1; \
	$(MAKE) --no-print-directory sanitize || status=1; \
	exit $$status

sanitize: setup
	@cmake -S . -B $(SAN_BUILD) $(CMAKE_FLAGS) -DKORVANE_SANITIZE=ON >/dev/null
	@cmake --build $(SAN_BUILD) -j$(JOBS) --target korvane_tests -- --no-print-directory
	@$(SAN_ENV) ctest --test-dir $(SAN_BUILD) -j$(JOBS) --output-on-failure --timeout 900

bench: build
	@bench/run $(abspath $(BUILD))/korvane

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
