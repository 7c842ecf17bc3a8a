# Two entry points on a fresh Debian 12 machine: `make demo` and `make test`.
BUILD ?= build
PYTHON ?= /usr/bin/python3
PREFIX ?= /usr/local
export CCACHE_DIR ?= $(CURDIR)/.ccache

.PHONY: all build demo test unit e2e bench bootstrap clean install package

all: build

bootstrap:
	@bash scripts/bootstrap

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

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

# The program, its manual pages and completions under $(PREFIX); DESTDIR
# stages them elsewhere.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# tolvo_<version>_<arch>.deb in $(BUILD)/.
package: build
	@bash scripts/package-deb $(BUILD)

# Every benchmark in bench/, then one table of ratios (not part of `test`).
bench: build
	@$(PYTHON) bench/run.py --tolvo $(BUILD)/tolvo --driver $(BUILD)/tolvo-driver

clean:
	rm -rf $(BUILD)
