# The two commands of the README: `make demo` and `make test`. Both set up a fresh machine.
PYTHON ?= python3
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_DIR ?= build/cmake

.PHONY: deps build install demo test test-cpp test-python clean

deps:
	PYTHON=$(PYTHON) ./scripts/install-deps.sh

# C++ core, unit tests and the module, for development and the C++ tests.
build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The module as users get it: pip install builds and installs it with its type stub.
install: deps
	$(PYTHON) -m pip install -q --disable-pip-version-check --no-build-isolation .

test-cpp: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-python: install
	$(PYTHON) -m pytest -q tests/python

test: test-cpp test-python

demo: install
	$(PYTHON) examples/demo.py

clean:
	rm -rf build
