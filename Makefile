# Set-up, build, tests, demonstration and benchmarks. Every target installs
# what it needs on a fresh Debian machine.
PYTHON ?= python3
PIP := $(PYTHON) -m pip
DEV_BUILD := build/dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps install dev test test-dev demo bench clean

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
