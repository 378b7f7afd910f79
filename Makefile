# The two commands of the README: `make demo` and `make test`. Both set up a fresh machine.
# PYTHON names the interpreter to build for (default python3). Every step below runs the one
# that scripts/project-python.sh chooses for it: the active virtual environment's, or the
# checkout's own .venv (made by `make deps`) when pip may not install into PYTHON (PEP 668, as
# Debian's /usr/bin/python3), else PYTHON itself.
PYTHON ?= python3
PYTHON_ASKED := $(PYTHON)
override PYTHON := $(or $(shell $(CURDIR)/scripts/project-python.sh '$(PYTHON_ASKED)'),$(PYTHON_ASKED))
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_DIR ?= build/cmake
# `make test`: pip's CMake tree, where the unit tests are built beside the module.
PIP_BUILD_DIR ?= build/pip
# `make test-sanitize`: the module and the unit tests under AddressSanitizer + UBSan, built by
# clang, which compiles this code base about 40% faster than g++ and keeps the job within CI's time.
SAN_BUILD_DIR ?= build/sanitize
SAN_LOG_DIR ?= $(SAN_BUILD_DIR)/logs
SAN_CC ?= clang
SAN_CXX ?= clang++
# Python tests of the sanitizer job (pytest arguments). By default the suite less two groups:
# the tokenizer oracle tests, which drive the tokenize_cli tool rather than the module over the same
# tokenizer code that the C++ unit tests and the tokenizer.json fuzz target run under these
# sanitizers; and five of the six long-text encode cases, which repeat the windowing path of the
# kept one (fallback tokenizer, batches of 3) with other batch sizes and longer texts (the C++
# long-text tests run the super-chunk split under the sanitizers). Together they would double the
# run. `SAN_PYTEST_ARGS=tests/python` runs the whole suite.
SAN_PYTEST_ARGS ?= tests/python --ignore=tests/python/test_tokenizer_oracle.py \
	--deselect tests/python/test_encode.py::test_text_longer_than_a_super_chunk_gives_several_rows \
	--deselect "tests/python/test_encode.py::test_long_text_windows_in_padded_batches[wordpiece-5]" \
	--deselect "tests/python/test_encode.py::test_long_text_windows_in_padded_batches[fallback-1]" \
	--deselect "tests/python/test_encode.py::test_long_text_windows_in_padded_batches[fallback-32]" \
	--deselect tests/python/test_encode.py::test_long_text_unnormalised_and_mixed_with_short
# Tests that run a peer library whose own code frees with free() what it allocated with new[]
# (pytrec_eval): they run apart, with only that check turned off.
SAN_PEER_TESTS ?= tests/python/test_mteb.py

PIP_INSTALL = $(PYTHON) -m pip install -q --disable-pip-version-check --no-build-isolation

.PHONY: deps build install install-with-tests check-installed demo test test-cpp test-python \
	test-sanitize sanitize-build clean

deps:
	PYTHON='$(PYTHON_ASKED)' ./scripts/install-deps.sh

# C++ core, unit tests and the module, for development and the C++ tests.
build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The module as users get it: pip builds and installs it with its type stub. Always in pip's
# CMake tree $(PIP_BUILD_DIR), which `make demo` and `make test` share: whichever of the two runs
# second finds the module built and only installs it. The long option: Debian 12's pip (23.0)
# has no `-C`.
PIP_INSTALL_MODULE = CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP_INSTALL) --config-settings build-dir=$(PIP_BUILD_DIR)

install: deps
	$(PIP_INSTALL_MODULE) .

# The same install, with the C++ unit tests built beside the module: one build serves both
# halves of `make test`. Switching the tests on or off leaves the module's compiled files as they
# are, so going from one target to the other builds only the tests, or nothing.
install-with-tests: deps
	$(PIP_INSTALL_MODULE) --config-settings cmake.define.ZIR_BUILD_TESTS=ON .

# The installed module imports from outside the source tree, as a user's program does. The
# checkout's .venv is the interpreter's own prefix, not source tree: a module there is installed.
check-installed:
	cd / && $(PYTHON) -c "import os, sys, zir_candle; f = os.path.realpath(zir_candle.__file__); \
		inside = lambda d: f.startswith(os.path.realpath(d) + os.sep); \
		assert inside(sys.prefix) or not inside('$(CURDIR)'), f; print('installed:', f)"

test-cpp: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-python: install check-installed
	$(PYTHON) -m pytest -q tests/python

