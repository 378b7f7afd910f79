# The two commands of the README: `make demo` and `make test`. Both set up a fresh machine.
PYTHON ?= python3
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_DIR ?= build/cmake
# `make test`: pip's CMake tree, where the unit tests are built beside the module.
PIP_BUILD_DIR ?= build/pip
# `make test-sanitize`: the module and the unit tests under AddressSanitizer + UBSan.
SAN_BUILD_DIR ?= build/sanitize
SAN_LOG_DIR ?= $(SAN_BUILD_DIR)/logs
# Python tests of the sanitizer job (pytest arguments); all of tests/python by default.
SAN_PYTEST_ARGS ?= tests/python

PIP_INSTALL = $(PYTHON) -m pip install -q --disable-pip-version-check --no-build-isolation

.PHONY: deps build install install-with-tests check-installed demo test test-cpp test-python \
	test-sanitize sanitize-build clean

deps:
	PYTHON=$(PYTHON) ./scripts/install-deps.sh

# C++ core, unit tests and the module, for development and the C++ tests.
build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The module as users get it: pip install builds and installs it with its type stub.
install: deps
	$(PIP_INSTALL) .

# The same install, with the C++ unit tests built in pip's CMake tree: one build serves both
# halves of `make test`.
install-with-tests: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP_INSTALL) -C build-dir=$(PIP_BUILD_DIR) \
		-C cmake.define.ZIR_BUILD_TESTS=ON .

# The installed module imports from outside the source tree, as a user's program does.
check-installed:
	cd / && $(PYTHON) -c "import os, zir_candle; f = os.path.realpath(zir_candle.__file__); \
		assert not f.startswith(os.path.realpath('$(CURDIR)') + os.sep), f; print('installed:', f)"

test-cpp: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-python: install check-installed
	$(PYTHON) -m pytest -q tests/python

test: install-with-tests check-installed
	cd $(PIP_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	$(PYTHON) -m pytest -q tests/python

# The sanitizer job: the unit tests, then the Python tests with the sanitizer runtime preloaded.
# Leak detection is on for both; tools/sanitizer_report.py fails the Python run on any memory
# error or undefined behaviour and on direct leaks through our own code (see its docstring).
sanitize-build: deps
	cmake -S . -B $(SAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIR_SANITIZE=ON \
		-DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(SAN_BUILD_DIR) -j $(JOBS)

SAN_RUNTIME = $$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)
SAN_COMMON = detect_leaks=1:abort_on_error=0:halt_on_error=1:print_stacktrace=1

test-sanitize: sanitize-build
	cd $(SAN_BUILD_DIR) && ASAN_OPTIONS=$(SAN_COMMON) UBSAN_OPTIONS=$(SAN_COMMON) \
		ctest --output-on-failure -j $(JOBS)
	rm -rf $(SAN_LOG_DIR) && mkdir -p $(SAN_LOG_DIR)
	LD_PRELOAD="$(SAN_RUNTIME)" PYTHONMALLOC=malloc PYTHONPATH=$(CURDIR)/$(SAN_BUILD_DIR) \
		ASAN_OPTIONS=$(SAN_COMMON):exitcode=0:log_path=$(CURDIR)/$(SAN_LOG_DIR)/asan \
		UBSAN_OPTIONS=$(SAN_COMMON):log_path=$(CURDIR)/$(SAN_LOG_DIR)/ubsan \
		$(PYTHON) -m pytest -q -p no:cacheprovider $(SAN_PYTEST_ARGS)
	$(PYTHON) tools/sanitizer_report.py $(SAN_LOG_DIR)

demo: install
	$(PYTHON) examples/demo.py

clean:
	rm -rf build
