# Set-up, build, tests, demonstration and benchmarks. Every target installs
# what it needs on a fresh Debian machine.
PYTHON ?= python3
PIP := $(PYTHON) -m pip
DEV_BUILD := build/dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps install dev test test-dev demo bench clean sanitize

# System packages (compiler, GMP, libcrypto, pkg-config) and the Python tools.
deps:
	@if ! command -v g++ >/dev/null || ! command -v pkg-config >/dev/null \
	    || ! pkg-config --exists gmp libcrypto; then \
	  $(SUDO) apt-get update && \
	  $(SUDO) apt-get install -y --no-install-recommends g++ make pkg-config libgmp-dev libssl-dev; \
	fi
	$(PIP) install --quiet --disable-pip-version-check "scikit-build-core>=0.10" cmake ninja \
	    pytest hypothesis numpy

# Builds the abi3 wheel and installs it into the current Python.
install: deps
	$(PIP) install --quiet --disable-pip-version-check --force-reinstall --no-deps .

test: install
	$(PYTHON) -m pytest -q tests

demo: install
	$(PYTHON) examples/demo.py

bench: install
	$(PIP) install --quiet --disable-pip-version-check xsum || echo "xsum unavailable: its column is skipped"
	$(PYTHON) benchmarks/run.py

# Development build in place (no install): PYTHONPATH=build/dev picks it up.
dev:
	cmake -S . -B $(DEV_BUILD) -G Ninja -DTALLIX_BUILD_PYTHON=ON -DCMAKE_BUILD_TYPE=Release \
	    -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build $(DEV_BUILD)

test-dev: dev
	PYTHONPATH=$(DEV_BUILD) $(PYTHON) -m pytest -q tests

clean:
	rm -rf build dist *.egg-info

# The whole test suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (any report aborts the run).
ASAN_BUILD := build/asan
sanitize: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DTALLIX_BUILD_PYTHON=ON -DTALLIX_SANITIZE=ON \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build $(ASAN_BUILD)
	PYTHONPATH=$(ASAN_BUILD) PYTHONMALLOC=malloc \
	    LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    TALLIX_HYPOTHESIS_PROFILE=ci $(PYTHON) -m pytest -q -p no:cacheprovider tests