test: install-with-tests check-installed
	cd $(PIP_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	$(PYTHON) -m pytest -q -n $(JOBS) --dist loadgroup tests/python

# The sanitizer job: the unit tests, then the Python tests with the sanitizer runtime preloaded.
# Leak detection is on for both; tools/sanitizer_report.py fails the Python run on any memory
# error or undefined behaviour and on direct leaks through our own code (see its docstring).
sanitize-build: deps
	CC=$(SAN_CC) CXX=$(SAN_CXX) cmake -S . -B $(SAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=None \
		-DCMAKE_CXX_FLAGS="-O1 -g1" -DCMAKE_C_FLAGS="-O1 -g1" -DZIR_SANITIZE=ON -DZIR_BUILD_PTX=OFF \
		-DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(SAN_BUILD_DIR) -j $(JOBS)

# clang's shared ASan runtime carries the UBSan handlers too. It reads the flags the two share
# from ASAN_OPTIONS, then from UBSAN_OPTIONS, the later value winning: log_path is one of them, so
# it is given once, in UBSAN_OPTIONS, and every report of a process (memory error, leak, undefined
# behaviour) goes to $(SAN_LOG_DIR)/sanitizer.<pid>.
SAN_RUNTIME = $$($(SAN_CC) -print-file-name=libclang_rt.asan-$$(uname -m).so)
SAN_COMMON = detect_leaks=1:abort_on_error=0:halt_on_error=1:print_stacktrace=1
# Only the interpreters under test carry the runtime: tests/python/conftest.py takes LD_PRELOAD
# out of the environment of the programs the tests start, and gives it back to the interpreters
# that import the module. The interpreter's exit status stays pytest's (the interpreter never
# frees all of its memory, so LeakSanitizer always finds something); the logs are judged
# afterwards.
SAN_PYTHON = LD_PRELOAD="$(SAN_RUNTIME)" PYTHONMALLOC=malloc PYTHONPATH=$(CURDIR)/$(SAN_BUILD_DIR) \
	ZIR_TOKENIZE_CLI=$(CURDIR)/$(SAN_BUILD_DIR)/tokenize_cli \
	UBSAN_OPTIONS=$(SAN_COMMON):log_path=$(CURDIR)/$(SAN_LOG_DIR)/sanitizer
# At most 6 workers: under the sanitizer runtime a worker keeps the memory of the largest test it
# ran (the interrupt tests' batches reach a few GB each there), and 8 of them came within a few GB
# of a 24 GB machine's memory.
SAN_PYTEST_JOBS ?= $(shell n=$(JOBS); [ $$n -gt 6 ] && n=6; echo $$n)
SAN_PYTEST = $(PYTHON) -m pytest -q -p no:cacheprovider -n $(SAN_PYTEST_JOBS) --dist loadgroup
# Every process the Python runs start carries this variable (its value is the recipe shell's
# process id, unique while the job runs), so that tools/leftover_processes.py finds any that
# outlived the job. It runs whatever the tests' outcome, and fails the job if one is left.
SAN_JOB_MARK = ZIR_SANITIZER_JOB=$$$$

test-sanitize: sanitize-build
	cd $(SAN_BUILD_DIR) && ASAN_OPTIONS=$(SAN_COMMON) UBSAN_OPTIONS=$(SAN_COMMON) \
		ctest --output-on-failure -j $(JOBS)
	rm -rf $(SAN_LOG_DIR) && mkdir -p $(SAN_LOG_DIR)
	status=0; \
	$(SAN_JOB_MARK) $(SAN_PYTHON) ASAN_OPTIONS=$(SAN_COMMON):exitcode=0 \
		$(SAN_PYTEST) $(SAN_PYTEST_ARGS) $(addprefix --ignore=,$(SAN_PEER_TESTS)) || status=1; \
	$(if $(strip $(SAN_PEER_TESTS)),$(SAN_JOB_MARK) $(SAN_PYTHON) \
		ASAN_OPTIONS=$(SAN_COMMON):alloc_dealloc_mismatch=0:exitcode=0 \
		$(SAN_PYTEST) $(SAN_PEER_TESTS) || status=1;) \
	$(PYTHON) tools/leftover_processes.py $(SAN_JOB_MARK) || status=1; \
	exit $$status
	$(PYTHON) tools/sanitizer_report.py $(SAN_LOG_DIR)

demo: install
	$(PYTHON) examples/demo.py

clean:
	rm -rf build
