# The two commands: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
ROOT := $(CURDIR)
DEMO_ROOT := $(ROOT)/var
SOURCES = $(shell git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' 2>/dev/null)

.PHONY: run test deps build-dev build-release format format-check tidy bench fuzz demo-root clean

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

# Each fuzzer for FUZZ_SECONDS (default 60) in turn, at low priority; FUZZ_TARGETS narrows the
# list ("hjson ini"; the names of fuzz/CMakeLists.txt). New inputs go to build/fuzz/corpus/<name>
# (copy the interesting ones into fuzz/corpus/<name>); a crash input lands in
# fuzz/crashes/<name>/, kept there as a regression input once the fault is mended. Stops at the
# first target that finds a crash.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= hjson ini comm json_body signed_cookie http_request list_query
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@set -e; for name in $(FUZZ_TARGETS); do \
	    mkdir -p build/fuzz/corpus/$$name fuzz/crashes/$$name; \
	    echo "fuzzing $$name for $(FUZZ_SECONDS) s"; \
	    nice -n 15 build/fuzz/bin/fuzz_$$name -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	        -rss_limit_mb=2048 -print_final_stats=1 \
	        -artifact_prefix=fuzz/crashes/$$name/ build/fuzz/corpus/$$name fuzz/corpus/$$name; \
	done

# The demonstration installation root: communication folders, a commented configuration file
# and the captions file. Existing files are kept, so local edits survive.
demo-root:
	@mkdir -p $(DEMO_ROOT)/comm/man_dis $(DEMO_ROOT)/comm/dis_man $(DEMO_ROOT)/comm/material \
	          $(DEMO_ROOT)/conf $(DEMO_ROOT)/data
	@[ -f $(DEMO_ROOT)/conf/dispatch.hjson ] || cp conf/dispatch.hjson $(DEMO_ROOT)/conf/
	@cp conf/captions.json $(DEMO_ROOT)/captions.json

# The plant simulator answers the server's orders beside it (SIMULATOR=0 leaves it out); its
# options (tools/README.md) in SIMULATOR_OPTIONS, its log in var/log/plant_simulator.log. It ends
# with the server.
SIMULATOR ?= 1
SIMULATOR_OPTIONS ?= --step 2 --start-delay 5
run: build-release demo-root
	@cd $(DEMO_ROOT) && mkdir -p log && \
	if [ "$(SIMULATOR)" = 1 ]; then \
	    $(ROOT)/build/release/bin/plant_simulator --root $(DEMO_ROOT) $(SIMULATOR_OPTIONS) \
	        >> log/plant_simulator.log 2>&1 & \
	    simulator=$$!; trap 'kill $$simulator 2>/dev/null' EXIT; \
	fi; \
	QELDISPATCH_ROOT=$(DEMO_ROOT) $(ROOT)/build/release/bin/dispatch \
	    --port 7781 --captions-json $(DEMO_ROOT)/captions.json

clean:
	rm -rf build
