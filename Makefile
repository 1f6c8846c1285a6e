# Set-up, build, demo and tests on a Debian 12 machine (run as root for the
# package step; it installs only what is missing).
SYSTEM_PYTHON := /usr/bin/python3
VENV := .venv
PY := $(VENV)/bin/python
DEBIAN_PACKAGES := python3 python3-dev python3-venv python3-pip python3-torch libtorch-dev python3-numpy \
	python3-sklearn python3-matplotlib python3-pytest python3-hypothesis python3-statsmodels \
	python3-mesonpy meson ninja-build pybind11-dev g++ pkg-config mypy \
	python3-distributed python3-pandas python3-tqdm fonts-wqy-microhei
# The benches only: R, whose datasets package holds real series the accuracy
# bench reads through Rscript at run time.
BENCH_PACKAGES := r-base-core
SOURCES := $(shell find core evaluation single_step multi_step future auto many tests/native stubs -type f 2>/dev/null) \
	meson.build meson_options.txt pyproject.toml
# The repository's own environment serves the demo, the tests and the
# benchmarks, so it carries the private check module the tests import; a
# user's plain `pip install .` leaves it out.
CHECK_MODULE := -Dengine_check_module=true
MODULE_DIRS := evaluation single_step multi_step future auto tests/native
# Parallel compile jobs; empty: ninja's default (the cores plus two). A
# machine shared with other builds sets e.g. BUILD_JOBS=4.
BUILD_JOBS :=

# The C++ built with AddressSanitizer and UndefinedBehaviorSanitizer in a build
# dir of its own (nothing installed), the test suite run against it by the
# system python with the sanitizer runtimes preloaded. Python's own allocator is
# switched off so that a reference-count error in the bindings shows up as a
# use-after-free; leaks are not checked, as the interpreter and torch keep
# their memory until exit by design. An allocation too large to make returns
# null as in libc (ASan would abort), so that torch and numpy raise their
# MemoryError on the huge sizes some tests pass on purpose; ASan still logs a
# warning for each. ASan writes its reports to files, so that one from a child
# interpreter whose exit status a test does not look at fails the run too (a
# report is a log with a SUMMARY line). UBSan, run inside ASan, prints to stderr
# whatever its log_path, and ends the process at its first report. Moravexmany,
# plain Python, is taken from its source folder.
SANITIZE_BUILD := build-asan
SANITIZE_PYTHONPATH := $(subst $() ,:,$(addprefix $(CURDIR)/$(SANITIZE_BUILD)/,$(MODULE_DIRS))):$(CURDIR)/many
SANITIZE_PRELOAD = $(shell gcc -print-file-name=libasan.so) $(shell gcc -print-file-name=libubsan.so)
SANITIZE_LOGS = $(CURDIR)/$(SANITIZE_BUILD)/sanitizer-reports
SANITIZE_ASAN_OPTIONS = detect_leaks=0:allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$(SANITIZE_LOGS)/asan
SANITIZE_UBSAN_OPTIONS := print_stacktrace=1:halt_on_error=1

# The developer loop: a build dir of its own, recompiled by ninja for what
# changed, and the tests run by the system python against its modules (nothing
# installed). TESTS picks test files or pytest options, e.g.
# `make dev TESTS="test_binding.py -x"`.
DEV_BUILD := build-dev
DEV_PYTHONPATH := $(subst $() ,:,$(addprefix $(CURDIR)/$(DEV_BUILD)/,$(MODULE_DIRS))):$(CURDIR)/many
TESTS :=

.PHONY: setup packages bench-packages install demo test bench sanitize dev clean

setup: install

packages:
	@missing=$$(for p in $(DEBIAN_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q "install ok installed" || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "installing:" $$missing; \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(VENV)/.created: | packages
	$(SYSTEM_PYTHON) -m venv --system-site-packages $(VENV)
	touch $@

$(VENV)/.installed: $(VENV)/.created $(SOURCES)
	$(PY) -m pip install --no-build-isolation --no-deps --no-index --quiet \
		--config-settings=setup-args=$(CHECK_MODULE) \
		$(if $(BUILD_JOBS),--config-settings=compile-args=-j$(BUILD_JOBS)) .
	touch $@

install: packages $(VENV)/.installed

demo: install
	cd examples && ../$(PY) demo.py

test: install
	cd tests && ../$(PY) -m pytest -q -p no:cacheprovider

bench-packages:
	@missing=$$(for p in $(BENCH_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q "install ok installed" || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "installing:" $$missing; \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

bench: install bench-packages
	cd bench && for f in bench_*.py; do ../$(PY) $$f || exit 1; done

sanitize: packages
	test -f $(SANITIZE_BUILD)/build.ninja || meson setup $(SANITIZE_BUILD) -Db_sanitize=address,undefined \
		-Db_lundef=false --buildtype=debugoptimized
	meson configure $(SANITIZE_BUILD) $(CHECK_MODULE)
	meson compile -C $(SANITIZE_BUILD) $(if $(BUILD_JOBS),-j $(BUILD_JOBS))
	rm -rf $(SANITIZE_LOGS) && mkdir -p $(SANITIZE_LOGS)
	cd tests && PYTHONPATH=$(SANITIZE_PYTHONPATH) \
		LD_PRELOAD="$(SANITIZE_PRELOAD)" PYTHONMALLOC=malloc \
		ASAN_OPTIONS=$(SANITIZE_ASAN_OPTIONS) UBSAN_OPTIONS=$(SANITIZE_UBSAN_OPTIONS) \
		$(SYSTEM_PYTHON) -m pytest -q -p no:cacheprovider; status=$$?; \
	reports=$$(grep -l '^SUMMARY: ' $(SANITIZE_LOGS)/* 2>/dev/null); \
	if [ -n "$$reports" ]; then \
		for f in $$reports; do echo "== $$f"; cat "$$f"; done; \
		echo "sanitizer reports: see above"; exit 1; \
	fi; exit $$status

dev: packages
	test -f $(DEV_BUILD)/build.ninja || meson setup $(DEV_BUILD)
	meson configure $(DEV_BUILD) $(CHECK_MODULE)
	meson compile -C $(DEV_BUILD) $(if $(BUILD_JOBS),-j $(BUILD_JOBS))
	cd tests && PYTHONPATH=$(DEV_PYTHONPATH) $(SYSTEM_PYTHON) -m pytest -q -p no:cacheprovider $(TESTS)

clean:
	rm -rf $(VENV) build build-* figure examples/figure examples/output
