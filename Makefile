# The two commands: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
ROOT := $(CURDIR)
DEMO_ROOT := $(ROOT)/var
SOURCES = $(shell git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' 2>/dev/null)

.PHONY: run test deps build-dev build-release format format-check tidy bench demo-root clean

deps:
	@scripts/install-deps.sh

build-dev: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev

build-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release

test: format-check build-dev
	ctest --preset dev

format-check: deps
	@clang-format --dry-run --Werror $(SOURCES)

format: deps
	@clang-format -i $(SOURCES)

tidy: build-dev
	@run-clang-tidy -quiet -p build/dev -extra-arg=-Wno-unknown-warning-option \
	    $(filter %.cpp,$(SOURCES))

bench: build-release
	@for benchmark in build/release/bin/bench_*; do $$benchmark; done
	bench/http_load.sh

# The demonstration installation root: communication folders, a commented configuration file
# and the captions file. Existing files are kept, so local edits survive.
demo-root:
	@mkdir -p $(DEMO_ROOT)/comm/man_dis $(DEMO_ROOT)/comm/dis_man $(DEMO_ROOT)/comm/material \
	          $(DEMO_ROOT)/conf $(DEMO_ROOT)/data
	@[ -f $(DEMO_ROOT)/conf/dispatch.hjson ] || cp conf/dispatch.hjson $(DEMO_ROOT)/conf/
	@cp conf/captions.json $(DEMO_ROOT)/captions.json

run: build-release demo-root
	cd $(DEMO_ROOT) && QELDISPATCH_ROOT=$(DEMO_ROOT) $(ROOT)/build/release/bin/dispatch \
	    --port 7781 --captions-json $(DEMO_ROOT)/captions.json

clean:
	rm -rf build
