# Two entry points on a fresh Debian 12 machine: `make demo` and `make test`.
BUILD ?= build
PYTHON ?= /usr/bin/python3
PREFIX ?= /usr/local
export CCACHE_DIR ?= $(CURDIR)/.ccache

.PHONY: all build program demo test unit e2e bench bootstrap clean install package test-asan fuzz fuzz-regress

all: build

bootstrap:
	@bash scripts/bootstrap

# Under CI every compiler warning is an error.
WERROR := $(if $(filter true 1,$(CI)),-DTOLVO_WERROR=ON,)

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR)

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD)

demo: build
	@$(PYTHON) scripts/demo.py --bin $(BUILD)/tolvo

unit: build
	cd $(BUILD) && ctest --output-on-failure -j2

e2e: build
	TOLVO_BIN=$(CURDIR)/$(BUILD)/tolvo TOLVO_DRIVER=$(CURDIR)/$(BUILD)/tolvo-driver \
	  $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e

test: build
	@bash scripts/run-tests $(BUILD)

# What installing needs and nothing more: the program, its manual pages and
# completions (tolvo_docs runs the program it depends on). The unit tests,
# the driver and their objects are most of a full build.
program: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) --target tolvo_docs

# The program, its manual pages and completions under $(PREFIX); DESTDIR
# stages them elsewhere. The program goes without its debug information,
# which is split off under lib/debug/.build-id, where debuggers look for it
# by the program's build id.
install: program
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip
	@id=$$(readelf -n $(BUILD)/tolvo | sed -n 's/.*Build ID: *//p'); \
	if [ -n "$$id" ]; then \
	  dir="$(DESTDIR)$(PREFIX)/lib/debug/.build-id/$$(echo "$$id" | cut -c1-2)"; \
	  mkdir -p "$$dir" && \
	  objcopy --only-keep-debug --compress-debug-sections $(BUILD)/tolvo "$$dir/$$(echo "$$id" | cut -c3-).debug" && \
	  chmod 0644 "$$dir/$$(echo "$$id" | cut -c3-).debug"; \
	fi

# tolvo_<version>_<arch>.deb in $(BUILD)/.
package: program
	@bash scripts/package-deb $(BUILD)

# Every benchmark in bench/, then one table of ratios (not part of `test`).
bench: build
	@$(PYTHON) bench/run.py --tolvo $(BUILD)/tolvo --driver $(BUILD)/tolvo-driver

# The unit and end-to-end suites under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer, in a build folder of their own.
ASAN_BUILD ?= build-asan
$(ASAN_BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DTOLVO_SANITIZE=ON $(WERROR)

test-asan: bootstrap $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD)
	@bash scripts/test-asan $(ASAN_BUILD)

# libFuzzer targets (fuzz/, built with clang): each runs FUZZ_SECONDS,
# two at a time; FUZZ_TARGETS picks some. fuzz-regress replays the stored
# inputs only, through the unit test binary (no clang needed).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz:
	@bash scripts/bootstrap fuzz
	@bash scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-regress: build
	$(BUILD)/tolvo_unit --gtest_filter='Targets/FuzzRegress.*'

clean:
	rm -rf $(BUILD)
