# Set-up, build, demo and tests on a Debian 12 machine (run as root for the
# package step; it installs only what is missing).
SYSTEM_PYTHON := /usr/bin/python3
VENV := .venv
PY := $(VENV)/bin/python
DEBIAN_PACKAGES := python3 python3-dev python3-venv python3-pip python3-torch python3-numpy \
	python3-sklearn python3-matplotlib python3-pytest python3-hypothesis python3-statsmodels \
	python3-mesonpy meson ninja-build pybind11-dev libeigen3-dev g++ pkg-config
SOURCES := $(shell find core evaluation single_step multi_step tests/native -type f 2>/dev/null) \
	meson.build meson_options.txt pyproject.toml

.PHONY: setup packages install demo test bench sanitize clean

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
	$(PY) -m pip install --no-build-isolation --no-deps --no-index --quiet .
	touch $@

install: packages $(VENV)/.installed

demo: install
	cd examples && ../$(PY) demo.py

test: install
	cd tests && ../$(PY) -m pytest -q -p no:cacheprovider

bench: install
	cd bench && for f in bench_*.py; do ../$(PY) $$f || exit 1; done

clean:
	rm -rf $(VENV) build build-* figure examples/figure
