# Thin wrapper over the CMake presets: `make demo` and `make test` are the
# two commands a new user needs.
PRESETS_TESTED := dev asan tsan

.PHONY: demo test deps build-% test-% clean

# The demo needs a compiler, CMake and Ninja, and builds only its programs.
demo:
	scripts/install-deps.sh --demo
	cmake --preset release
	cmake --build --preset release --target joulebrake-demo joulebrake-sim
	scripts/demo.sh build/release/bin

# Every stage runs to the end; one line each, the failures, and a summary
# (scripts/test.sh; whole logs in build/logs/).
test:
	JB_TEST_PRESETS="$(PRESETS_TESTED)" scripts/test.sh

deps:
	scripts/install-deps.sh

build-%:
	cmake --preset $*
	cmake --build --preset $*

test-%: build-%
	ctest --preset $*

clean:
	rm -rf build

# The Python package: pip installs it into a fresh virtual environment of
# Debian's python3, then pytest runs against the simulator (python/tests/).
.PHONY: test-python
test-python: deps
	scripts/install-deps.sh python3-venv python3-pip python3-pytest python3-pymeasure python3-mypy python3-pytest-xdist
	python/tests/run.sh

# The benchmarks, in a Release build of their own: prints one table.
.PHONY: bench
bench:
	scripts/install-deps.sh python3-serial python3-venv python3-pip libmicrohttpd-dev libboost-dev
	rm -rf build/bench/python && /usr/bin/python3 -m venv build/bench/python
	build/bench/python/bin/python -m pip install -q --no-build-isolation ./python
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DJB_WERROR=ON -DJB_BUILD_BENCH=ON \
	  -DBUILD_TESTING=OFF -DJB_BENCH_PACKAGE_PYTHON=$(CURDIR)/build/bench/python/bin/python
	cmake --build build/bench --target jb_bench
	build/bench/bin/jb_bench

# The libFuzzer target of the link's replies (clang, ASan, UBSan), run for
# FUZZ_SECONDS on the committed seeds. New inputs go to a scratch directory,
# so fuzz/corpus/ stays the small hand-made set (regenerate it with
# fuzz/make_seeds.py); a crash fails the target and leaves its input in
# build/fuzz/artifacts/. Its progress goes to build/fuzz/fuzz.log.
FUZZ_SECONDS ?= 60
# The SCPI front-end's parser, on the hand-made lines of fuzz/scpi_corpus/.
SCPI_FUZZ_SECONDS ?= 30
.PHONY: fuzz fuzz-build fuzz-link fuzz-scpi
# The two fuzzers run side by side, a core each.
fuzz: fuzz-build
	@$(MAKE) --no-print-directory --output-sync=target -j2 fuzz-link fuzz-scpi

fuzz-build:
	scripts/install-deps.sh clang libclang-rt-14-dev
	cmake --preset fuzz
	cmake --build --preset fuzz

fuzz-link: fuzz-build
	rm -rf build/fuzz/new-inputs
	mkdir -p build/fuzz/new-inputs build/fuzz/artifacts
	@echo "fuzzing the link's replies for $(FUZZ_SECONDS) s (log: build/fuzz/fuzz.log)"
	@build/fuzz/bin/link_replies_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
	  -artifact_prefix=build/fuzz/artifacts/ build/fuzz/new-inputs fuzz/corpus >build/fuzz/fuzz.log 2>&1 \
	  && tail -n 12 build/fuzz/fuzz.log || { tail -n 80 build/fuzz/fuzz.log; exit 1; }

fuzz-scpi: fuzz-build
	rm -rf build/fuzz/scpi-new-inputs
	mkdir -p build/fuzz/scpi-new-inputs build/fuzz/artifacts
	@echo "fuzzing the SCPI parser for $(SCPI_FUZZ_SECONDS) s (log: build/fuzz/scpi-fuzz.log)"
	@build/fuzz/bin/scpi_parser_fuzz -max_total_time=$(SCPI_FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
	  -artifact_prefix=build/fuzz/artifacts/ build/fuzz/scpi-new-inputs fuzz/scpi_corpus \
	  >build/fuzz/scpi-fuzz.log 2>&1 \
	  && tail -n 12 build/fuzz/scpi-fuzz.log || { tail -n 80 build/fuzz/scpi-fuzz.log; exit 1; }
