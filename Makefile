# The project's commands. `make demo` and `make test` each set up .venv on a fresh machine.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: demo test install install-test lint kernel-test pytest dev bench sanitize tsan clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --upgrade pip

# pip builds and reinstalls the package every time it is asked; the stamps ask only when a
# source changed since the last install, so a second `make demo` starts at once.
INSTALLED := $(VENV)/.installed
INSTALLED_TEST := $(VENV)/.installed-test
PACKAGE_SOURCES := pyproject.toml CMakeLists.txt README.md \
	$(shell find src -type f ! -name '*.so' ! -name '*.pyc' 2>/dev/null)

install: $(INSTALLED)

install-test: $(INSTALLED_TEST)

$(INSTALLED): $(PY) $(PACKAGE_SOURCES)
	$(PY) -m pip install .
	touch $@

# The test extras install the package as well.
$(INSTALLED_TEST): $(PY) $(PACKAGE_SOURCES)
	$(PY) -m pip install ".[test]"
	touch $@ $(INSTALLED)

# The main job: a backtest of the bundled sample data; files go under ./data.
demo: install
	$(PY) -m vulmer_pallix_backtest demo

# The whole test suite: the style checks, the C++ kernel tests, then pytest against the installed
# package.
test: install-test lint kernel-test pytest

# House style: clang-format over every C++ file, ruff's lint rules and its formatting. The tools
# come with the test extra (make install-test), so every machine checks with the same versions.
CXX_FILES = $(sort $(shell find src tests benchmarks -name '*.cpp' -o -name '*.hpp'))
lint:
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_FILES)
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .

kernel-test:
	cmake -S . -B build/kernel-tests -DPOSITIONS_KERNEL_TESTS=ON -DPOSITIONS_EXTENSION=OFF \
		-DPOSITIONS_WERROR=ON >/dev/null
	cmake --build build/kernel-tests --target kernel_tests -j $(JOBS)
	build/kernel-tests/kernel_tests

pytest: $(PY)
	$(PY) -m pytest -q

# Developers: build the extension in place so that `PYTHONPATH=src` imports it.
dev: $(PY)
	$(PY) -m pip install scikit-build-core nanobind ".[test]" >/dev/null
	cmake -S . -B build/dev -DPOSITIONS_INPLACE=ON -DPOSITIONS_WERROR=ON \
		-DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	cmake --build build/dev -j $(JOBS)

bench: install-test
	$(PY) benchmarks/run.py
	$(PY) benchmarks/bench_bars.py

# The test suite against an AddressSanitizer and UndefinedBehaviorSanitizer build. The script runs
# CMake itself, outside pip's isolated build, so the build tools must be in the environment.
sanitize: install-test
	$(PY) -m pip install "nanobind>=2.4" >/dev/null
	tools/sanitize.sh $(abspath $(PY))

# The thread tests against a ThreadSanitizer build, which runs like the sanitizer build above.
tsan: install-test
	$(PY) -m pip install "nanobind>=2.4" >/dev/null
	tools/tsan.sh $(abspath $(PY))

clean:
	rm -rf build $(VENV)
